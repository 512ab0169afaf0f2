// The saved column mappings file, driven directly with a private folder per test.
#include "commands/settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// If the text does not parse as a JSON array, the test records a failure showing that text and
// gets an empty list, so it can still go on.
engine::JsonList list(const std::string& json) {
  auto parsed = engine::parse_json_array(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? *parsed : engine::JsonList{};
}

// Binary mode and a whole-buffer read return the bytes exactly, including a NUL or a byte-order
// mark, so byte-for-byte comparisons hold.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and writes every byte of text, including a NUL embedded through an "s" literal.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One mapping as a balance page saves it: a chosen column, a column left "不适用"
// (given in the array form), page-only members, a year left empty and a zero row count.
struct Mapping {
  // One element in object form and one in array form. The array form's order is background,
  // dataKey, title, label, width: the error case below rejects -1 in the second place as a u32.
  // Only title and label reach the file, as kMappingText shows.
  std::string columns =
      R"([{"background":"#efefef","dataKey":0,"title":"科目编号","label":"必选","width":160,"padding":1,"repeat":false},)"
      R"(["#efefef",1,"不适用","",160]])";
  // The fields land in the file in this order as year, account_num, account_name, before_num,
  // after_num, column_name and keywords. A year of nullopt is written as null, and 3u as after_num
  // 3.
  engine::ClearingBalance clearing{std::nullopt, "1000", "客商辅助", 0, 3u, "", "合计#总计"};
  // Only the borrowing values survive, as borrow_direction ["借","贷"]. first_num is not written.
  std::string borrowing = R"([{"first_num":"1","borrowing":"借"},{"first_num":"2","borrowing":"贷"}])";
  bool checkbox = true;
};

// This is the saved entry as it appears nested under a path and a kind. Indentation grows by two
// spaces per level, which is why the inner keys start at six spaces.
const std::string kMappingText = R"({
      "columns_name": [
        {
          "title": "科目编号",
          "label": "必选"
        },
        {
          "title": "不适用",
          "label": ""
        }
      ],
      "year": null,
      "account_num": "1000",
      "account_name": "客商辅助",
      "before_num": 0,
      "after_num": 3,
      "column_name": "",
      "keywords": "合计#总计",
      "borrow_direction": [
        "借",
        "贷"
      ],
      "checkbox": true
    })";

// A found entry is answered as [200, entry] with whitespace removed. A missing one is answered as
// [201,null].
const std::string kMappingAnswer =
    R"([200,{"columns_name":[{"title":"科目编号","label":"必选"},{"title":"不适用","label":""}],"year":null,)"
    R"("account_num":"1000","account_name":"客商辅助","before_num":0,"after_num":3,"column_name":"",)"
    R"("keywords":"合计#总计","borrow_direction":["借","贷"],"checkbox":true}])";

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX inside pattern's own buffer. Each test gets a fresh folder, so
    // no settings file carries over between tests.
    std::string pattern = (fs::temp_directory_path() / "varnetta-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name comes from settings_file_path. The names() checks below show it is
  // "varnetta_temp.json".
  fs::path file() const { return settings_file_path(dir_); }
  // The kept copy of unusable content is the settings path with ".damaged" appended.
  fs::path kept() const { return fs::path(file()) += ".damaged"; }

  engine::Result<void> save(const std::string& path, const std::string& kind, const Mapping& m = {}) {
    // The column and borrowing texts are parsed by list, so a Mapping with unparsable text shows
    // up as a test failure before write_config runs.
    return write_config(dir_, path, kind, list(m.columns), m.clearing, list(m.borrowing), m.checkbox);
  }
  std::string lookup(const std::string& path, const std::string& kind) {
    auto answer = read_config(dir_, path, kind);
    // On an error, the error text is recorded and "" is returned, so the caller's comparison fails
    // visibly instead of dereferencing an empty result.
    EXPECT_TRUE(answer) << answer.error().text;
    return answer ? *answer : "";
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    // Only direct entries of dir_ are listed. This catches a temporary or ".damaged" file left
    // beside the settings file.
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(SettingsFile, FirstLookupCreatesAnEmptyDocument) {
  // A missing file answers [201,null] and is created holding "{}". The second lookup finds it and
  // rewrites nothing.
  EXPECT_EQ(lookup("/data/a.xlsx", "序时账"), "[201,null]");
  EXPECT_EQ(read_text(file()), "{}");
  EXPECT_EQ(lookup("/data/a.xlsx", "序时账"), "[201,null]");
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(SettingsFile, SavedMappingIsWrittenInTheFileFormatAndReadBack) {
  const std::string path = "C:\\账套\\2022.xlsx";
  ASSERT_TRUE(save(path, "科目余额表"));
  // Backslashes in the key are doubled by JSON escaping, and the file ends after the closing brace
  // with no final newline.
  EXPECT_EQ(read_text(file()), "{\n  \"C:\\\\账套\\\\2022.xlsx\": {\n    \"科目余额表\": " + kMappingText + "\n  }\n}");
  EXPECT_EQ(lookup(path, "科目余额表"), kMappingAnswer);
  EXPECT_EQ(lookup(path, "序时账"), "[201,null]");
  // Keys are compared byte for byte, so a lower-case drive letter is a different file.
  EXPECT_EQ(lookup("c:\\账套\\2022.xlsx", "科目余额表"), "[201,null]") << "paths match byte for byte";
  EXPECT_EQ(names(), std::set<std::string>{"varnetta_temp.json"}) << "no temporary file left behind";
}

TEST_F(SettingsFile, EmptyListsAndFullOptionsAreKeptAsGiven) {
  Mapping m;
  m.columns = "[]";
  m.borrowing = "[]";
  // A year is written as a number, a negative before_num is kept, and after_num nullopt becomes
  // null.
  m.clearing = {2022u, "", "", -2, std::nullopt, "摘要", ""};
  m.checkbox = false;
  ASSERT_TRUE(save("/a.xls", "辅助明细账", m));
  EXPECT_EQ(read_text(file()), R"({
  "/a.xls": {
    "辅助明细账": {
      "columns_name": [],
      "year": 2022,
      "account_num": "",
      "account_name": "",
      "before_num": -2,
      "after_num": null,
      "column_name": "摘要",
      "keywords": "",
      "borrow_direction": [],
      "checkbox": false
    }
  }
})");
}

TEST_F(SettingsFile, SavingAFileAgainReplacesAllItsKindsInPlace) {
  ASSERT_TRUE(save("/A.xlsx", "序时账"));
  ASSERT_TRUE(save("/B.xlsx", "科目余额表"));
  const std::string after_two = read_text(file());
  ASSERT_TRUE(save("/B.xlsx", "科目余额表"));
  EXPECT_EQ(read_text(file()), after_two) << "saving the same mapping again changes no byte";

  // Saving A under another kind replaces A's whole entry, so its 序时账 mapping is gone. A still
  // keeps its original place in the file.
  ASSERT_TRUE(save("/A.xlsx", "辅助明细账"));
  EXPECT_EQ(lookup("/A.xlsx", "序时账"), "[201,null]");
  EXPECT_NE(lookup("/A.xlsx", "辅助明细账"), "[201,null]");
  EXPECT_EQ(lookup("/B.xlsx", "科目余额表"), kMappingAnswer);
  const std::string text = read_text(file());
  EXPECT_LT(text.find("\"/A.xlsx\""), text.find("\"/B.xlsx\"")) << "A keeps its place before B";
  // No "序时账" text remains anywhere, because B only ever held 科目余额表.
  EXPECT_EQ(text.find("序时账"), std::string::npos);
}

// Content someone else wrote: lookups answer what they can and leave the file alone.
TEST_F(SettingsFile, LookupsInOddContentAnswerNothingAndLeaveTheFile) {
  struct Case {
    std::string content;
    std::string answer;
  };
  // Every unusable content answers [201,null] rather than an error. The "s" suffix keeps the bytes
  // after \0; without it the string would end there and the case would be valid JSON. Deep nesting
  // (100000 brackets) also answers rather than failing.
  const std::vector<Case> cases = {
      {"", "[201,null]"},
      {"[]", "[201,null]"},
      {"42", "[201,null]"},
      {"null", "[201,null]"},
      {"not json", "[201,null]"},
      {R"({"/p": {"序时账": 1}} trailing)", "[201,null]"},
      {"{\"/p\": {\"\xff\": 1}}", "[201,null]"},  // not UTF-8
      // A byte-order mark or a NUL byte is no part of a JSON text, whatever surrounds it.
      {"\xEF\xBB\xBF{\"/p\": {\"序时账\": 1}}", "[201,null]"},
      {"{\"/p\": {\"序时账\": 1}}\0{\"/q\": 2}"s, "[201,null]"},
      {R"({"/p": 5})", "[201,null]"},
      {R"({"/p": ["序时账"]})", "[201,null]"},
      {R"({"/q": {"序时账": 1}})", "[201,null]"},
      {std::string(100000, '[') + std::string(100000, ']'), "[201,null]"},
      // Whatever is stored under the kind comes back as it is.
      {R"( {"/p": {"科目余额表": 1, "序时账": {"x": [1.5, "é"]}}} )", R"([200,{"x":[1.5,"é"]}])"},
      {R"({"/p": {"序时账": null}})", "[200,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    write_text(file(), c.content);
    EXPECT_EQ(lookup("/p", "序时账"), c.answer);
    // A lookup leaves the file byte for byte as it was, whatever it holds.
    EXPECT_EQ(read_text(file()), c.content);
  }
}

// A save over content that holds no document starts afresh; content that was more than
// nothing is kept beside the file, byte for byte.
TEST_F(SettingsFile, SaveOverUnusableContentStartsAfreshAndKeepsTheOldBytes) {
  struct Case {
    std::string content;
    bool kept;
  };
  // Empty, whitespace-only and "null" content counts as no document and is dropped without a copy.
  // Every other unusable content, including a valid non-object, is kept beside the file.
  const std::vector<Case> cases = {
      {"", false},
      {" \n\t", false},
      {"null", false},
      {"[]", true},
      {"7", true},
      {R"("text")", true},
      {R"({"/old": {"序时账": 1})", true},  // cut short
      {"{\"/old\": \"\xc3\"}", true},       // not UTF-8
      {"\xEF\xBB\xBF{\"/old\": {}}", true},
      {"{\"/old\": {}}\0{\"/older\": {}}"s, true},
      {std::string(300, '[') + std::string(300, ']'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    // The old copy is removed before each case, so the check below sees only what this case kept.
    fs::remove(kept());
    write_text(file(), c.content);
    ASSERT_TRUE(save("/new.xlsx", "序时账"));
    EXPECT_EQ(read_text(file()), "{\n  \"/new.xlsx\": {\n    \"序时账\": " + kMappingText + "\n  }\n}");
    // The kept copy is the old content, byte for byte.
    if (c.kept) EXPECT_EQ(read_text(kept()), c.content);
    else EXPECT_FALSE(fs::exists(kept()));
  }
}

TEST_F(SettingsFile, AnOtherwiseValidDocumentKeepsEveryEntryItDoesNotReplace) {
  // "/y" holds a non-mapping value, which the save replaces with an object holding the new kind.
  // "/x" with foreign content and the empty "/z" are kept in their order. Because the document as
  // a whole is a valid object, no ".damaged" copy is made.
  write_text(file(), R"({"/x": {"序时账": {"custom": [1, 2.5, -3]}}, "/y": "not a mapping", "/z": {}})");
  ASSERT_TRUE(save("/y", "科目余额表"));
  EXPECT_EQ(lookup("/x", "序时账"), R"([200,{"custom":[1,2.5,-3]}])");
  EXPECT_EQ(lookup("/y", "科目余额表"), kMappingAnswer);
  const std::string text = read_text(file());
  EXPECT_LT(text.find("\"/x\""), text.find("\"/y\""));
  EXPECT_LT(text.find("\"/y\""), text.find("\"/z\": {}"));
  EXPECT_FALSE(fs::exists(kept()));
}

TEST_F(SettingsFile, ElementsThatDoNotDecodeFailTheSaveAndWriteNothing) {
  ASSERT_TRUE(save("/a.xlsx", "序时账"));
  const std::string before = read_text(file());
  struct Case {
    std::string columns, borrowing, error;
  };
  // Each case fails to decode one element. The expected texts fix the exact wording of the error
  // for a missing field, a value out of range and a wrong type.
  const std::vector<Case> cases = {
      {R"([{"background":"","dataKey":0,"label":"","width":1}])", "[]",
       "invalid element of `columns`: missing field `title`"},
      {R"([["", -1, "t", "", 1]])", "[]", "invalid element of `columns`: invalid value: integer `-1`, expected u32"},
      {"[]", R"([{"borrowing":"借"}, "贷"])",
       R"(invalid element of `borrowing`: invalid type: string "贷", expected struct Borrowing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns + " " + c.borrowing);
    Mapping m;
    m.columns = c.columns;
    m.borrowing = c.borrowing;
    auto saved = save("/b.xlsx", "序时账", m);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, c.error);
    // A failed save leaves the earlier file byte for byte.
    EXPECT_EQ(read_text(file()), before);
  }
}

// A settings path we cannot read is an error for both commands, and nothing replaces it.
// Neither command blocks on, fills memory from, or replaces what it cannot read as a
// settings file: a folder, a pipe or a device of that name, or a file over the bound.
TEST_F(SettingsFile, AFileThatCannotBeReadIsNeverReplaced) {
  struct Case {
    std::string what;
    // make puts the odd object at the settings path. type is the kind of object that must still be
    // there afterwards.
    std::function<void(const fs::path&)> make;
    std::string reason;
    fs::file_type type;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file", fs::file_type::directory},
      {"a pipe nobody writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file", fs::file_type::fifo},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file", fs::file_type::symlink},
      {"a file over the bound",
       [](const fs::path& p) {
         write_text(p, "{}");
         fs::resize_file(p, kSettingsFileLimit + 1);  // sparse: takes no room
       },
       "larger than 16 MiB", fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file());
    c.make(file());
    auto answer = read_config(dir_, "/a", "序时账");
    ASSERT_FALSE(answer);
    // Reading and saving report the same text, which names the path and the reason.
    EXPECT_EQ(answer.error().text, "cannot read the settings file " + file().string() + ": " + c.reason);
    auto saved = save("/a", "序时账");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, answer.error().text);
    // symlink_status looks at the link itself, not at /dev/zero, so a save that replaced the link
    // with a regular file would fail this check.
    EXPECT_EQ(fs::symlink_status(file()).type(), c.type);
    // Only the original object is left: no temporary file and no ".damaged" copy.
    EXPECT_EQ(names(), std::set<std::string>{"varnetta_temp.json"});
  }
}

// The file a first lookup creates appears whole or not at all: a disk that takes no
// more bytes must not leave an empty or cut file that every later lookup reads.
TEST_F(SettingsFile, TheFirstLookupCreatesTheFileWholeOrNotAtAll) {
  // A file size limit of 0 or 1 byte leaves no room for the two bytes of "{}".
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Past the limit the kernel sends SIGXFSZ, which kills the process by default. Ignored, the
  // write fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (rlim_t room : {0, 1}) {
    SCOPED_TRACE(room);
    struct rlimit full = before;
    full.rlim_cur = room;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    auto answer = read_config(dir_, "/data/a.xlsx", "序时账");
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The lookup still answers [201,null] when the file cannot be created, and leaves no file at
    // all, neither cut nor temporary.
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "[201,null]");
    EXPECT_TRUE(names().empty());
  }
  ::signal(SIGXFSZ, old_handler);
  // With room again, the next lookup creates the whole "{}" file.
  EXPECT_EQ(lookup("/data/a.xlsx", "序时账"), "[201,null]");
  EXPECT_EQ(read_text(file()), "{}");
}

// A save killed halfway leaves its temporary file; the next save removes it, but not
// the file of a save that is still writing (it holds its file locked).
TEST_F(SettingsFile, ASaveRemovesWhatAKilledSaveLeftBehind) {
  // Leftovers are the settings name, or its ".damaged" name, followed by a suffix and ".tmp". The
  // save removes these. The names in others do not match that form and must stay.
  const std::vector<std::string> leftovers = {"varnetta_temp.json.4242-0.tmp", "varnetta_temp.json.Ab12Cd.tmp",
                                              "varnetta_temp.json.damaged.4242-1.tmp"};
  for (const auto& name : leftovers) write_text(dir_ / name, "{\"half");
  const std::vector<std::string> others = {"varnetta_temp.json.damaged", "varnetta_temp.json.bak",
                                           "other.json.Ab12Cd.tmp"};
  for (const auto& name : others) write_text(dir_ / name, "keep");
  write_text(dir_ / "varnetta_temp.json.Busy12.tmp", "writing");
  // flock only needs an open descriptor, so read-only is enough. Holding LOCK_EX marks this file
  // as belonging to a save still writing, and the save must skip it.
  int busy = ::open((dir_ / "varnetta_temp.json.Busy12.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  ASSERT_TRUE(save("/a", "序时账"));
  ::close(busy);
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert({"varnetta_temp.json", "varnetta_temp.json.Busy12.tmp"});
  EXPECT_EQ(names(), expected);
}

TEST_F(SettingsFile, AMissingFolderMeansNothingSavedAndASaveError) {
  const fs::path missing = dir_ / "gone";
  EXPECT_EQ(read_config(missing, "/a", "序时账"), "[201,null]");
  auto saved = write_config(missing, "/a", "序时账", list("[]"), Mapping{}.clearing, list("[]"), false);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(
      saved.error().text.starts_with("cannot write the settings file " + settings_file_path(missing).string() + ": "))
      << saved.error().text;
}

TEST_F(SettingsFile, ASaveKeepsTheModeOfTheFileItReplaces) {
  write_text(file(), "{}");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(save("/a", "序时账"));
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Saves from many threads at once: each is a whole read-modify-write, so none is lost,
// and a lookup meanwhile always finds a complete document.
TEST_F(SettingsFile, ConcurrentSavesLoseNothing) {
  // Six threads by eight saves give 48 distinct paths under one kind, all in the same file.
  constexpr int kThreads = 6, kSaves = 8;
  std::vector<std::thread> threads;
  std::atomic<int> unreadable{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        EXPECT_TRUE(save("/f" + std::to_string(t) + "-" + std::to_string(i), "序时账"));
        auto answer = read_config(dir_, "/f" + std::to_string(t) + "-" + std::to_string(i), "序时账");
        // A lookup that fails or differs right after the thread's own save counts as unreadable.
        if (!answer || *answer != kMappingAnswer) ++unreadable;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unreadable.load(), 0);
  // After every thread has joined, all 48 entries must be present, so no overlapping
  // read-modify-write dropped another thread's save.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSaves; ++i)
      EXPECT_EQ(lookup("/f" + std::to_string(t) + "-" + std::to_string(i), "序时账"), kMappingAnswer);
  }
  EXPECT_EQ(names(), std::set<std::string>{"varnetta_temp.json"});
}

}  // namespace
}  // namespace varnetta::commands

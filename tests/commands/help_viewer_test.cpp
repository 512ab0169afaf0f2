// The help viewer command: the built-in help file, writing and copying it, starting and
// ending the viewer, and the command's answer through the harness.
#include "commands/help_viewer.h"

#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/help_file.h"
#include "commands/support.h"

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A missing file yields an empty string, so a comparison fails
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is closed at the end of the statement, so the text is on disk before the next
// line reads it.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A view over the string's bytes without a copy, so the string must outlive every use of the span.
std::span<const std::byte> as_bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

// Reads /proc/<pid>/stat. The state letter stands two characters after the last ')', because the
// command name in parentheses may itself contain ')'. A zombie ('Z') or a missing entry counts as
// not alive.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Waits for a session on another thread, so a viewer that is never ended fails the test
// instead of hanging it.
bool waits_within(HelpSession& session, std::chrono::seconds limit) {
  // The task captures session by reference, so this function must not return before the task ends.
  auto done = std::async(std::launch::async, [&] { session.wait(); });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  ::kill(session.viewer(), SIGKILL);
  done.wait();
  return false;
}

// Each test gets a fresh folder under /tmp holding the help files, the viewer scripts and what
// those scripts record. TearDown removes it all.
class HelpViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnetta-help-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A viewer that notes how it was called and what the file it was given holds.
    recorder_ = script("recording-viewer", "printf '%s\\n' \"$#\" \"$1\" > '" + (dir_ / "viewer-args").string() +
                                               "'\n" + "cat \"$1\" > '" + (dir_ / "viewer-saw").string() + "'\n");
    // A viewer that stays open until it is ended.
    lingering_ = script("lingering-viewer", "exec sleep 60\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a shell script with owner read, write and execute permissions, and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    fs::path path = dir_ / ("varnetta-test-" + name);
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // The help text is kept in help_ so the byte span passed to start_help_viewer stays valid.
  // messages_ is emptied so each call's messages are checked on their own.
  engine::Result<HelpSession> start(const std::string& viewer, const std::string& help = "ITSF help bytes") {
    help_ = help;
    messages_.str("");
    return start_help_viewer({dir_, viewer, as_bytes(help_), &messages_});
  }

  fs::path dir_;
  std::string recorder_;
  std::string lingering_;
  std::string help_;
  std::ostringstream messages_;
};

TEST_F(HelpViewerTest, WritesAndCopiesTheFileAndOpensTheCopy) {
  // Two calls in a row: each rewrites both files and waits for its own viewer.
  for (std::string help : {std::string("ITSF first"), std::string("ITSF second, longer than the first")}) {
    SCOPED_TRACE(help);
    auto session = start(recorder_, help);
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(waits_within(*session, 10s));
    // temp_file.chm is the written help file, and instructions.chm is the copy handed to the
    // viewer.
    EXPECT_EQ(read_file(dir_ / "temp_file.chm"), help);
    EXPECT_EQ(read_file(dir_ / "instructions.chm"), help);
    // Exactly one argument: the full path of the copy.
    EXPECT_EQ(read_file(dir_ / "viewer-args"), "1\n" + (dir_ / "instructions.chm").string() + "\n");
    EXPECT_EQ(read_file(dir_ / "viewer-saw"), help) << "the copy is complete before the viewer starts";
    // A successful copy writes exactly one message line.
    EXPECT_EQ(messages_.str(), "File copied successfully\n");
  }
}

TEST_F(HelpViewerTest, TheViewerKeepsOurEnvironmentAndTypesPagesAsHtmlItself) {
  // Without the setting, the viewer's toolkit shows every page as its source on a machine
  // where no program claims text/html. A value of our own is replaced, not doubled.
  ::setenv("VARNETTA_TEST_KEPT", "kept", 1);
  ::setenv("wx_filesys_no_mimetypesmanager", "0", 1);
  // This viewer dumps its whole environment into viewer-env.
  std::string viewer = script("env-viewer", "env > '" + (dir_ / "viewer-env").string() + "'\n");
  // The viewer takes its environment when it starts, so removing the variables right after does
  // not change what it records.
  auto session = start(viewer);
  ::unsetenv("VARNETTA_TEST_KEPT");
  ::unsetenv("wx_filesys_no_mimetypesmanager");
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_TRUE(waits_within(*session, 10s));
  std::istringstream env(read_file(dir_ / "viewer-env"));
  std::vector<std::string> wx;
  bool kept = false;
  for (std::string line; std::getline(env, line);) {
    if (line.starts_with("wx_filesys_no_mimetypesmanager=")) wx.push_back(line);
    kept = kept || line == "VARNETTA_TEST_KEPT=kept";
  }
  // Exactly one entry, holding 1: the test's 0 was replaced, not doubled.
  EXPECT_EQ(wx, std::vector<std::string>{"wx_filesys_no_mimetypesmanager=1"});
  EXPECT_TRUE(kept);
}

TEST_F(HelpViewerTest, TheViewerGetsAFullPathForARelativeFolder) {
  // fs::relative is taken against the current directory, so the folder reaches the call as a
  // relative path.
  auto session = start_help_viewer({fs::relative(dir_), recorder_, as_bytes(help_), &messages_});
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_TRUE(waits_within(*session, 10s));
  std::istringstream args(read_file(dir_ / "viewer-args"));
  std::string count, path;
  ASSERT_TRUE(std::getline(args, count) && std::getline(args, path));
  EXPECT_EQ(count, "1");
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  // equivalent compares the files themselves, so different spellings of the same path still match.
  EXPECT_TRUE(fs::equivalent(path, dir_ / "instructions.chm")) << path;
}

// Symbolic links sit at both file names and point at victim. After the call, victim is unchanged,
// both names are plain files, and the copy holds the help text.
TEST_F(HelpViewerTest, PlantedLinksAreReplacedNotWrittenThrough) {
  write_file(dir_ / "victim", "keep me");
  fs::create_symlink(dir_ / "victim", dir_ / "temp_file.chm");
  fs::create_symlink(dir_ / "victim", dir_ / "instructions.chm");
  auto session = start(recorder_);
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_TRUE(waits_within(*session, 10s));
  EXPECT_EQ(read_file(dir_ / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir_ / "temp_file.chm"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "instructions.chm"));
  EXPECT_EQ(read_file(dir_ / "instructions.chm"), help_);
}

TEST_F(HelpViewerTest, EndsTheViewerAnEarlierCallStarted) {
  auto first = start(lingering_);
  ASSERT_TRUE(first) << first.error().text;
  pid_t earlier = first->viewer();
  // first->wait() would block for the lingering viewer's 60-second sleep, so it runs on its own
  // thread.
  auto earlier_wait = std::async(std::launch::async, [&] { first->wait(); });

  auto second = start(recorder_);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(earlier_wait.wait_for(10s), std::future_status::ready) << "the earlier viewer still runs";
  // Ends the earlier viewer only if the check above failed, so no sleeping process outlives the
  // test.
  if (alive(earlier)) ::kill(earlier, SIGKILL);
  earlier_wait.wait();
  ASSERT_TRUE(waits_within(*second, 10s));
  EXPECT_EQ(read_file(dir_ / "viewer-args"), "1\n" + (dir_ / "instructions.chm").string() + "\n");
}

// The record names a running viewer, but in each case not as the process this program
// started; nothing may be ended.
TEST_F(HelpViewerTest, LeavesAloneAProcessTheRecordDoesNotProve) {
  // The record holds the pid, start time and boot id as three whitespace-separated fields, as read
  // further down.
  const fs::path record = dir_ / "varnetta_help_viewer.pid";
  struct Case {
    std::string name;
    std::function<void(const std::string& pid, const std::string& start, const std::string& boot)> plant;
  };
  // Each case changes one thing: the start time raised by one, a different boot id, the record
  // turned into a symbolic link, unreadable text, or pid 1.
  const std::vector<Case> cases = {
      {"another start time",
       [&](auto& pid, auto& start, auto& boot) {
         write_file(record, pid + " " + std::to_string(std::stoull(start) + 1) + " " + boot + "\n");
       }},
      {"another boot",
       [&](auto& pid, auto& start, auto&) {
         write_file(record, pid + " " + start + " 00000000-0000-0000-0000-000000000000\n");
       }},
      {"a link to a proper record",
       [&](auto& pid, auto& start, auto& boot) {
         write_file(dir_ / "elsewhere", pid + " " + start + " " + boot + "\n");
         fs::create_symlink(dir_ / "elsewhere", record);
       }},
      {"garbage", [&](auto&, auto&, auto&) { write_file(record, "kill everything\n"); }},
      {"the id of the init process",
       [&](auto&, auto& start, auto& boot) { write_file(record, "1 " + start + " " + boot + "\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This call starts a lingering viewer and leaves a record naming it.
    auto lingering = start(lingering_);
    ASSERT_TRUE(lingering) << lingering.error().text;
    std::istringstream fields(read_file(record));
    std::string pid, start_time, boot;
    ASSERT_TRUE(fields >> pid >> start_time >> boot);
    ASSERT_EQ(pid, std::to_string(lingering->viewer()));
    // The real record is removed first so plant can write its own; create_symlink needs the name
    // to be free.
    fs::remove(record);
    c.plant(pid, start_time, boot);

    auto next = start(recorder_);
    ASSERT_TRUE(next) << next.error().text;
    ASSERT_TRUE(waits_within(*next, 10s));
    // The lingering viewer must survive the next call, because the record did not prove it.
    EXPECT_TRUE(alive(lingering->viewer()));
    ::kill(lingering->viewer(), SIGKILL);
    // Reaps the killed viewer before the next case starts.
    lingering->wait();
    fs::remove(record);
    // fs::remove on a missing path only returns false, so this is fine for cases that made no
    // elsewhere file.
    fs::remove(dir_ / "elsewhere");
  }
}

TEST_F(HelpViewerTest, FailuresAreReportedWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string viewer;
    std::string error;
  };
  // A viewer that is absent, not on PATH or empty gives kHelpViewerFailed. A missing folder or a
  // directory in place of the help file gives kHelpCreateFailed.
  const std::vector<Case> cases = {
      {"viewer missing", [] {}, "/nonexistent/varnetta-viewer", std::string(kHelpViewerFailed)},
      {"viewer not on PATH", [] {}, "varnetta-no-such-viewer-program", std::string(kHelpViewerFailed)},
      {"no viewer configured", [] {}, "", std::string(kHelpViewerFailed)},
      {"temporary folder missing", [&] { fs::remove_all(dir_); }, recorder_, std::string(kHelpCreateFailed)},
      {"help file name taken by a folder", [&] { fs::create_directories(dir_ / "temp_file.chm" / "x"); }, recorder_,
       std::string(kHelpCreateFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder; the missing-folder case then removes it again in
    // arrange.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.arrange();
    auto session = start(c.viewer);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text, c.error);
  }
  // The viewer's failure comes after the files were written.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  ASSERT_FALSE(start("/nonexistent/varnetta-viewer"));
  // The copy exists even though the viewer never started, so the files are written before the
  // launch.
  EXPECT_EQ(read_file(dir_ / "instructions.chm"), help_);
}

TEST_F(HelpViewerTest, AFailedCopyIsReportedAndTheViewerStillStarts) {
  // A directory holding a file stands at the copy's name, so the copy cannot be made.
  fs::create_directories(dir_ / "instructions.chm" / "x");
  auto session = start(recorder_);
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_TRUE(waits_within(*session, 10s));
  EXPECT_TRUE(messages_.str().starts_with("Failed to copy file: ")) << messages_.str();
  // Longer than the bare prefix and newline, so some reason follows the prefix.
  EXPECT_GT(messages_.str().size(), std::strlen("Failed to copy file: \n"));
  EXPECT_TRUE(messages_.str().ends_with("\n"));
  EXPECT_EQ(read_file(dir_ / "temp_file.chm"), help_);
  EXPECT_EQ(read_file(dir_ / "viewer-args"), "1\n" + (dir_ / "instructions.chm").string() + "\n");
}

// Through the harness: the command answers null once the viewer has exited, and the
// window's thread is free meanwhile (a later command is answered first).
TEST_F(HelpViewerTest, CommandAnswersWhenTheViewerExitsWithoutBlockingOthers) {
  // Sleeps two seconds, then leaves a marker, so the test can tell the viewer ran to its end.
  std::string viewer = script("slow-viewer", "sleep 2\necho closed > '" + (dir_ / "viewer-closed").string() + "'\n");
  auto lines =
      testing::run_harness({R"({"id":1,"cmd":"open_file","args":{}})", R"({"id":2,"cmd":"clear_data","args":{}})"},
                           nullptr, {"TMPDIR=" + dir_.string(), "VARNETTA_HELP_VIEWER=" + viewer});
  ASSERT_EQ(lines.size(), 2u);
  // Id 2 is answered before id 1, so open_file does not hold up the next command while its viewer
  // runs.
  EXPECT_EQ(lines[0], R"({"id":2,"ok":null})");
  EXPECT_EQ(lines[1], R"({"id":1,"ok":null})");
  // The marker exists once run_harness returns, so the harness waited for the viewer to exit.
  EXPECT_EQ(read_file(dir_ / "viewer-closed"), "closed\n");
  EXPECT_EQ(read_file(dir_ / "instructions.chm"), read_file(dir_ / "temp_file.chm"));

  lines = testing::run_harness({R"({"id":3,"cmd":"open_file","args":{}})"}, nullptr,
                               {"TMPDIR=" + dir_.string(), "VARNETTA_HELP_VIEWER=/nonexistent/viewer"});
  ASSERT_EQ(lines.size(), 1u);
  // A viewer that cannot start comes back to the client as the answer's error text.
  EXPECT_EQ(lines[0], R"({"id":3,"error":"Failed to execute hh.exe"})");
}

// ---- The built-in help file itself, read back from the bytes the program carries.

struct ChmEntry {
  // One directory entry's content section, offset and length, each decoded from a variable-length
  // integer.
  uint64_t section = 0, offset = 0, length = 0;
};

// Entries are keyed by their stored path, such as "/#SYSTEM". System records are keyed by their
// 16-bit code, each value cut at its first NUL.
struct Chm {
  std::map<std::string, ChmEntry> entries;
  std::map<uint16_t, std::string> system;  // #SYSTEM records by code
};

// Reads four bytes at `at` through memcpy, so no alignment is needed, in the host's byte order.
// The caller must have checked the bounds.
uint32_t u32(std::span<const std::byte> b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t u64(std::span<const std::byte> b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The archive header, the directory's listing chunks and the uncompressed #SYSTEM file.
std::optional<Chm> read_chm(std::span<const std::byte> b) {
  auto text = [&](size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(b.data()) + at, n); };
  // Needs at least 0x60 bytes because the u64 read at 0x58 ends there. The signature must be ITSF
  // and the field at 4 must be 3.
  if (b.size() < 0x60 || text(0, 4) != "ITSF" || u32(b, 4) != 3) return std::nullopt;
  const uint64_t dir = u64(b, 0x48), content = u64(b, 0x58);
  if (dir + 0x54 > b.size() || text(dir, 4) != "ITSP") return std::nullopt;
  // Header length, chunk size and chunk count, read from the directory header.
  const uint32_t header = u32(b, dir + 8), chunk = u32(b, dir + 0x10), chunks = u32(b, dir + 0x2c);
  Chm chm;
  for (uint32_t c = 0; c < chunks; ++c) {
    // Chunk c starts after the directory header at c times the chunk size. For example, with a
    // header of 100 and chunks of 4096, chunk 2 begins at dir + 8292.
    size_t base = dir + header + size_t{c} * chunk;
    if (base + chunk > b.size()) return std::nullopt;
    // Only PMGL chunks hold entries; all other chunks are skipped.
    if (text(base, 4) != "PMGL") continue;
    // Entries begin 20 bytes into the chunk, and the value at base+4 is taken off the chunk's end,
    // so no bytes past that point are read as entries.
    size_t p = base + 20, end = base + chunk - u32(b, base + 4);
    // Reads seven bits per byte, high bits first, going on while a byte's top bit is set. For
    // example, 0x81 0x00 gives 1, then (1 << 7) | 0 = 128. Reading stops at end, even in the
    // middle of a number.
    auto encint = [&] {
      uint64_t v = 0;
      while (p < end) {
        auto byte = std::to_integer<uint8_t>(b[p++]);
        v = (v << 7) | (byte & 0x7f);
        if (!(byte & 0x80)) break;
      }
      return v;
    };
    while (p < end) {
      uint64_t n = encint();
      if (p + n > end) return std::nullopt;
      std::string name = text(p, n);
      p += n;
      ChmEntry e;
      e.section = encint();
      e.offset = encint();
      e.length = encint();
      // If a name repeats, the later entry wins.
      chm.entries[name] = e;
    }
  }
  auto system = chm.entries.find("/#SYSTEM");
  // Only a #SYSTEM stored in section 0 can be read here, straight from the content offset.
  if (system == chm.entries.end() || system->second.section != 0) return std::nullopt;
  // The first four bytes of #SYSTEM are skipped. After that come records, each with a 2-byte code,
  // a 2-byte length and the value.
  size_t at = content + system->second.offset + 4, end = content + system->second.offset + system->second.length;
  if (end > b.size()) return std::nullopt;
  while (at + 4 <= end) {
    uint16_t code = 0, length = 0;
    std::memcpy(&code, b.data() + at, 2);
    std::memcpy(&length, b.data() + at + 2, 2);
    at += 4;
    // A record running past the end fails the whole read rather than being cut short.
    if (at + length > end) return std::nullopt;
    std::string value = text(at, length);
    chm.system[code] = value.substr(0, value.find('\0'));
    at += length;
  }
  return chm;
}

// Converts GBK to UTF-8 with iconv. The buffer of three bytes per input byte plus four covers the
// growth, since one or two GBK bytes become at most three UTF-8 bytes. A failed conversion returns
// "<not GBK>", so the comparison fails with readable text.
std::string from_gbk(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  std::string in = gbk, out(gbk.size() * 3 + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "<not GBK>";
  // Drops the unused tail of the buffer.
  out.resize(out.size() - dst_left);
  return out;
}

// Encodes each byte as the UTF-8 form of the code point with the same value. Bytes below 0x80 stay
// as they are, and others become two bytes: 0xE9 gives 0xC3 0xA9, and 0xB9 gives 0xC2 0xB9.
std::string from_latin1(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Parses the bytes built into the program and requires each topic page to be listed with more than
// 500 bytes.
TEST(HelpFile, IsACompiledHelpFileWithEveryTopic) {
  auto chm = read_chm(help_file_bytes());
  ASSERT_TRUE(chm) << "not a readable compiled help file";
  for (const char* page :
       {"功能说明.htm", "开始前准备.htm", "样式说明.htm", "余额分借贷两列.htm", "余额分借贷列反应方向.htm",
        "余额以正负反应借贷方向.htm", "选择文件.htm", "设置数据.htm", "科目余额表.htm", "序时账.htm",
        "辅助科目余额表.htm", "辅助科目明细账.htm", "生成前端数据.htm", "导入审计系统.htm"}) {
    auto entry = chm->entries.find(std::string("/") + page);
    ASSERT_NE(entry, chm->entries.end()) << page;
    EXPECT_GT(entry->second.length, 500u) << page;
  }
  EXPECT_TRUE(chm->entries.contains("/contents.hhc"));
  // Title, default topic and window, in the code page of the Chinese language id.
  EXPECT_EQ(from_gbk(chm->system[3]), "使用说明");
  EXPECT_EQ(from_gbk(chm->system[2]), "功能说明.htm");
  // xchm reads the default topic's bytes as Latin-1; that name must hold the same page.
  auto home = chm->entries.find("/" + from_latin1(chm->system[2]));
  ASSERT_NE(home, chm->entries.end()) << "xchm cannot find the default topic";
  // Compared by length only, because entry contents are not read here.
  EXPECT_EQ(home->second.length, chm->entries["/功能说明.htm"].length);
  EXPECT_EQ(chm->system[5], "main");
  ASSERT_EQ(chm->system[4].size() >= 2, true);
  // The first two bytes of record 4, low byte first, must form 0x804.
  EXPECT_EQ(static_cast<unsigned char>(chm->system[4][0]) | static_cast<unsigned char>(chm->system[4][1]) << 8, 0x804);
}

}  // namespace
}  // namespace varnetta::commands

// The command layer driven the way tests and reviewers drive it: the harness program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <map>
#include <string>
#include <vector>

#include <simdjson.h>

#include "commands/support.h"

namespace varnetta::commands {
namespace {

// Holds one harness run, split into command answers keyed by the request's id and events in the
// order their lines arrived. exit_code starts at -1, so a test expecting 0 fails if run_harness
// never fills it in.
struct Output {
  std::map<long, std::pair<bool, std::string>> answers;  // id -> (ok, JSON answer or rejection text)
  // Each event is its name and its payload re-minified, so tests can compare payloads as text
  // whatever spacing the harness used.
  std::vector<std::pair<std::string, std::string>> events;
  int exit_code = -1;
};

// Bodies that reach outside get harmless stand-ins: a private temporary folder, a help
// viewer that exits at once, and a version server address where nothing listens.
std::vector<std::string> harmless_env(const std::string& temp_dir) {
  return {"TMPDIR=" + temp_dir, "VARNETTA_HELP_VIEWER=/bin/true",
          "VARNETTA_VERSION_URL=http://127.0.0.1:9/version/update/latest"};
}

// Runs the harness over the lines in a fresh folder under /tmp, then removes the folder and sorts
// every output line. A line with an `event` key becomes an event. Any other line must carry an
// integer `id` and either `ok` or `error`. Answers are re-minified, so an accepted call reads as
// the text `null`.
Output run(const std::vector<std::string>& lines) {
  Output out;
  // mkdtemp rewrites the XXXXXX in place, so afterwards dir holds the created path. EXPECT rather
  // than ASSERT lets the run go on if creation fails.
  char dir[] = "/tmp/varnetta-harness-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  auto raw = testing::run_harness(lines, &out.exit_code, harmless_env(dir));
  std::filesystem::remove_all(dir);
  simdjson::dom::parser parser;
  for (const auto& line : raw) {
    simdjson::dom::element doc;
    // get returns an error code, which converts to true on failure, so EXPECT_FALSE asserts that
    // the line parsed.
    EXPECT_FALSE(parser.parse(line).get(doc)) << "not a JSON line: " << line;
    if (doc["event"].error() == simdjson::SUCCESS) {
      out.events.emplace_back(std::string(doc["event"].get_string().value()), simdjson::minify(doc["payload"]));
      continue;
    }
    // value() does not return a usable id when `id` is missing or not an integer. So run only
    // suits inputs whose every answer carries an integer id, and the tests on unreadable lines
    // read the raw output instead.
    long id = doc["id"].get_int64().value();
    // A second answer for the same id would overwrite the map entry unnoticed, so it is flagged
    // before storing.
    EXPECT_EQ(out.answers.count(id), 0u) << "answered twice: " << line;
    // A line without `ok` is taken as a rejection, and only its `error` text is kept.
    if (doc["ok"].error() == simdjson::SUCCESS) out.answers[id] = {true, simdjson::minify(doc["ok"])};
    else out.answers[id] = {false, std::string(doc["error"].get_string().value())};
  }
  return out;
}

// Builds one request by plain concatenation: cmd is inserted without escaping, and args must
// already be JSON text. For example, line(2, "x", "{}") gives {"id":2,"cmd":"x","args":{}}.
std::string line(long id, const std::string& cmd, const std::string& args) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
}

// Every listed command, sent with empty args, must get an answer other than not-found. Names that
// differ only in letter case are refused, so the lookup is case-sensitive.
TEST(Harness, EveryNameIsRecognisedAndOnlyExactNames) {
  const std::vector<std::string> names = {"open_file",
                                          "clear_data",
                                          "read_excel_file",
                                          "cleaning_balance",
                                          "cleaning_chronological",
                                          "cleaning_auxiliary",
                                          "cleaning_subsidiary",
                                          "request_version",
                                          "get_file_info",
                                          "get_config",
                                          "save_config",
                                          "clear_readed_excel_file",
                                          "save_excel_file"};
  std::vector<std::string> lines;
  // Ids 0 to 12 equal the index into names, so answers[i] lines up with names[i].
  for (size_t i = 0; i < names.size(); ++i) lines.push_back(line(static_cast<long>(i), names[i], "{}"));
  // Ids 100 and 101 keep the two case variants apart from the known names.
  lines.push_back(line(100, "Get_file_info", "{}"));
  lines.push_back(line(101, "get_file_infO", "{}"));
  Output out = run(lines);
  EXPECT_EQ(out.exit_code, 0);
  ASSERT_EQ(out.answers.size(), names.size() + 2);
  for (size_t i = 0; i < names.size(); ++i) {
    // Only not-found is ruled out here, because a known command may still refuse `{}` for a
    // missing key.
    EXPECT_EQ(out.answers[i].second.find("not found"), std::string::npos) << names[i];
  }
  EXPECT_EQ(out.answers[100], std::make_pair(false, std::string("command `Get_file_info` not found")));
  EXPECT_EQ(out.answers[101], std::make_pair(false, std::string("command `get_file_infO` not found")));
  EXPECT_TRUE(out.events.empty());
}

// Arguments are checked before any work starts. Each line here lacks a required key or has a wrong
// type, and the answer names that key, the command and the cause.
TEST(Harness, RejectedInvocationsStartNothing) {
  const std::string clearing =
      R"({"year":2022,"account_num":"1000","account_name":"客商辅助","before_num":0,"after_num":0,"column_name":"","keywords":""})";
  Output out = run({
      line(1, "cleaning_chronological",
           R"({"data":[["a"]],"columns":[],"clearing":)" + clearing + R"(,"selectType":"余额分借贷两列"})"),
      line(2, "get_file_info", R"({"folderPath":12})"),
      line(3, "read_excel_file", R"({"path":"/x.xlsx","sheet":"s"})"),
  });
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.answers[1].second,
            "invalid args `filePath` for command `cleaning_chronological`: missing required key `filePath`");
  EXPECT_EQ(out.answers[2].second,
            "invalid args `folderPath` for command `get_file_info`: invalid type: integer `12`, expected a string");
  EXPECT_EQ(out.answers[3].second,
            "invalid args `sheetType` for command `read_excel_file`: missing required key `sheetType`");
  EXPECT_TRUE(out.events.empty()) << "no worker ran";
}

// The `clearing` rules as a page meets them: through the balance cleaning's answer.
TEST(Harness, ClearingDecodesOrFailsAsTheRecordRulesSay) {
  const std::string base =
      R"("account_num":"1000","account_name":"客商辅助","before_num":0,"after_num":0,"column_name":"")";
  struct Case {
    std::string clearing;
    // Only the text after the common prefix is kept here.
    std::string error;  // empty: accepted
  };
  // From these cases: year may be null or absent, but a float, a string or 4294967296 (2^32, one
  // past the u32 range) is refused. after_num -1 is refused while before_num -3 passes. keywords
  // is required, and unknown keys are ignored. The array form is read by position and must have
  // exactly seven elements.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"keywords":"","year":null})", ""},
      {"{" + base + R"(,"keywords":""})", ""},
      {"{" + base + R"(,"keywords":"","year":2022.0})", "invalid type: floating point `2022.0`, expected u32"},
      {"{" + base + R"(,"keywords":"","year":"2022"})", R"(invalid type: string "2022", expected u32)"},
      {R"({"year":2022,"account_num":"1000","account_name":"x","before_num":0,"after_num":-1,"column_name":"","keywords":""})",
       "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"keywords":"","year":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"year":2022,"account_num":"1000","account_name":"x","before_num":-3,"after_num":0,"column_name":"","keywords":""})",
       ""},
      {"{" + base + "}", "missing field `keywords`"},
      {"{" + base + R"(,"keywords":"","extra":[1,2]})", ""},
      {R"([2022,"1000","客商辅助",0,0,"",""])", ""},
      {R"([2022,"1000","客商辅助",0,0,""])", "invalid length 6, expected struct ClearingBalance with 7 elements"},
      {R"([2022,"1000","客商辅助",0,0,"","",""])", "invalid length 8, expected fewer elements in array"},
  };
  std::vector<std::string> lines;
  for (size_t i = 0; i < cases.size(); ++i) {
    lines.push_back(line(static_cast<long>(i), "cleaning_balance",
                         R"({"data":[],"columns":[],"clearing":)" + cases[i].clearing + R"(,"selectType":"x"})"));
  }
  Output out = run(lines);
  EXPECT_EQ(out.exit_code, 0);
  // Counts the accepted cases, since each one must later produce exactly one event.
  size_t accepted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].clearing);
    const auto& [ok, text] = out.answers[static_cast<long>(i)];
    if (cases[i].error.empty()) {
      EXPECT_TRUE(ok) << text;
      // An accepted call answers null at once, and the cleaning's outcome arrives afterwards as an
      // event.
      EXPECT_EQ(text, "null");
      ++accepted;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(text, "invalid args `clearing` for command `cleaning_balance`: " + cases[i].error);
    }
  }
  // Each accepted cleaning had a worker, which reported by one event of its kind.
  ASSERT_EQ(out.events.size(), accepted);
  // Only the kind of each event is checked, not which of the two each worker sent.
  for (const auto& [name, payload] : out.events)
    EXPECT_TRUE(name == "balance_error" || name == "cleaned_balance") << name;
}

// The lines cover a missing args key, ignored extra keys, a numeric cmd, an unused key, an empty
// line and a number too large for 64 bits.
TEST(Harness, AnswersEveryLineEvenMalformedOnesAndEchoesTheId) {
  Output out = run({
      R"({"id":1,"cmd":"clear_data"})",
      R"({"id":2,"cmd":"clear_data","args":{"ignored":[1,2,3]}})",
      R"({"id":3,"cmd":7})",
      R"({"id":4,"cmd":"clear_readed_excel_file","args":{"path":"a","old":"序时账"}})",
      "",
      // JSON numbers have no size limit: one beyond 64 bits is still a line to answer.
      R"({"id":5,"cmd":"clear_data","args":{"ignored":123456789012345680000}})",
  });
  EXPECT_EQ(out.exit_code, 0);
  // clear_data accepts a line with no args key at all, just as it accepts unused keys.
  EXPECT_EQ(out.answers[1], std::make_pair(true, std::string("null")));
  EXPECT_EQ(out.answers[2], std::make_pair(true, std::string("null")));
  // A cmd that is not a string is refused; its text is not checked.
  EXPECT_FALSE(out.answers[3].first);
  EXPECT_EQ(out.answers[4], std::make_pair(true, std::string("null")));
  EXPECT_EQ(out.answers[5], std::make_pair(true, std::string("null")));
  // Five answers for six lines means the empty line must get no answer at all.
  EXPECT_EQ(out.answers.size(), 5u);

  // These ids are null or a string, which run cannot read, so the raw lines are checked. A line
  // that is not JSON gets a null id, and a string id is echoed as given.
  auto raw = testing::run_harness({"not json", R"({"id":"x","cmd":"nope"})"});
  ASSERT_EQ(raw.size(), 2u);
  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(raw[0].rfind(R"({"id":null,"error":)", 0), 0u) << raw[0];
  EXPECT_EQ(raw[1], R"({"id":"x","error":"command `nope` not found"})");
}

// A client waits for the answer carrying its id: a line the harness cannot read is still
// answered with the id, wherever one stands in the line.
TEST(Harness, UnreadableLinesAreAnsweredWithTheIdFoundInThem) {
  struct Case {
    std::string line, id;
  };
  // The id is taken wherever an `id` key stands, even in cut-off JSON, inside an array or in text
  // that is not JSON. It is echoed as minified JSON, so -16.5 stays -16.5 and {"x":1} stays an
  // object. When the text after `id` is not JSON, as in 12x, the answer's id is null.
  const std::vector<Case> cases = {
      {R"({"id":9,"cmd":"clear_data","args":{"a":[1,2})", "9"},
      {R"({"id":"a b","cmd":)", R"("a b")"},
      {R"({"cmd":"clear_data","id":13,)", "13"},
      {R"({"id":14,"cmd":"clear_data"} and more)", "14"},
      {R"([{"id":15}])", "15"},
      {R"(garbage "id" : -16.5 garbage)", "-16.5"},
      {R"({"id":17,"args":{}})", "17"},  // no command
      {R"({"id":{"x":1},"cmd":"clear_data","args":[)", R"({"x":1})"},
      {R"({"id":12x,"cmd":"clear_data"})", "null"},  // no id that is JSON
      {"not json", "null"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  int exit_code = -1;
  // Called directly because several expected ids are not integers.
  auto raw = testing::run_harness(lines, &exit_code);
  EXPECT_EQ(exit_code, 0);
  // One answer per line, in input order, so raw[i] belongs to cases[i].
  ASSERT_EQ(raw.size(), cases.size());
  simdjson::dom::parser parser;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    simdjson::dom::element answer;
    ASSERT_FALSE(parser.parse(raw[i]).get(answer)) << raw[i];
    // Comparing minified JSON keeps the quotes of a string id such as "a b".
    EXPECT_EQ(simdjson::minify(answer["id"]), cases[i].id);
    EXPECT_TRUE(answer["error"].is_string());
  }
}

// Lines beyond the size the harness checks whole go to the command as they are: the
// command parses its arguments out of them, wherever in the line they stand.
TEST(Harness, LongLinesReachTheCommandWhole) {
  // 3 << 20 is 3,145,728 copies of 'x', which puts each line past the size the harness checks
  // whole.
  std::string big(3 << 20, 'x');
  const std::string clearing =
      R"({"year":2022,"account_num":"","account_name":"","before_num":0,"after_num":0,"column_name":"","keywords":""})";
  // A header row plus one row whose first cell is the long string.
  const std::string data = R"([["科目编号","科目名称"],[")" + big + R"(","库存现金"]])";
  Output out = run({
      // the arguments before the command and the id
      R"({"args":{"path":")" + big + R"(","old":"序时账"},"cmd":"clear_readed_excel_file","id":1})",
      line(2, "cleaning_balance",
           R"({"data":)" + data + R"(,"columns":[],"clearing":)" + clearing + R"(,"selectType":"x"})"),
      // broken after the arguments' start: the command's parse says so
      R"({"id":3,"cmd":"cleaning_balance","args":{"data":[[")" + big + R"("]],"columns":)",
      line(4, "get_file_info", R"({"folderPath":")" + big + R"(\u00"})"),
  });
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.answers[1], std::make_pair(true, std::string("null")));
  EXPECT_EQ(out.answers[2], std::make_pair(true, std::string("null")));
  EXPECT_FALSE(out.answers[3].first);
  // A broken long line is refused with no key named, unlike the short lines above, whose answers
  // name the offending key.
  EXPECT_TRUE(out.answers[3].second.starts_with("invalid args for command `cleaning_balance`: "))
      << out.answers[3].second;
  EXPECT_FALSE(out.answers[4].first);
  EXPECT_TRUE(out.answers[4].second.starts_with("invalid args for command `get_file_info`: ")) << out.answers[4].second;
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].first, "balance_error");
}

}  // namespace
}  // namespace varnetta::commands

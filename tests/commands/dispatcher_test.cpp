/*
 * Drives the command dispatcher with names and JSON argument texts through the testing helper
 * dispatch and checks each Answer: ok with a JSON payload, or a rejection text. The cases pin
 * which names are recognised, which argument each command decodes first, the exact wording of
 * decoding errors, and that decode_command_arguments agrees with dispatching.
 * background_work_started counts the tasks the cleaning and read_excel_file starters begin, and
 * wait_for_background_work lets them finish. A RecordingWindow collects the events their workers
 * send. Counters are compared before and after each dispatch, so earlier work does not skew a
 * case.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/cleaning.h"
#include "commands/runtime.h"
#include "commands/stores.h"
#include "commands/support.h"
#include "engine/json_text.h"

namespace varnetta::commands {
namespace {

using testing::Answer;
using testing::dispatch;
using testing::RecordingWindow;

// A complete, valid clearing object shared by the cleaning and save_config cases, so that only the
// member under test is malformed.
const std::string kClearing =
    R"({"year":2022,"account_num":"1000","account_name":"客商辅助","before_num":0,"after_num":0,"column_name":"","keywords":""})";

// Gives a header row plus one data row, empty columns, the full clearing and the two-column style.
// extra is pasted before the closing brace and must start with a comma. A key in extra that
// repeats one already present, such as data, overrides it, since the last of repeated keys counts.
std::string cleaning_args(const std::string& extra = "") {
  return R"({"data":[["科目编号","科目名称"],["1001","现金"]],"columns":[],"clearing":)" + kClearing +
         R"(,"selectType":"余额分借贷两列")" + extra + "}";
}

// One expectation per command name: whether dispatch succeeds and the exact payload it returns.
struct NameCase {
  std::string name;
  bool ok;
  std::string answer;  // the JSON answer, or the rejection's text
};

// With no arguments every command either runs or names the first argument it decodes,
// which pins both recognition and decoding order.
TEST(Dispatcher, RecognisesEveryCommandAndDecodesInTableOrder) {
  // With arguments {} each decoding command fails on the first key it reads, so the key this text
  // names shows the decoding order.
  auto missing = [](const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: missing required key `" + key + "`";
  };
  const std::vector<NameCase> cases = {
      {"clear_data", true, "null"},
      {"read_excel_file", false, missing("path", "read_excel_file")},
      {"cleaning_balance", false, missing("data", "cleaning_balance")},
      {"cleaning_chronological", false, missing("data", "cleaning_chronological")},
      {"cleaning_auxiliary", false, missing("data", "cleaning_auxiliary")},
      {"cleaning_subsidiary", false, missing("data", "cleaning_subsidiary")},
      {"get_file_info", false, missing("folderPath", "get_file_info")},
      {"get_config", false, missing("filePath", "get_config")},
      {"save_config", false, missing("fileName", "save_config")},
      {"clear_readed_excel_file", false, missing("path", "clear_readed_excel_file")},
      {"save_excel_file", false, missing("selectType", "save_excel_file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = dispatch(c.name, "{}");
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.payload, c.answer);
  }
  // Commands without arguments never look at them.
  for (std::string name : {"open_file", "request_version", "clear_data"}) {
    // Even a text that cannot be parsed gives a successful decoding for these names, so they
    // succeed before any parsing.
    EXPECT_TRUE(decode_command_arguments(name, simdjson::padded_string(std::string("not even JSON")))) << name;
  }
}

TEST(Dispatcher, RejectsNamesThatAreNotExactlyACommand) {
  // Names that differ only in case, surrounding spaces, truncation or emptiness must fail, as must
  // one with a trailing NUL. That last name is built with length 11, so the NUL stays inside the
  // string instead of ending it.
  const std::vector<std::string> names = {
      "Clear_data", "CLEAR_DATA", "clear_data ", " clear_data", "clear", "", std::string("clear_data\0", 11)};
  for (const std::string& name : names) {
    Answer answer = dispatch(name, "{}");
    EXPECT_FALSE(answer.ok);
    // The rejection quotes the name back exactly as given, spaces and NUL included.
    EXPECT_EQ(answer.payload, "command `" + name + "` not found");
  }
}

// One malformed argument text, the command it is sent to and the full rejection text expected.
struct MalformedCase {
  std::string command;
  std::string args;
  std::string error;
};

TEST(Dispatcher, RejectsMalformedArgumentsNamingKeyAndCommand) {
  auto invalid = [](const std::string& key, const std::string& command, const std::string& message) {
    return "invalid args `" + key + "` for command `" + command + "`: " + message;
  };
  // Each case breaks a single key while the keys decoded before it are valid, so the error must
  // name that key. The "[1," text fails to parse at all and is reported with no key.
  const std::vector<MalformedCase> cases = {
      {"read_excel_file", R"({"path":null,"sheet":"s","sheetType":""})",
       invalid("path", "read_excel_file", "invalid type: null, expected a string")},
      {"read_excel_file", R"({"path":"p","sheet":["s"],"sheetType":""})",
       invalid("sheet", "read_excel_file", "invalid type: sequence, expected a string")},
      {"cleaning_balance", R"({"data":{"0":[]}})",
       invalid("data", "cleaning_balance", "invalid type: map, expected a sequence")},
      {"cleaning_balance", R"({"data":[["a"],"b"]})",
       invalid("data", "cleaning_balance", R"(invalid type: string "b", expected a sequence (row 1))")},
      {"cleaning_balance", R"({"data":[],"columns":null})",
       invalid("columns", "cleaning_balance", "invalid type: null, expected a sequence")},
      {"cleaning_balance", R"({"data":[],"columns":[],"clearing":["1"]})",
       invalid("clearing", "cleaning_balance", R"(invalid type: string "1", expected u32)")},
      {"cleaning_balance",
       R"({"data":[],"columns":[],"clearing":{"account_num":"","account_name":"","column_name":""}})",
       invalid("clearing", "cleaning_balance", "missing field `keywords`")},
      {"cleaning_subsidiary", cleaning_args(R"(,"filePath":7)"),
       invalid("filePath", "cleaning_subsidiary", "invalid type: integer `7`, expected a string")},
      {"save_config",
       R"({"fileName":"f","sheetName":"s","columns":[],"clearing":)" + kClearing +
           R"(,"borrowing":[],"checkbox":"true"})",
       invalid("checkbox", "save_config", R"(invalid type: string "true", expected a boolean)")},
      {"get_file_info", R"({"folderPath":5})",
       invalid("folderPath", "get_file_info", "invalid type: integer `5`, expected a string")},
      {"clear_readed_excel_file", R"({"path":"p","old":false})",
       invalid("old", "clear_readed_excel_file", "invalid type: boolean `false`, expected a string")},
      {"save_excel_file", R"({"selectType":"s","filePath":1.5})",
       invalid("filePath", "save_excel_file", "invalid type: floating point `1.5`, expected a string")},
      {"get_config", "[1,",
       "invalid args for command `get_config`: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
      {"get_config", R"(["filePath","sheetType"])",
       invalid("filePath", "get_config", "missing required key `filePath`")},
      // A number beyond 64 bits is a float to the decoder, not a broken text.
      {"cleaning_balance", R"({"data":[],"columns":[],"clearing":[18446744073709551616,"","",0,0,"",""]})",
       invalid("clearing", "cleaning_balance", "invalid type: floating point `18446744073709551616.0`, expected u32")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // Taken before dispatch so a rejection can be shown to have started no task.
    size_t started = background_work_started();
    Answer answer = dispatch(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, c.error);
    // The same text decoded directly, without dispatch, must give an identical error text.
    auto decoded = decode_command_arguments(c.command, simdjson::padded_string(c.args));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, answer.payload) << "the fuzzed decoder decodes as dispatching does";
    // Inline rejections start nothing (asynchronous ones ran as a task, which is tracked work).
    if (c.command.starts_with("cleaning") || c.command == "read_excel_file") {
      EXPECT_EQ(background_work_started(), started);
    }
  }
}

TEST(Dispatcher, CleaningWithoutFilePathIsRejectedAndStartsNothing) {
  auto window = std::make_shared<RecordingWindow>();
  size_t started = background_work_started();
  Answer answer = dispatch("cleaning_chronological", cleaning_args(), window);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload,
            "invalid args `filePath` for command `cleaning_chronological`: missing required key `filePath`");
  // Waiting before the checks means a task started by mistake would show both in the counter and
  // as an event in the window.
  wait_for_background_work();
  EXPECT_EQ(background_work_started(), started);
  EXPECT_TRUE(window->events().empty());
}

// Only the exact texts of the two-column and direction-column styles choose them; a
// cleaning reads every other text as the signed style.
TEST(Dispatcher, CleaningReadsAnyOtherStyleTextAsTheSignedStyle) {
  using engine::BalanceStyle;
  // The leading-space and trailing-newline variants show the match is exact, with no trimming.
  const std::vector<std::pair<std::string, BalanceStyle>> cases = {
      {"余额分借贷两列", BalanceStyle::TwoColumns},
      {"余额以借贷列反应方向", BalanceStyle::DirectionColumn},
      {"余额以正负反应借贷方向", BalanceStyle::Signed},
      {" 余额分借贷两列", BalanceStyle::Signed},
      {"余额以借贷列反应方向\n", BalanceStyle::Signed},
      {"anything", BalanceStyle::Signed},
      {"", BalanceStyle::Signed}};
  for (const auto& [text, style] : cases) {
    SCOPED_TRACE(text);
    // engine::json_string quotes and escapes the text, so the decoded style value carries the
    // newline and the space exactly.
    simdjson::padded_string json(R"({"data":[],"columns":[],"clearing":)" + kClearing + R"(,"selectType":)" +
                                 engine::json_string(text) + "}");
    auto args = Arguments::parse("cleaning_balance", json);
    ASSERT_TRUE(args.has_value());
    auto decoded = decode_cleaning_args(*args, false);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(decoded->style, style);
  }
}

// A starter answers null at once and its worker reports to the invoking window, by an
// event of the command's own kind.
TEST(Dispatcher, StartersAnswerNullAndTheirWorkerReportsToTheWindow) {
  const std::vector<std::pair<std::string, std::string>> starters = {
      {"cleaning_balance", "balance"},
      {"cleaning_chronological", "chronological"},
      {"cleaning_auxiliary", "auxiliary"},
      {"cleaning_subsidiary", "subsidiary"},
  };
  for (const auto& [command, kind] : starters) {
    SCOPED_TRACE(command);
    auto window = std::make_shared<RecordingWindow>();
    size_t started = background_work_started();
    // cleaning_balance ignores filePath; empty data is accepted here.
    Answer answer = dispatch(command, cleaning_args(R"(,"filePath":"/nonexistent/a.xlsx","data":[])"), window);
    EXPECT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, "null");
    // Each accepted starter begins exactly one task.
    EXPECT_EQ(background_work_started(), started + 1);
    wait_for_background_work();
    auto events = window->events();
    ASSERT_EQ(events.size(), 1u);
    // Either outcome is accepted, an error event or a cleaned event of the command's kind, but
    // exactly one event must arrive.
    EXPECT_TRUE(events[0].name == kind + "_error" || events[0].name == "cleaned_" + kind) << events[0].name;
  }

  // A number cell from 1e20 up comes back from a page without an exponent.
  Answer big = dispatch("cleaning_balance", R"({"data":[["科目编号","金额"],["1001",123456789012345680000]],)"
                                            R"("columns":[],"clearing":)" +
                                                kClearing + R"(,"selectType":"x"})");
  EXPECT_TRUE(big.ok) << big.payload;
  // Lets this task finish before the read_excel_file check below starts its own.
  wait_for_background_work();

  auto window = std::make_shared<RecordingWindow>();
  // A missing workbook still gets null as the immediate answer; the failure arrives later as one
  // read_excel_error event.
  Answer answer =
      dispatch("read_excel_file", R"({"path":"/nonexistent.xlsx","sheet":"Sheet1","sheetType":"其他"})", window);
  EXPECT_EQ(answer.payload, "null");
  wait_for_background_work();
  auto events = window->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "read_excel_error");
}

}  // namespace
}  // namespace varnetta::commands

// Saving and restoring column mappings the way a page does it: through the commands,
// in separate runs of the harness that share one temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <simdjson.h>

#include "commands/support.h"

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;

// id -> (ok, minified JSON answer or rejection text)
using Answers = std::map<long, std::pair<bool, std::string>>;

// The two fixed entries come first and the caller's env follows. Every output line must parse and
// carry an "id", since a line without one would be an event. A line with "ok" records true and the
// minified value; otherwise it records false and the "error" string. A repeated id overwrites the
// earlier answer.
Answers run_with(const std::vector<std::string>& env, const std::vector<std::string>& lines) {
  int exit_code = -1;
  std::vector<std::string> full = {"VARNETTA_HELP_VIEWER=/bin/true",
                                   "VARNETTA_VERSION_URL=http://127.0.0.1:9/version/update/latest"};
  full.insert(full.end(), env.begin(), env.end());
  auto raw = testing::run_harness(lines, &exit_code, full);
  // The harness must exit with status 0.
  EXPECT_EQ(exit_code, 0);
  Answers answers;
  simdjson::dom::parser parser;
  for (const auto& line : raw) {
    simdjson::dom::element doc;
    EXPECT_FALSE(parser.parse(line).get(doc)) << line;
    EXPECT_NE(doc["id"].error(), simdjson::NO_SUCH_FIELD) << "no events expected: " << line;
    if (doc["ok"].error() == simdjson::SUCCESS)
      answers[doc["id"].get_int64().value()] = {true, simdjson::minify(doc["ok"])};
    else answers[doc["id"].get_int64().value()] = {false, std::string(doc["error"].get_string().value())};
  }
  return answers;
}

Answers run_in(const fs::path& temp_dir, const std::vector<std::string>& lines) {
  // TMPDIR chooses the folder of the settings file, as the first test checks.
  return run_with({"TMPDIR=" + temp_dir.string()}, lines);
}

std::string line(long id, const std::string& cmd, const std::string& args) {
  // cmd is pasted unquoted into the JSON, so callers pass plain command names.
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
}

// columns carries page-only fields, and the "unused" key must be ignored, since the save still
// answers null. clearing is the seven ClearingBalance values as an array, with year 2023 and
// after_num null.
std::string save_args(const std::string& file, const std::string& kind, const std::string& borrowing) {
  return R"({"fileName":")" + file + R"(","sheetName":")" + kind +
         R"(","columns":[{"background":"#efefef","dataKey":0,"title":"凭证号","label":"必选","width":160,"repeat":true}],)"
         R"("clearing":[2023,"1000","客商辅助",0,null,"摘要","结转"],"borrowing":)" +
         borrowing + R"(,"checkbox":false,"unused":1})";
}

TEST(SettingsCommands, AMappingSavedInOneRunIsRestoredInTheNext) {
  char pattern[] = "/tmp/varnetta-settings-run-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path file = dir / "varnetta_temp.json";
  const std::string get_a = R"({"filePath":"/账套/A.xlsx","sheetType":"序时账"})";

  // Each run_in is a separate harness run. Only the settings file in dir carries a mapping from
  // one run to the next.
  Answers first = run_in(dir, {line(1, "get_config", get_a)});
  EXPECT_EQ(first[1], std::make_pair(true, std::string("[201,null]")));
  ASSERT_TRUE(fs::exists(file)) << "the harness must use the given temporary folder";

  Answers second = run_in(
      dir, {
               line(1, "save_config",
                    save_args("/账套/A.xlsx", "序时账", R"([{"first_num":"1","borrowing":"借"},{"borrowing":"贷"}])")),
               line(2, "save_config", save_args("/账套/B.xlsx", "序时账", R"([{"first_num":"1"}])")),
           });
  EXPECT_EQ(second[1], std::make_pair(true, std::string("null")));
  // B's borrowing element lacks "borrowing", so B's save fails, and the later lookup shows nothing
  // was stored for B. A's second element lacks first_num and is still accepted.
  EXPECT_EQ(second[2], std::make_pair(false, std::string("invalid element of `borrowing`: missing field `borrowing`")));

  Answers third = run_in(dir, {
                                  line(1, "get_config", get_a),
                                  line(2, "get_config", R"({"filePath":"/账套/A.xlsx","sheetType":"辅助明细账"})"),
                                  line(3, "get_config", R"({"filePath":"/账套/B.xlsx","sheetType":"序时账"})"),
                              });
  EXPECT_EQ(
      third[1],
      std::make_pair(
          true,
          std::string(
              R"([200,{"columns_name":[{"title":"凭证号","label":"必选"}],"year":2023,"account_num":"1000",)"
              R"("account_name":"客商辅助","before_num":0,"after_num":null,"column_name":"摘要","keywords":"结转",)"
              R"("borrow_direction":["借","贷"],"checkbox":false}])")));
  // A was only saved under 序时账, so the other kind is not found.
  EXPECT_EQ(third[2], std::make_pair(true, std::string("[201,null]")));
  EXPECT_EQ(third[3], std::make_pair(true, std::string("[201,null]")));

  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // On disk the entry uses the indented file format, starting with A's path and ending with the
  // checkbox field.
  EXPECT_TRUE(text.str().starts_with("{\n  \"/账套/A.xlsx\": {\n    \"序时账\": {\n      \"columns_name\": [\n"))
      << text.str();
  EXPECT_TRUE(text.str().ends_with("\n      \"checkbox\": false\n    }\n  }\n}")) << text.str();
  fs::remove_all(dir);
}

// Without TMPDIR the mappings live in the user's own folder, made for the user alone;
// once others can reach it, the commands refuse it rather than read what may be planted.
TEST(SettingsCommands, WithoutTmpdirTheUsersOwnFolderIsMadeAndChecked) {
  char pattern[] = "/tmp/varnetta-settings-own-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path own = dir / "cache" / "varnetta";
  // TMPDIR is set empty and XDG_CACHE_HOME points into the test folder, so the settings folder
  // becomes cache/varnetta below it.
  const std::vector<std::string> env = {"TMPDIR=", "XDG_CACHE_HOME=" + (dir / "cache").string()};
  const std::string get_a = line(1, "get_config", R"({"filePath":"/账套/A.xlsx","sheetType":"序时账"})");

  EXPECT_EQ(run_with(env, {get_a})[1], std::make_pair(true, std::string("[201,null]")));
  EXPECT_TRUE(fs::exists(own / "varnetta_temp.json"));
  // The folder is created with owner-only permissions (0700).
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);

  // Once the folder is opened to every user, both get_config and save_config are refused with the
  // same message.
  fs::permissions(own, fs::perms::all);
  Answers refused = run_with(env, {get_a, line(2, "save_config", save_args("/账套/A.xlsx", "序时账", "[]"))});
  for (long id : {1, 2}) {
    EXPECT_FALSE(refused[id].first);
    EXPECT_TRUE(refused[id].second.starts_with("临时文件夹“" + own.string() + "”不属于当前用户")) << refused[id].second;
  }
  // The file is still the two-byte "{}" the first run created, so the refused save wrote nothing.
  EXPECT_EQ(fs::file_size(own / "varnetta_temp.json"), 2u) << "nothing written there";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnetta::commands

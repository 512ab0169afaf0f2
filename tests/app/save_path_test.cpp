#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/save_path.h"

namespace {

using varnetta::app::FileFilter;
using varnetta::app::save_target;
using varnetta::app::with_default_extension;

const std::vector<FileFilter> excel = {{"Excel 工作簿", {"xlsx"}}, {"其他", {"xls"}}};

TEST(SavePath, ANameWithoutExtensionTakesTheFirstFiltersOne) {
  struct Case {
    std::string chosen, expected;
  };
  const std::vector<Case> cases = {
      {"/out/report", "/out/report.xlsx"},
      {"/out/report.", "/out/report.xlsx"},
      {"/out/.report", "/out/.report.xlsx"},
      {"/out/报表", "/out/报表.xlsx"},
      {"/out.d/report", "/out.d/report.xlsx"},  // a dot in the folder is not the name's
      {"report", "report.xlsx"},
      // a name that has an extension keeps it, whichever it is
      {"/out/report.xlsx", "/out/report.xlsx"},
      {"/out/report.xls", "/out/report.xls"},
      {"/out/a.b", "/out/a.b"},
      {"/out/2023.12", "/out/2023.12"},
      // not a file name
      {"/out/", "/out/"},
      {"/out/..", "/out/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_extension(c.chosen, excel), c.expected) << c.chosen;
}

TEST(SavePath, NoFilterExtensionToAdd) {
  for (const std::vector<FileFilter>& filters :
       {std::vector<FileFilter>{}, std::vector<FileFilter>{{"任何", {}}}, std::vector<FileFilter>{{"任何", {"*"}}}})
    EXPECT_EQ(with_default_extension("/out/report", filters), "/out/report");
}

// The question about replacing a file is asked for the path that will be written, which
// for a bare name is not the one the dialog saw.
TEST(SavePath, ExistsIsAboutTheCompletedName) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("varnetta-save-path-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "report.xlsx") << "x";
  std::ofstream(dir / "bare") << "x";
  fs::create_symlink(dir / "nowhere", dir / "dangling.xlsx");

  auto typed = save_target((dir / "report").string(), excel);
  EXPECT_EQ(typed.path, (dir / "report.xlsx").string());
  EXPECT_TRUE(typed.exists);
  // The bare name exists, but what will be written does not.
  auto bare = save_target((dir / "bare").string(), excel);
  EXPECT_EQ(bare.path, (dir / "bare.xlsx").string());
  EXPECT_FALSE(bare.exists);
  EXPECT_TRUE(save_target((dir / "dangling").string(), excel).exists);
  EXPECT_FALSE(save_target((dir / "new.xlsx").string(), excel).exists);
  fs::remove_all(dir);
}

}  // namespace

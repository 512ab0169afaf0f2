/*
 * Tests list_excel_files against a scratch folder made fresh for each test. Fixtures are copied in
 * under chosen names, and each listing is turned into (path, first sheet name) pairs and sorted,
 * so the order the listing returns entries in does not matter. The cases pin which names count as
 * workbooks and that folders and subfolders are skipped. They also pin that a missing folder or a
 * plain file gives an empty list, and that one unreadable workbook turns the whole listing into
 * its single fixed error text.
 */
#include "engine/workbook/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace varnetta::engine::workbook {
namespace {

namespace fs = std::filesystem;
// The default source for add; only fixture names ending exactly in ".xls" are taken from the
// sibling xls folder instead.
const fs::path FIXTURES = fs::path(VARNETTA_FIXTURES) / "xlsx";

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. The remove_all first clears a folder
    // left behind by an earlier run that had the same id.
    dir_ = fs::temp_directory_path() / ("varnetta_listing_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void add(const std::string& fixture, const std::string& as) {
    // A name ending in ".xlsx" does not end in ".xls", so only true .xls fixtures switch folders;
    // "make_fixtures.py" is looked up among the xlsx fixtures.
    const fs::path from =
        fixture.ends_with(".xls") ? fs::path(VARNETTA_FIXTURES) / "xls" / fixture : FIXTURES / fixture;
    fs::copy_file(from, dir_ / as);
  }
  // Besides sorting, this checks that every listed entry leaves sheet_type as the empty string.
  std::vector<std::pair<std::string, std::string>> sorted(const std::vector<ExcelData>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ExcelData& d : list) {
      EXPECT_EQ(d.sheet_type, "");
      out.emplace_back(d.file_path, d.sheet_name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(Listing, ListsWorkbooksDirectlyInTheFolder) {
  add("offset_c5.xlsx", "a.xlsx");
  add("layout_lo.xls", "a.xls");  // its first sheet is hidden
  add("layout_lo.xls", "Book.Xls");
  add("formulas_xlsxwriter.xlsx", "hidden first.xlsx");
  add("kinds_openpyxl.xlsx", "Book.backup.xlsx");
  add("offset_c5.xlsx", "Book.XLSX");
  add("offset_c5.xlsx", "Book.xlsm");
  add("offset_c5.xlsx", "Book.csv");
  add("damaged.xlsx", "noextension");
  add("no_sheets.xlsx", "empty.xlsx");
  fs::create_directories(dir_ / "Data.xlsx");
  fs::create_directories(dir_ / "sub");
  fs::copy_file(FIXTURES / "offset_c5.xlsx", dir_ / "sub" / "inner.xlsx");
  fs::create_symlink(dir_ / "a.xlsx", dir_ / "link.xlsx");

  const std::string folder = dir_.string();
  // With and without a trailing slash, the listed paths are expected to be joined with exactly one
  // "/".
  for (const std::string& given : {folder, folder + "/"}) {
    auto listed = list_excel_files(given);
    ASSERT_TRUE(listed) << listed.error().text;
    // Absent here by design: Book.Xls and Book.XLSX (extension case differs), .xlsm, .csv, a file
    // with no extension, a workbook with no sheets, the folder named Data.xlsx and sub/inner.xlsx.
    // The symlink is listed under its own name.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {folder + "/Book.backup.xlsx", "数据"},  {folder + "/a.xls", "隐藏"},     {folder + "/a.xlsx", "偏移"},
        {folder + "/hidden first.xlsx", "隐藏"}, {folder + "/link.xlsx", "偏移"},
    };
    EXPECT_EQ(sorted(*listed), expected) << given;
  }
}

TEST_F(Listing, EmptyAndMissingFoldersGiveEmptyLists) {
  add("offset_c5.xlsx", "notes.txt");
  // The folder holding only a .txt file, a path that does not exist, and a path to a plain file
  // all give success with no entries.
  for (const std::string& folder : {dir_.string(), (dir_ / "missing").string(), (dir_ / "notes.txt").string()}) {
    auto listed = list_excel_files(folder);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << folder;
  }
}

TEST_F(Listing, OneBadWorkbookFailsTheWholeListing) {
  for (int i = 0; i < 10; ++i) add("offset_c5.xlsx", "good" + std::to_string(i) + ".xlsx");
  struct Bad {
    const char* fixture;
    const char* as;
  };
  // Four kinds of bad entry: a damaged .xlsx, a script named .xlsx, a cut-short .xls, and a
  // damaged .xlsx named .xls.
  for (const Bad bad : {Bad{"damaged.xlsx", "x.xlsx"}, Bad{"make_fixtures.py", "x.xlsx"}, Bad{"truncated.xls", "x.xls"},
                        Bad{"damaged.xlsx", "x.xls"}}) {
    // The previous round's bad file is removed first, so each listing sees exactly one bad
    // workbook among the ten good ones.
    fs::remove(dir_ / "x.xlsx");
    fs::remove(dir_ / "x.xls");
    add(bad.fixture, bad.as);
    auto listed = list_excel_files(dir_.string());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "该文件夹下有excel文件处于打开状态,请关闭后重试.");
  }
}

}  // namespace
}  // namespace varnetta::engine::workbook

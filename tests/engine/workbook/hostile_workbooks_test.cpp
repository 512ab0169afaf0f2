// Workbooks made to cost a reader gigabytes or hang it: each read ends in its rows or in
// an error that says which bound it passed, having taken only a bounded part of what the
// file asks for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/workbook/cfb.h"
#include "engine/workbook/hostile_workbooks.h"
#include "engine/workbook/listing.h"
#include "engine/workbook/sheet_reading.h"
#include "engine/workbook/sheet_rows_json.h"
#include "engine/workbook/xls_reader.h"
#include "engine/workbook/xlsx_reader.h"

namespace varnetta::engine::workbook {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The rows as the page would get them, or the error in their place.
std::string answer(const std::string& package) {
  auto reader = open_xlsx_memory(package);
  if (!reader) return "ERROR " + reader.error().text;
  auto raw = (*reader)->read_sheet("S");
  if (!raw) return "ERROR " + raw.error().text;
  auto rows = convert_sheet(std::move(*raw));
  if (!rows) return "ERROR " + rows.error().text;
  auto json = sheet_rows_to_json(*rows);
  return json ? *json : "ERROR " + json.error().text;
}

TEST(HostileWorkbooks, EachEndsInAnErrorNamingItsBound) {
  const std::string open = "ERROR Failed to open .xlsx file: ";
  const std::string sheet = open + "xl/s.xml is damaged: ";
  const std::string strings = open + "xl/sst.xml is damaged: ";
  // Parts read whole are refused by their stated size, before any byte is inflated.
  const ZipEntry book =
      repeated_part("xl/workbook.xml", "<workbook " + SPREADSHEET_NS + ">", MIB_OF_X, 100, "</workbook>");
  const ZipEntry commented = repeated_part("xl/s.xml", SHEET_HEAD + "<!-- a comment takes the careful path -->",
                                           repeat("<row><c><v>1</v></c></row>", (1 << 20) / 26), 300, SHEET_TAIL);
  const auto too_large = [&](const ZipEntry& part, uint64_t bound) {
    return open + "part " + part.name + " is too large (" + std::to_string(*part.stated_size) + " bytes, at most " +
           std::to_string(bound) + ")";
  };
  const std::string too_much_text =
      "ERROR Failed to read the sheet: its rows make more than 1073741824 bytes of text for the page";
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string expected;
  };
  const Case cases[] = {
      // Counting the page's text stops at its bound: 4 GB, and 1 TB.
      {"a 1 MiB shared string in 4,000 cells", [] { return shared_string_cells(1, 40, 100); }, too_much_text},
      {"a 1 MiB shared string in 1,048,576 cells", [] { return shared_string_cells(1, 1024, 1024); }, too_much_text},
      {"a shared string of 2 MiB", [] { return shared_string_cells(2, 1, 1); },
       strings + "shared string 0 is longer than 1048576 bytes"},
      {"400 million empty shared strings", [] { return empty_shared_strings(400'000'000, true); },
       strings + "more than 33554432 shared strings"},
      {"a row of 100 MiB", [] { return long_row(100); }, sheet + "a row longer than 67108864 bytes"},
      {"an inline text of 100 MiB", [] { return long_inline_string(100); }, sheet + "a row longer than 67108864 bytes"},
      {"a head of 100 MiB before the cells", [] { return long_head(100); },
       sheet + "no cells within the first 67108864 bytes"},
      {"an inline text of 2 MiB", [] { return long_inline_string(2); },
       sheet + "a cell's text is longer than 1048576 bytes"},
      {"100 MiB of styles", [] { return large_styles(100); },
       open + "part xl/styles.xml is too large (111024188 bytes, at most 67108864)"},
      {"a workbook part of 100 MiB", [&] { return make_zip(with_part(workbook_parts(""), book)); },
       too_large(book, 64 << 20)},
      {"300 MiB of sheet with a comment", [&] { return make_zip(with_part(workbook_parts(""), commented)); },
       too_large(commented, 256 << 20)},
      {"A1 and T1048576", [] { return far_apart_cells("T1048576"); },
       sheet + "the used range (1048576 rows by 20 columns) is too large for the 2 cells that hold a value"},
      {"A1 and BL1048576", [] { return far_apart_cells("BL1048576"); },
       sheet + "the used range is too large (1048576 rows by 64 columns)"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.make()), c.expected) << c.name;
}

// Within the bounds the same shapes still read: a dense range of a journal's size, a
// long text below the cell bound, a sparse range that is small.
TEST(HostileWorkbooks, RealShapesWithinTheBoundsStillRead) {
  const std::string dense = answer(shared_string_cells(0, 50'000, 40));
  ASSERT_FALSE(dense.starts_with("ERROR")) << dense.substr(0, 200);
  EXPECT_EQ(dense.size(), 50'000 * (40 * 3 + 2) + 1);  // rows of "" and commas

  auto sst = make_zip(workbook_parts(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)",
                                     "<si><t>" + std::string(1 << 20, 'y') + "</t></si>"));
  EXPECT_EQ(answer(sst), "[[\"" + std::string(1 << 20, 'y') + "\"]]");
  // Nulls but for the two values: 1,000,000 cells, under the bound for sparse ranges.
  EXPECT_EQ(answer(far_apart_cells("T50000")).size(), 50'000 * (20 * 5 + 2) + 1 - 2 * 3);
  // A head longer than one piece of the sheet part is read on until the cells begin.
  EXPECT_EQ(answer(long_head(10)), "[[1]]");
}

// An error cell with nothing in its value is the error text with an empty code.
TEST(HostileWorkbooks, ErrorCellsWithAnEmptyValue) {
  EXPECT_EQ(answer(empty_error_cells()), R"([["Error: ","Error: "]])");
}

class NotAWorkbookFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnetta-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// A FIFO, a folder or a device under a workbook's name is refused at once; opening it to
// read would wait for a writer that never comes.
TEST_F(NotAWorkbookFile, OnlyRegularFilesAreOpened) {
  ASSERT_EQ(::mkfifo(path("pipe.xlsx").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("pipe.xls").c_str(), 0600), 0);
  fs::create_directories(path("folder.xlsx"));
  fs::create_symlink("/dev/zero", path("zero.xls"));
  EXPECT_EQ(open_xlsx(path("pipe.xlsx")).error().text, "Failed to open .xlsx file: not a regular file");
  EXPECT_EQ(open_xls(path("pipe.xls")).error().text, "Failed to open .xls file: not a regular file");
  EXPECT_EQ(open_xls_for_listing(path("pipe.xls")).error().text, "Failed to open .xls file: not a regular file");
  EXPECT_EQ(open_xlsx(path("folder.xlsx")).error().text, "Failed to open .xlsx file: not a regular file");
  EXPECT_EQ(open_xls(path("zero.xls")).error().text, "Failed to open .xls file: not a regular file");
  EXPECT_EQ(read_excel_sheet(path("pipe.xlsx"), "S").error().text, "Failed to open .xlsx file: not a regular file");
}

// A gigabyte of zeros named .xls is told apart by its first sector.
TEST_F(NotAWorkbookFile, ALargeFileThatIsNoWorkbookIsRefusedByItsHead) {
  const int fd = ::open(path("zeros.xls").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);  // sparse: no disk is used
  ::close(fd);
  EXPECT_EQ(open_xls(path("zeros.xls")).error().text, "Failed to open .xls file: not an .xls workbook");
  EXPECT_EQ(list_excel_files(dir_.string()).error().text, LISTING_FAILED_TEXT);
}

// The listing reads what names the first sheet: damage further on in the workbook (here
// a shared-string table cut short) is found by the read, not by the listing.
TEST_F(NotAWorkbookFile, TheListingReadsOnlyUpToTheFirstSheetsName) {
  const std::string fixture = std::string(VARNETTA_FIXTURES) + "/xls/damaged_after_sheet_list.xls";
  fs::copy_file(fixture, path("a.xls"));
  auto listed = list_excel_files(dir_.string());
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].sheet_name, "Sheet1");
  EXPECT_EQ(open_xls(path("a.xls")).error().text, "Failed to open .xls file: damaged shared string table");
}

TEST(HostileWorkbooks, FarApartCellsOfAnXlsAreRefused) {
  auto wb = open_xls(std::string(VARNETTA_FIXTURES) + "/xls/far_apart.xls");
  ASSERT_TRUE(wb) << wb.error().text;
  EXPECT_EQ((*wb)->read_sheet("Sheet1").error().text,
            "Failed to open .xls file: the used range (65536 rows by 256 columns) is too large for the 2 cells "
            "that hold a value");
}

}  // namespace
}  // namespace varnetta::engine::workbook

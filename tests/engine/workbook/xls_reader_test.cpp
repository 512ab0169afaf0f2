/*
 * Tests the .xls reader against fixture workbooks. It covers opening, sheet names in workbook
 * order, and the raw cells each sheet yields, including records written differently by two
 * producers, the 1904 date system, hidden and empty sheets, and damaged or unsupported files. Each
 * sheet is checked whole with expect_cells, which derives the expected used range from the listed
 * cells and requires every other place in it to be Empty. Cells are compared as short "Kind value"
 * strings made by show. The open and sheet helpers record a failure and return null or an empty
 * sheet rather than aborting, so callers assert on the result themselves.
 */
#include "engine/workbook/xls_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace varnetta::engine::workbook {
namespace {

std::string fixture(const std::string& name) { return std::string(VARNETTA_FIXTURES) + "/xls/" + name; }

// Builds the long expected texts, e.g. repeat("0123456789", 1000) is 10,000 characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A cell as "Kind value": compact to write in tables and readable when a test fails.
std::string show(const RawCell& c) {
  // 64 bytes hold the longest prefix plus a %.17g number. %.17g prints enough digits to round-trip
  // a double, so a stored 1234567.89 shows as "-1234567.8899999999" in the tables, while 0.5 stays
  // "0.5".
  char number[64];
  switch (c.kind) {
    case RawKind::Empty: return "Empty";
    case RawKind::Integer: return "Integer " + std::to_string(c.integer);
    case RawKind::Float: std::snprintf(number, sizeof number, "Float %.17g", c.number); return number;
    case RawKind::Date: std::snprintf(number, sizeof number, "Date %.17g", c.number); return number;
    case RawKind::Duration: std::snprintf(number, sizeof number, "Duration %.17g", c.number); return number;
    case RawKind::Boolean: return c.boolean ? "Boolean true" : "Boolean false";
    case RawKind::Text: return "Text " + std::string(c.text());
    case RawKind::Error: return "Error " + std::string(c.text());
    // Other kinds, such as the ISO date and duration kinds, are shown by their text.
    default: return "Other " + std::string(c.text());
  }
}

// Positions are absolute in the sheet; expect_cells subtracts the range origin when it looks cells
// up.
struct Cell {
  uint32_t row, col;  // of the sheet, 0-based
  std::string shown;
};

// The sheet holds exactly these cells, every other place of its range being empty.
void expect_cells(const RawSheet& s, const std::vector<Cell>& cells) {
  std::map<std::pair<uint32_t, uint32_t>, std::string> want;
  // The expected range is the bounding box of the listed cells. For the C5起 sheet, cells from
  // (4,2) to (6,4) give first_row 4, first_col 2, and 3 rows by 3 columns. A formatted blank at
  // F10 (row 9, column 5) counted as a value would stretch it to 6 rows and fail this check.
  uint32_t top = UINT32_MAX, left = UINT32_MAX, bottom = 0, right = 0;
  for (const Cell& c : cells) {
    want[{c.row, c.col}] = c.shown;
    top = std::min(top, c.row), left = std::min(left, c.col);
    bottom = std::max(bottom, c.row), right = std::max(right, c.col);
  }
  ASSERT_EQ(s.first_row, top);
  ASSERT_EQ(s.first_col, left);
  ASSERT_EQ(s.rows, bottom - top + 1);
  ASSERT_EQ(s.cols, right - left + 1);
  // Cells are stored row-major, rows times cols, with no gaps.
  ASSERT_EQ(s.cells.size(), size_t(s.rows) * s.cols);
  for (uint32_t r = 0; r < s.rows; ++r) {
    for (uint32_t c = 0; c < s.cols; ++c) {
      // Missing from the map means the place must read as Empty, so an extra value anywhere in the
      // range fails.
      auto it = want.find({top + r, left + c});
      EXPECT_EQ(show(s.at(r, c)), it == want.end() ? "Empty" : it->second)
          << "at row " << top + r << " col " << left + c;
    }
  }
}

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value. On
// failure it returns nullptr and each test then asserts on it.
std::unique_ptr<WorkbookReader> open(const std::string& name) {
  auto wb = open_xls(fixture(name));
  EXPECT_TRUE(wb) << name << ": " << (wb ? "" : wb.error().text);
  return wb ? std::move(*wb) : nullptr;
}

// A failed read yields an empty RawSheet, which expect_cells then rejects at its range check.
RawSheet sheet(WorkbookReader& wb, std::string_view name) {
  auto s = wb.read_sheet(name);
  EXPECT_TRUE(s) << name << ": " << (s ? "" : s.error().text);
  return s ? std::move(*s) : RawSheet{};
}

// The same source workbook saved by two producers, which write different records for it
// (gnumeric: RSTRING, RK, STRING split without option bytes; LibreOffice: MULRK, STRING
// split with them).
TEST(XlsReader, ReadsWhatEachProducerWrote) {
  for (const char* name : {"cells_lo.xls", "cells_gnumeric.xls"}) {
    SCOPED_TRACE(name);
    // This flag selects the single expectation where the two files differ, the cell at row 6 of
    // the date sheet.
    const bool gnumeric = std::string(name).find("gnumeric") != std::string::npos;
    auto wb = open(name);
    ASSERT_TRUE(wb);
    EXPECT_EQ(wb->sheet_names(), (std::vector<std::string>{"文本", "数字", "日期", "公式"}));

    // Leading and trailing spaces survive in raw cells ("  科目  "); trimming is left to the later
    // conversion to page text. The long cells hold 10,000 and 9,000 characters.
    expect_cells(sheet(*wb, "文本"), {
                                         {0, 0, "Text 科目"},
                                         {0, 1, "Text 科目"},
                                         {1, 0, "Text   科目  "},
                                         {2, 0, "Text " + repeat("0123456789", 1000)},
                                         {3, 0, "Text " + repeat("借方贷方余额", 1500)},
                                         {4, 0, "Text 粗体normal"},
                                         {5, 0, "Text 票据🧾"},
                                         {6, 0, "Text Ünïcödé café"},
                                     });
    // Whole numbers come out as Integer even past 32 bits (2147483648) and at 16 digits
    // (1000000000000001). Numbers with a fraction stay Float.
    expect_cells(sheet(*wb, "数字"), {
                                         {0, 0, "Integer 1"},
                                         {0, 1, "Integer 2"},
                                         {0, 2, "Integer 3"},
                                         {1, 0, "Float 0.5"},
                                         {2, 0, "Float 123.45"},
                                         {3, 0, "Integer 1000000000000001"},
                                         {4, 0, "Integer -7"},
                                         {5, 0, "Float 3.14159265358979"},
                                         {6, 0, "Integer 2147483648"},
                                         {7, 0, "Float 1e+20"},
                                         {8, 0, "Float -1234567.8899999999"},
                                     });
    // The kind comes from the cell's number format: a time of day alone is still a Date, an
    // elapsed format is a Duration, and a plain format leaves Float.
    expect_cells(sheet(*wb, "日期"), {
                                         {0, 0, "Date 45000"},
                                         {1, 0, "Date 45000"},  // yyyy"年"m"月"d"日"
                                         {2, 0, "Date 45000.75"},
                                         {3, 0, "Date 0.5"},  // a time of day alone
                                         {4, 0, "Duration 1.5"},
                                         {5, 0, "Float 2.5"},
                                         // gnumeric drops the East Asian built-in format
                                         {6, 0, gnumeric ? "Integer 43831" : "Date 43831"},
                                     });
    // Formula cells yield their cached results of every kind, including an empty string and a
    // date-formatted number.
    expect_cells(sheet(*wb, "公式"), {
                                         {0, 0, "Integer 21"},
                                         {0, 1, "Integer 42"},
                                         {1, 1, "Text 借方"},
                                         {2, 1, "Boolean true"},
                                         {3, 1, "Error #DIV/0!"},
                                         {4, 1, "Text "},
                                         {5, 1, "Float 5.25"},
                                         {6, 1, "Date 43831"},
                                         {7, 1, "Text " + repeat("长", 5000)},
                                     });
  }
}

TEST(XlsReader, TellsBooleansFromErrors) {
  // gnumeric writes constants (BOOLERR), LibreOffice formulas with cached results.
  for (const char* name : {"flags_lo.xls", "flags_gnumeric.xls"}) {
    SCOPED_TRACE(name);
    auto wb = open(name);
    ASSERT_TRUE(wb);
    expect_cells(sheet(*wb, "逻辑"), {
                                         {0, 0, "Boolean true"},
                                         {1, 0, "Boolean false"},
                                         {0, 1, "Error #DIV/0!"},
                                         {1, 1, "Error #N/A"},
                                         {2, 1, "Error #NAME?"},
                                         {3, 1, "Error #NULL!"},
                                         {4, 1, "Error #NUM!"},
                                         {5, 1, "Error #REF!"},
                                         {6, 1, "Error #VALUE!"},
                                     });
  }
}

// The date cell reads 45000 in both files, the same serial a 1900-system workbook gives. Only
// date-formatted cells are shifted; the plain 5 is unchanged.
TEST(XlsReader, MovesThe1904DateSystemTo1900Serials) {
  for (const char* name : {"date1904_lo.xls", "date1904_gnumeric.xls"}) {
    SCOPED_TRACE(name);
    auto wb = open(name);
    ASSERT_TRUE(wb);
    expect_cells(sheet(*wb, "Sheet1"), {{0, 0, "Date 45000"}, {1, 0, "Integer 5"}});
  }
}

TEST(XlsReader, UsedRangeSheetOrderAndHiddenSheets) {
  auto wb = open("layout_lo.xls");
  ASSERT_TRUE(wb);
  // The hidden sheet is still named, first, and readable like any other.
  EXPECT_EQ(wb->sheet_names(), (std::vector<std::string>{"隐藏", "C5起", "空"}));
  expect_cells(sheet(*wb, "隐藏"), {{0, 0, "Text secret"}});
  // Formatted blanks (BLANK, MULBLANK) at F10 and G5:J5 hold no value.
  expect_cells(sheet(*wb, "C5起"), {
                                       {4, 2, "Text 科目"},
                                       {4, 3, "Text 金额"},
                                       {5, 2, "Text 1001"},
                                       {5, 3, "Integer 100"},
                                       {6, 4, "Integer 7"},
                                   });
  // A sheet with no values has a zero range and no cell storage rather than a single empty cell.
  RawSheet empty = sheet(*wb, "空");
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 0u);
  EXPECT_TRUE(empty.cells.empty());
  // An unknown sheet is an error here, and the message names the sheet that was asked for.
  auto missing = wb->read_sheet("Sheet1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Failed to open .xls file: no sheet named Sheet1");
}

// Written record by record: strings cut at record ends in every way the format allows,
// surrogates, number formats by index, blank runs, an embedded chart.
TEST(XlsReader, HandlesRecordLevelEdgeCases) {
  auto wb = open("handmade.xls");
  ASSERT_TRUE(wb);
  // The chart and wide-name sheets check that sheet kinds and names other than a plain worksheet
  // are still listed in order.
  EXPECT_EQ(wb->sheet_names(), (std::vector<std::string>{"Sheet1", "图表", "宽名"}));
  expect_cells(sheet(*wb, "Sheet1"), {
                                         {0, 0, "Text abc"},
                                         {1, 0, "Text xxxxxx中文"},  // compressed, then UTF-16
                                         {2, 0, "Text a😀"},          // pair cut between halves
                                         {3, 0, "Text def"},         // runs and phonetic data skipped
                                         {4, 0, "Text a\uFFFDb\uFFFD"},
                                         {5, 0, "Text "},
                                         {6, 0, "Text 标签ab"},
                                         {6, 1, "Text  plain "},
                                         {7, 0, "Float 123.45"},  // RK, hundredths of an integer
                                         {7, 1, "Integer 100"},
                                         {7, 2, "Float 0.5"},
                                         {7, 3, "Integer -5"},
                                         {8, 1, "Integer 1"},  // MULRK, one of its cells a date
                                         {8, 2, "Date 45000"},
                                         {8, 3, "Integer 3"},
                                         {9, 0, "Date 45000.75"},  // custom format code
                                         {9, 1, "Duration 1.25"},
                                         {9, 2, "Date 43831"},  // East Asian built-in id
                                         {9, 3, "Integer 7"},   // format index past the list
                                         {10, 0, "Text computed"},
                                         {10, 1, "Text "},  // its STRING record missing
                                         {10, 2, "Boolean false"},
                                         {10, 3, "Error #REF!"},
                                         {11, 0, "Error #N/A"},
                                         {11, 1, "Boolean true"},
                                     });
  // The sheet holding only an embedded chart yields no cells at all.
  RawSheet chart = sheet(*wb, "图表");
  EXPECT_TRUE(chart.cells.empty());
  expect_cells(sheet(*wb, "宽名"), {{2, 3, "Float -0.25"}});
}

// The reader is destroyed at the end of the block, so the reads after it require both kinds of
// text to stay readable through the RawSheet alone.
TEST(XlsReader, TextsOutliveTheWorkbook) {
  RawSheet s;
  {
    auto wb = open("handmade.xls");
    ASSERT_TRUE(wb);
    s = sheet(*wb, "Sheet1");
  }
  EXPECT_EQ(show(s.at(1, 0)), "Text xxxxxx中文");  // a shared string
  EXPECT_EQ(show(s.at(6, 0)), "Text 标签ab");      // a sheet's own
}

// Each file fails at open with the shared prefix and a reason naming the fault. A looping stream
// chain is reported, not followed.
TEST(XlsReader, UnreadableFilesAreErrors) {
  const std::string missing = fixture("no-such-file.xls");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fixture("truncated.xls"), "truncated file"},
      {fixture("fat_loop.xls"), "stream chain loops"},
      {fixture("biff5.xls"), "unsupported BIFF version"},
      {fixture("encrypted.xls"), "the workbook is encrypted"},
      {fixture("make_fixtures.py"), "not an .xls workbook"},
      {missing, "cannot open the file: No such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    auto wb = open_xls(path);
    ASSERT_FALSE(wb);
    EXPECT_EQ(wb.error().text, "Failed to open .xls file: " + reason);
  }
}

// Damage found only when a sheet is read is an error too, never a cell made up or left out.
TEST(XlsReader, DamagedSheetsAreErrors) {
  // These files open; the damage shows only when the sheet itself is read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad_string_index.xls", "shared string index out of range"},
      {"sheet_cut_short.xls", "truncated sheet"},  // its last cell and EOF record cut off
      {"too_wide.xls", "sheet too large"},         // cells at A1 and at row 65536, column 60001
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    auto wb = open(name);
    ASSERT_TRUE(wb);
    auto s = wb->read_sheet("Sheet1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "Failed to open .xls file: " + reason);
  }
}

TEST(XlsReader, OlderBiffWithoutCompoundFileIsUnsupported) {
  // A BIFF4 file is a bare record stream starting with its BOF record.
  std::vector<uint8_t> biff4 = {0x09, 0x04, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
  auto wb = open_xls_bytes(biff4);
  ASSERT_FALSE(wb);
  EXPECT_EQ(wb.error().text, "Failed to open .xls file: unsupported BIFF version");
  // Empty input is refused as no workbook at all, not as a short or damaged file.
  EXPECT_EQ(open_xls_bytes({}).error().text, "Failed to open .xls file: not an .xls workbook");
}

}  // namespace
}  // namespace varnetta::engine::workbook

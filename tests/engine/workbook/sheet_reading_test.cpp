/*
 * Tests the step from a reader's raw cells to the rows the page gets. It covers serial-date
 * conversion, the per-kind mapping of RawCell to SheetCell for both readers, and convert_sheet's
 * chunked parallel conversion and its ownership of the cells. It also runs read_excel_sheet end to
 * end on real paths. The helpers build one-kind RawCells and render a single cell through
 * sheet_rows_to_json, so expectations are written as the JSON the page would see.
 */
#include "engine/workbook/sheet_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/workbook/serial_date.h"
#include "engine/workbook/sheet_rows_json.h"
#include "engine/workbook/xlsx_xml.h"
#include "engine/workbook/zip_builder.h"

namespace varnetta::engine::workbook {
namespace {

const std::string FIXTURES = std::string(VARNETTA_FIXTURES) + "/xlsx/";

TEST(SerialDate, Examples) {
  struct Case {
    double serial;
    std::string date;
  };
  // Serials count days from 1899-12-30 (0 gives that day, 1 the next). 45000.75 keeps only its
  // day. 60 and 61 land on 28 February and 1 March 1900. NaN gives 1900-01-01. 2958465 is the last
  // serial with a four-digit year.
  for (auto [serial, date] :
       {Case{45000, "2023-03-15"}, Case{45000.75, "2023-03-15"}, Case{43831, "2020-01-01"}, Case{1, "1899-12-31"},
        Case{0.5, "1899-12-31"}, Case{0, "1899-12-30"}, Case{60, "1900-02-28"}, Case{61, "1900-03-01"},
        Case{-0.5, "1899-12-30"}, Case{std::nan(""), "1900-01-01"}, Case{2958465, "9999-12-31"}}) {
    EXPECT_EQ(excel_serial_to_date(serial).value_or("none"), date) << serial;
  }
  // No four-digit year: the caller keeps the number instead.
  for (double serial : {2958466.0, 1e300, -1e300, -700000.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(excel_serial_to_date(serial)) << serial;
  }
}

// Text wins when given: a non-empty text is stored and the number argument is ignored. An empty
// text leaves set_text uncalled.
RawCell raw(RawKind kind, double number = 0, std::string_view text = {}) {
  RawCell c;
  c.kind = kind;
  if (text.empty()) c.number = number;
  else c.set_text(text);
  return c;
}

RawCell raw_integer(int64_t v) {
  RawCell c;
  c.kind = RawKind::Integer;
  c.integer = v;
  return c;
}

RawCell raw_bool(bool v) {
  RawCell c;
  c.kind = RawKind::Boolean;
  c.boolean = v;
  return c;
}

// Wraps the cell as a one-column, one-row sheet, so its JSON is always "[[value]]".
std::string as_json(const SheetCell& cell) {
  std::vector<SheetCell> cells{cell};
  return sheet_rows_to_json(SheetRows(1, cells, {})).value();
}

// Each reader cell kind becomes the value the mapping pages expect.
TEST(CellToText, EveryKind) {
  struct Case {
    RawCell cell;
    std::string json;
  };
  // Text is stripped at both ends of Unicode White_Space, including U+3000, U+00A0, U+2028 and
  // U+205F, and all-space text becomes "". Dates past 9999-12-31 and all durations are written as
  // plain decimal text, never in exponent form, and errors get the "Error: " prefix.
  const Case cases[] = {
      {raw(RawKind::Empty), "[[null]]"},
      {raw_integer(-42), "[[-42]]"},
      {raw(RawKind::Float, 0.1), "[[0.1]]"},
      {raw(RawKind::Float, 2.0), "[[2]]"},
      {raw(RawKind::Text, 0, " 科目 "), R"([["科目"]])"},
      {raw(RawKind::Text, 0, "\u3000\u00a0\t科 目\u2028\u205f\r\n"), R"([["科 目"]])"},
      {raw(RawKind::Text, 0, "   "), R"([[""]])"},
      {raw(RawKind::Text, 0, "\u200b零宽\u200b"), "[[\"\u200b零宽\u200b\"]]"},  // not White_Space
      {raw_bool(true), "[[true]]"},
      {raw_bool(false), "[[false]]"},
      {raw(RawKind::Date, 45000), R"([["2023-03-15"]])"},
      {raw(RawKind::Date, 45000.75), R"([["2023-03-15"]])"},
      {raw(RawKind::Date, 1e7), R"([["10000000"]])"},  // past 9999-12-31: the number, as text
      {raw(RawKind::Duration, 1.5), R"([["1.5"]])"},
      {raw(RawKind::Duration, 2.0), R"([["2"]])"},
      {raw(RawKind::Duration, 1e21), R"([["1000000000000000000000"]])"},
      {raw(RawKind::Duration, 1e-7), R"([["0.0000001"]])"},
      {raw(RawKind::DateIso, 0, " 2023-03-15T10:00:00 "), R"([["2023-03-15T10:00:00"]])"},
      {raw(RawKind::DurationIso, 0, "PT1H "), R"([["PT1H"]])"},
      {raw(RawKind::Error, 0, "#N/A"), R"([["Error: #N/A"]])"},
      {raw(RawKind::Error, 0, "#DATA!"), R"([["Error: #DATA!"]])"},
  };
  // Each case runs through both the xlsx and the xls mapping, each with its own fresh TextArena,
  // so the two readers must agree on every kind.
  for (const Case& c : cases) {
    TextArena texts;
    auto cell = xlsx_cell_to_text(c.cell, texts);
    ASSERT_TRUE(cell);
    EXPECT_EQ(as_json(*cell), c.json);
    TextArena more;
    EXPECT_EQ(as_json(*xls_cell_to_text(c.cell, more)), c.json);
  }
}

// Cell i holds the integer i in row-major order, so any reordered, lost or repeated row shows as a
// break in the running count.
RawSheet numbered_sheet(uint32_t rows, uint32_t cols) {
  RawSheet sheet;
  sheet.rows = rows;
  sheet.cols = cols;
  sheet.cells.resize(size_t(rows) * cols);
  for (size_t i = 0; i < sheet.cells.size(); ++i) sheet.cells[i] = raw_integer(int64_t(i));
  return sheet;
}

// Chunks are converted in parallel and come back in the sheet's order, each row once.
TEST(ConvertSheet, ChunksReassembleInOrder) {
  // Row counts just below, at and just above 10,000, plus 25,000, put rows on every side of a
  // chunk edge.
  for (uint32_t rows : {1u, 9999u, 10000u, 10001u, 25000u}) {
    auto converted = convert_sheet(numbered_sheet(rows, 3));
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->row_count(), rows);
    ASSERT_EQ(converted->column_count(), 3u);
    size_t expected = 0;
    bool ordered = true;
    for (size_t r = 0; r < rows; ++r) {
      for (const SheetCell& cell : converted->row(r)) ordered &= cell.integer == int64_t(expected++);
    }
    EXPECT_TRUE(ordered) << rows;
  }
  // A default RawSheet has no rows and converts to an empty result, not an error.
  EXPECT_TRUE(convert_sheet(RawSheet{})->empty());
}

// The converted rows live in the reader's own cell array: a range laid out large enough to
// come from fresh pages starts empty, texts survive, and copies and moves keep the cells
// alive and leave nothing dangling behind.
TEST(ConvertSheet, ConvertedRowsOwnTheirCells) {
  // 30,000 by 5 gives 150,000 cells. Index 7 is row 1, column 2 (7 = 1*5+2), and index 149,999 is
  // the last cell, so exactly 149,998 cells must come out Null.
  RawSheet sheet;
  sheet.rows = 30000;
  sheet.cols = 5;
  sheet.cells.resize(size_t(sheet.rows) * sheet.cols);  // several MiB
  sheet.cells[7] = raw(RawKind::Text, 0, " 摘要 ");
  sheet.cells[size_t(29999) * 5 + 4] = raw_integer(-3);
  auto converted = convert_sheet(std::move(sheet));
  ASSERT_TRUE(converted);
  size_t nulls = 0;
  for (size_t r = 0; r < converted->row_count(); ++r) {
    for (const SheetCell& cell : converted->row(r)) nulls += cell.type == CellType::Null;
  }
  EXPECT_EQ(nulls, size_t(30000) * 5 - 2);

  // The copy is taken before the move. The moved-from rows must then be empty, and assigning fresh
  // rows to them must leave both the copy and the moved rows intact.
  SheetRows copy = *converted;
  SheetRows moved = std::move(*converted);
  EXPECT_TRUE(converted->empty());
  EXPECT_EQ(converted->row_count(), 0u);
  *converted = SheetRows();
  for (const SheetRows* rows : {&copy, &moved}) {
    // The text comes back trimmed, so the converted cell holds its own trimmed copy.
    EXPECT_EQ(rows->at(1, 2).text(), "摘要");
    EXPECT_EQ(rows->at(29999, 4).integer, -3);
  }
}

// Chunk 1 (raw cells 4 to 7, starting at 4) is handed in before chunk 0 (cells 0 to 3). Each is
// stored under its index, not in arrival order, and each chunk is two rows of width 2.
TEST(ConvertSheet, CollectorKeepsChunksByIndex) {
  ChunkCollector collector;
  RawSheet sheet = numbered_sheet(4, 2);
  std::span<const RawCell> cells(sheet.cells);
  ASSERT_TRUE(collect_xlsx_rows(collector, 1, cells.subspan(4), 2));
  ASSERT_TRUE(collect_xls_rows(collector, 0, cells.subspan(0, 4), 2));
  ASSERT_EQ(collector.chunks.size(), 2u);
  EXPECT_EQ(collector.chunks.at(0).cells[0].integer, 0);
  EXPECT_EQ(collector.chunks.at(1).cells[0].integer, 4);
}

// A number without a JSON form ends the read with the cell's place in the sheet.
TEST(ConvertSheet, NonFiniteNumbersFailTheRead) {
  for (RawKind kind : {RawKind::Float, RawKind::Date, RawKind::Duration}) {
    RawSheet sheet = numbered_sheet(25000, 2);
    sheet.first_row = 4;
    sheet.first_col = 2;
    // Index 40,003 = 20001*2+1 is raw row 20,001, column 1. Adding first_row 4 and first_col 2
    // gives sheet row 20,005 and column 3 (0-based), which is D20006. At 25,000 rows the bad cell
    // falls in a late chunk, not the first.
    sheet.cells[size_t(20001) * 2 + 1] = raw(kind, std::numeric_limits<double>::quiet_NaN());
    auto converted = convert_sheet(std::move(sheet));
    ASSERT_FALSE(converted);
    EXPECT_TRUE(converted.error().text.starts_with("Failed to read the sheet: cell D20006 holds a "))
        << converted.error().text;
  }
}

// Each case reads successfully with no rows rather than an error. The cases are the listed sheet
// names, including one that is absent and one with a trailing space (no trimming), a copy with an
// upper-case extension, a file with neither workbook extension, and a bare path "x".
TEST(ReadExcelSheet, PathsAndSheetsThatGiveNoRows) {
  const std::string book = FIXTURES + "offset_c5.xlsx";
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "varnetta_read_test";
  std::filesystem::create_directories(dir);
  const std::string upper = (dir / "Book.XLSX").string();
  // overwrite_existing lets a rerun reuse the fixed temp folder without failing on the earlier
  // copy.
  std::filesystem::copy_file(book, upper, std::filesystem::copy_options::overwrite_existing);
  struct Case {
    std::string path, sheet;
  };
  for (const Case& c : {Case{book, "空表"}, Case{book, "没有这张表"}, Case{book, "偏移 "}, Case{upper, "偏移"},
                        Case{FIXTURES + "make_fixtures.py", "偏移"}, Case{"x", "偏移"}}) {
    auto rows = read_excel_sheet(c.path, c.sheet);
    ASSERT_TRUE(rows) << c.path << " " << rows.error().text;
    EXPECT_TRUE(rows->empty()) << c.path << " / " << c.sheet;
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadExcelSheet, WorkbooksThatCannotBeOpenedAreReported) {
  struct Case {
    std::string path, error;
  };
  // Only a prefix is compared, since the rest can carry system error text. For the missing .xls
  // only the reader prefix is pinned.
  for (const Case& c :
       {Case{FIXTURES + "damaged.xlsx", "Failed to open .xlsx file: not a zip package (no central directory)"},
        Case{FIXTURES + "missing.xlsx", "Failed to open .xlsx file: cannot open the file: No such file or directory"},
        Case{FIXTURES + "missing.xls", "Failed to open .xls file: "}}) {
    auto rows = read_excel_sheet(c.path, "Sheet1");
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().text.starts_with(c.error)) << rows.error().text;
  }
}

// A real package of 25,000 rows: three chunks, in order, read end to end.
TEST(ReadExcelSheet, LargeSheetEndToEnd) {
  std::string data;
  // Each row puts an integer in column B and an inline text padded with spaces in column C. The
  // used range therefore starts at B: column 0 is the number, column 1 the trimmed text.
  for (int r = 1; r <= 25000; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r) +
            "</v></c><c r=\"C" + std::to_string(r) + "\" t=\"inlineStr\"><is><t> 行" + std::to_string(r) +
            " </t></is></c></row>";
  }
  const std::string path = (std::filesystem::temp_directory_path() / "varnetta_large_test.xlsx").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << testing::make_zip(testing::workbook_parts(data));
  }
  auto rows = read_excel_sheet(path, "S");
  // The file is removed before any assertion, so a failed read does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->row_count(), 25000u);
  ASSERT_EQ(rows->column_count(), 2u);
  bool ordered = true;
  for (size_t r = 0; r < 25000; ++r) {
    ordered &= rows->at(r, 0).type == CellType::Integer && rows->at(r, 0).integer == int64_t(r + 1) &&
               rows->at(r, 1).text() == "行" + std::to_string(r + 1);
  }
  EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace varnetta::engine::workbook

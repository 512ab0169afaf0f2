#include "engine/workbook/xlsx_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/workbook/sheet_reading.h"
#include "engine/workbook/sheet_rows_json.h"
#include "engine/workbook/zip_archive.h"
#include "engine/workbook/zip_builder.h"

namespace varnetta::engine::workbook {
namespace {

using testing::make_zip;
using testing::workbook_parts;
using testing::ZipEntry;

const std::string FIXTURES = std::string(VARNETTA_FIXTURES) + "/xlsx/";

std::string read_json(const std::string& file, const std::string& sheet) {
  auto rows = read_excel_sheet(FIXTURES + file, sheet);
  if (!rows) return "ERROR " + rows.error().text;
  return sheet_rows_to_json(*rows).value();
}

// The same sheet written by three producers reads to the same rows, every cell kind.
TEST(XlsxReader, FixturesReadToTheirRows) {
  const std::string kinds = R"([["科目","金额","日期","是否","备注"],)"
                            R"(["1001",42,"2023-03-15",true,"全角空格"],)"
                            R"(["",1.5,"2020-01-01",false,null],)"
                            R"(["Error",-7,"2023-03-15","Error: #N/A","line1\nline2"],)"
                            R"(["时间",0.1,"1899-12-31","1.5","Error: #REF!"]])";
  struct Case {
    std::string file, sheet, json;
  };
  const Case cases[] = {
      {"kinds_openpyxl.xlsx", "数据", kinds},
      {"kinds_libreoffice.xlsx", "数据", kinds},
      {"kinds_gnumeric.xlsx", "数据", kinds},
      // Formula results of every kind, rich text joined, dates by custom and built-in format.
      {"formulas_xlsxwriter.xlsx", "公式",
       R"([[2,"ab",true,"Error: #DIV/0!"],["富文本 tail","2023-03-15","2020-01-01",false],)"
       R"(["",1e+20,-0.25,"Error: #N/A"]])"},
      {"formulas_xlsxwriter.xlsx", "隐藏", R"([["hidden value"]])"},
      // Serials of the 1904 system come out as the same calendar dates.
      {"date1904.xlsx", "1904", R"([["2023-03-15","1904-01-02"]])"},
      // The used range starts at C5; a formatted empty cell does not widen it.
      {"offset_c5.xlsx", "偏移", R"([["左上",null,1],[null,null,null],[null,"右下",null]])"},
      {"offset_c5.xlsx", "空表", "[]"},
      // Phonetic runs left out, inline rich text, escapes, unnumbered rows and cells, a
      // missing row inside the range, ISO date text, big integers, East Asian date ids 31
      // and 57, elapsed-time id 46, a comment and CDATA among the cells.
      {"handmade.xlsx", "ルビ&Co",
       R"([["東京 都","a<b>&中文\rx","",null],["内联","2023-03-15","2020-01-01","2.25"],)"
       R"([null,null,null,null],[null,"2023-03-15T00:00:00",12345678901234567,1e+20],)"
       R"(["<cdata>",null,"Error: #NUM!",null]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_json(c.file, c.sheet), c.json) << c.file << " / " << c.sheet;
}

TEST(XlsxReader, SheetNamesInStoredOrderWhateverTheirVisibility) {
  struct Case {
    std::string file;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"formulas_xlsxwriter.xlsx", {"隐藏", "公式"}}, Case{"offset_c5.xlsx", {"偏移", "空表"}},
                        Case{"no_sheets.xlsx", {}}}) {
    auto reader = open_xlsx(FIXTURES + c.file);
    ASSERT_TRUE(reader) << reader.error().text;
    EXPECT_EQ((*reader)->sheet_names(), c.names) << c.file;
  }
}

std::string open_error(const std::string& bytes) {
  auto reader = open_xlsx_memory(bytes);
  return reader ? "opened" : reader.error().text;
}

std::string sheet_error(const std::vector<ZipEntry>& parts, XlsxLimits limits = {}) {
  auto reader = open_xlsx_memory(make_zip(parts), limits);
  if (!reader) return "open: " + reader.error().text;
  auto sheet = (*reader)->read_sheet("S");
  return sheet ? "read" : sheet.error().text;
}

// Damaged and hostile packages end in an error that says why, never a crash or a
// gigabyte allocation.
TEST(XlsxReader, BadPackagesFailWithAReason) {
  const std::string prefix = "Failed to open .xlsx file: ";
  auto good = workbook_parts(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
  ASSERT_EQ(sheet_error(good), "read");

  struct Case {
    std::string name, bytes, expected;
  };
  std::string truncated = make_zip(good);
  truncated.resize(truncated.size() - 30);
  auto claims_too_much = good;
  claims_too_much[2].stated_size = 0xF0000000u;
  auto claims_impossible = good;
  claims_impossible[2].stated_size = 50'000'000;
  auto inflates_more = good;
  inflates_more[2].stated_size = 10;
  auto bad_crc = good;
  bad_crc[2].crc = 1234;
  // Rows enough that the sheet part spans several deflate reads.
  std::string many_rows;
  for (int r = 1; r <= 3000; ++r) {
    many_rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
                 std::to_string(r * 7919 % 100003) + "</v></c></row>";
  }
  auto cut_deflate = workbook_parts(many_rows);
  cut_deflate[2].packed_bytes = 2000;
  auto bad_deflate = good;
  bad_deflate[2].garbled = true;
  auto no_sheet_part = good;
  no_sheet_part.erase(no_sheet_part.begin() + 2);
  auto doctype = good;
  doctype[0].content =
      R"(<!DOCTYPE workbook [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><workbook>&b;</workbook>)";
  // The end record (22 bytes, last): its entry counts at 8 and 10, the directory's size at
  // 12 and offset at 16; in the zip64 form the locator before it, its offset at 8.
  const std::string classic = make_zip(good), zip64 = testing::to_zip64(classic);
  const auto patched = [](std::string zip, size_t from_end, std::string bytes) {
    zip.replace(zip.size() - from_end, bytes.size(), bytes);
    return zip;
  };
  const Case cases[] = {
      {"empty file", "", prefix + "not a zip package (file too short)"},
      {"text file", std::string(100, 'x'), prefix + "not a zip package (no central directory)"},
      {"compound file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'),
       prefix + "not a zip package but a compound file (an .xls workbook, or an encrypted one)"},
      {"cut short", truncated, prefix + "not a zip package (no central directory)"},
      {"no workbook part", make_zip({{"a.txt", "x"}}), prefix + "missing part xl/workbook.xml"},
      {"entity definitions", make_zip(doctype),
       prefix + "xl/workbook.xml is damaged: document type declarations are not allowed"},
      {"more entries than the directory holds", patched(classic, 22 - 10, "\xFF\x7F"),
       prefix + "damaged central directory (entry count)"},
      {"directory beyond the file", patched(classic, 22 - 16, std::string("\0\0\0\x7F", 4)),
       prefix + "damaged central directory"},
      {"directory not where stated", patched(classic, 22 - 16, std::string(4, '\0')),
       prefix + "damaged central directory"},
      {"zip64 counts without a locator", patched(classic, 22 - 10, "\xFF\xFF"), prefix + "damaged zip64 directory"},
      {"zip64 locator pointing elsewhere", patched(zip64, 22 + 20 - 15, "\x01"), prefix + "damaged zip64 directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes), c.expected) << c.name;

  const Case sheet_cases[] = {
      {"part over 2 GiB", "", prefix + "part xl/s.xml is too large (4026531840 bytes)"},
      {"ratio beyond deflate", "", prefix + "part xl/s.xml states an impossible size"},
      {"inflates beyond", "", prefix + "part xl/s.xml inflates beyond its stated size"},
      {"checksum", "", prefix + "part xl/s.xml is damaged (checksum)"},
      {"deflate data cut short", "", prefix + "part xl/s.xml is damaged (truncated deflate data)"},
      {"invalid deflate block", "", prefix + "part xl/s.xml is damaged (bad deflate data)"},
      {"missing part", "", prefix + "missing part xl/s.xml"},
  };
  const std::vector<ZipEntry>* variants[] = {&claims_too_much, &claims_impossible, &inflates_more, &bad_crc,
                                             &cut_deflate,     &bad_deflate,       &no_sheet_part};
  for (size_t i = 0; i < std::size(sheet_cases); ++i) {
    EXPECT_EQ(sheet_error(*variants[i]), sheet_cases[i].expected) << sheet_cases[i].name;
  }
}

// Sizes and offsets that live in the zip64 records read as their classic forms do.
TEST(XlsxReader, Zip64PackagesReadLikeClassicOnes) {
  const auto parts =
      workbook_parts(R"(<row r="1"><c r="A1"><v>7</v></c><c r="B1" t="inlineStr"><is><t>x</t></is></c></row>)");
  const std::string json = R"([[7,"x"]])";
  for (const std::string& bytes : {make_zip(parts), testing::to_zip64(make_zip(parts))}) {
    auto reader = open_xlsx_memory(bytes);
    ASSERT_TRUE(reader) << reader.error().text;
    auto raw = (*reader)->read_sheet("S");
    ASSERT_TRUE(raw) << raw.error().text;
    auto rows = convert_sheet(std::move(*raw));
    ASSERT_TRUE(rows);
    EXPECT_EQ(sheet_rows_to_json(*rows).value(), json);
  }
}

TEST(XlsxReader, DamagedSheetDataFailsWithAReason) {
  const std::string prefix = "Failed to open .xlsx file: xl/s.xml is damaged: ";
  struct Case {
    std::string data, expected;
  };
  const Case cases[] = {
      {R"(<row r="1"><c r="A1" t="s"><v>3</v></c></row>)", prefix + "shared string index out of range"},
      {R"(<row r="1"><c r="A1"><v>1</v>)", prefix + "unterminated cell"},
      {R"(<row r="1048577"><c><v>1</v></c></row>)", prefix + "row number out of range"},
      {R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)", prefix + "column out of range"},
      {R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)",
       prefix + "the used range is too large (1048576 rows by 16384 columns)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sheet_error(workbook_parts(c.data)), c.expected) << c.data;
  // The range limit is the reader's own setting.
  EXPECT_EQ(sheet_error(workbook_parts(R"(<row><c r="A1"><v>1</v></c><c r="E1"><v>1</v></c></row>)"), XlsxLimits{4}),
            prefix + "the used range is too large (1 rows by 5 columns)");
}

// A chart sheet, a worksheet without cells and one whose cells hold no value read as an
// empty range, not as an error: the listing may offer such a sheet as a workbook's first.
TEST(XlsxReader, SheetsWithoutValuesReadEmpty) {
  for (const std::string part :
       {"<chartsheet><sheetPr/><drawing r:id=\"rId1\"/></chartsheet>",
        "<worksheet><dimension ref=\"A1:D9\"/><sheetData/></worksheet>",
        "<worksheet><sheetData><row r=\"2\"><c r=\"B2\" s=\"0\"/></row></sheetData></worksheet>"}) {
    auto parts = workbook_parts("");
    parts[2].content = part;
    auto reader = open_xlsx_memory(make_zip(parts));
    ASSERT_TRUE(reader);
    auto raw = (*reader)->read_sheet("S");
    ASSERT_TRUE(raw) << part << ": " << raw.error().text;
    EXPECT_EQ(raw->rows * raw->cols, 0u) << part;
    EXPECT_TRUE(raw->cells.empty()) << part;
  }
}

// Cells are typed by their stored text and the number format of their style.
TEST(XlsxReader, CellKindsByTypeAndFormat) {
  const std::string styles =
      R"(<numFmts><numFmt numFmtId="164" formatCode="yyyy&quot;年&quot;m&quot;月&quot;"/>)"
      R"(<numFmt numFmtId="165" formatCode="[h]:mm"/><numFmt numFmtId="166" formatCode="0.00&quot;天&quot;"/></numFmts>)"
      R"(<cellStyleXfs><xf numFmtId="14"/></cellStyleXfs>)"
      R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/><xf numFmtId="22"/></cellXfs>)";
  const std::string data =
      R"(<row r="1"><c><v>7</v></c><c><v>-9223372036854775808</v></c><c><v>9223372036854775808</v></c>)"
      R"(<c><v>1.0</v></c><c><v>1E3</v></c><c><v>abc</v></c></row>)"
      R"(<row r="2"><c s="1"><v>45000</v></c><c s="2"><v>1.5</v></c><c s="3"><v>2</v></c><c s="4"><v>45000.75</v></c>)"
      R"(<c s="9"><v>3</v></c><c s="1"><v>99999999</v></c></row>)"
      R"(<row r="3"><c t="b"><v>1</v></c><c t="b"><v>0</v></c><c t="e"><v>#VALUE!</v></c><c t="e"><v>#SPILL!</v></c>)"
      R"(<c t="str"><v> x </v></c><c t="inlineStr"><is><t>_x005F_x0041_</t></is></c><c t="e"><v>#GETTING_DATA</v></c></row>)"
      R"(<row r="4"><c s="1"/><c><f>1+1</f></c><c t="str"><f>""</f><v></v></c></row>)";
  auto reader = open_xlsx_memory(make_zip(workbook_parts(data, "", styles)));
  ASSERT_TRUE(reader);
  auto raw = (*reader)->read_sheet("S");
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(raw->rows, 4u);
  EXPECT_EQ(raw->cols, 7u);
  EXPECT_EQ(raw->at(0, 0).kind, RawKind::Integer);
  EXPECT_EQ(raw->at(0, 1).integer, INT64_MIN);
  EXPECT_EQ(raw->at(0, 2).kind, RawKind::Float);  // beyond 64 bits
  EXPECT_EQ(raw->at(0, 3).kind, RawKind::Float);  // written with a fraction
  EXPECT_EQ(raw->at(1, 0).kind, RawKind::Date);
  EXPECT_EQ(raw->at(1, 1).kind, RawKind::Duration);
  EXPECT_EQ(raw->at(1, 2).kind, RawKind::Integer);  // "天" is quoted text, not a day token
  EXPECT_EQ(raw->at(1, 4).kind, RawKind::Integer);  // unknown style index: a plain number
  EXPECT_EQ(raw->at(3, 0).kind, RawKind::Empty);    // formatted, no value
  EXPECT_EQ(raw->at(3, 1).kind, RawKind::Empty);    // formula without a stored result
  EXPECT_EQ(raw->at(3, 2).kind, RawKind::Text);     // an empty text result is a value
  auto rows = convert_sheet(std::move(*raw));
  ASSERT_TRUE(rows);
  EXPECT_EQ(sheet_rows_to_json(*rows).value(),
            R"([[7,-9223372036854775808,9223372036854775808,1,1000,"abc",null],)"
            R"(["2023-03-15","1.5",2,"2023-03-15",3,"99999999",null],)"
            R"([true,false,"Error: #VALUE!","Error: #SPILL!","x","_x0041_","Error: #DATA!"],)"
            R"([null,null,"",null,null,null,null]])");
}

// Whether a text is valid UTF-8 and free of bytes JSON escapes is found once per shared
// string and once per inline text, and travels with every cell that shows it.
TEST(XlsxReader, TextsCarryWhatIsKnownOfTheirBytes) {
  auto reader = open_xlsx_memory(make_zip(workbook_parts(
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="inlineStr"><is><t>x&quot;</t></is></c>)"
      R"(<c r="D1" t="str"><v>余额</v></c></row>)",
      "<si><t>科目</t></si><si><t>a&#10;b</t></si>")));
  ASSERT_TRUE(reader) << reader.error().text;
  auto raw = (*reader)->read_sheet("S");
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(raw->at(0, 0).flags, text_flags::PLAIN);
  EXPECT_EQ(raw->at(0, 1).flags, text_flags::VALID_UTF8);
  EXPECT_EQ(raw->at(0, 2).flags, text_flags::VALID_UTF8);
  EXPECT_EQ(raw->at(0, 3).flags, text_flags::PLAIN);
}

}  // namespace
}  // namespace varnetta::engine::workbook

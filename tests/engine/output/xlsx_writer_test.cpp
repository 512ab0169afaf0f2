/*
 * Tests the pieces that produce a workbook file. These are XML escaping of cell text, and
 * compression in independent pieces that must join into one deflate stream with a combined CRC.
 * They also include OutputWorkbook, which copies template sheets under new names, derives cell
 * styles and turns paths in formulas into external links. It also streams many rows, saves from
 * several threads and refuses bad names or failed saves. Saved files are read back through
 * WrittenBook or read_zip_entries.
 */
#include "engine/output/xlsx_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <thread>

#include "engine/output/deflate_stream.h"
#include "engine/output/written_book.h"

namespace varnetta::engine::output {
namespace {

using testing::TempFolder;
using testing::WrittenBook;

TEST(XmlText, EscapesWhatXmlCannotCarryAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"科目 1001", "科目 1001"},
      {"a<b&c>d", "a&lt;b&amp;c&gt;d"},
      {"x\r\ny\tz", "x&#13;\ny\tz"},   // CR survives XML line-end folding
      {"_x0041_", "_x005F_x0041_"},    // would read back as "A"
      {"_x12_ and_x", "_x12_ and_x"},  // not the escape form: unchanged
      {std::string("a\x01"
                   "b",
                   3),
       "a_x0001_b"},                                             // control characters
      {"\xEF\xBF\xBE", "_xFFFE_"},                               // a non-character XML forbids
      {"ok\xFF", "ok\xEF\xBF\xBD"},                              // invalid UTF-8 byte
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // 4-byte character kept
  };
  // An underscore opening the _xHHHH_ form is escaped as _x005F_, so the text reads back
  // literally. Rejected UTF-8 gives one replacement sequence per byte: two for the overlong pair,
  // three for the surrogate. A valid four-byte character passes unchanged.
  for (const auto& c : cases) {
    std::string out;
    append_xml_text(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Inflates pieces joined as a zip entry joins them; empty when they do not form one stream
// that ends exactly where the raw bytes do.
std::string inflate_joined(const std::vector<std::string>& pieces, size_t raw_size) {
  std::string packed;
  for (const auto& p : pieces) packed += p;
  // The pieces carry no end of stream, so kDeflateEnd is appended as a zip entry would append it.
  packed += kDeflateEnd;
  // One byte of room beyond the expected size, so output longer than raw_size either stops the
  // inflate short of its end or makes the result differ.
  std::string back(raw_size + 1, '\0');
  z_stream z{};
  // Window bits of -15 select raw deflate, with no zlib header or trailer.
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = uInt(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = uInt(back.size());
  const int status = inflate(&z, Z_FINISH);
  // avail_in must be 0, because bytes left after the end of stream mean a piece was joined
  // wrongly.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  back.resize(z.total_out);
  inflateEnd(&z);
  return whole ? back : std::string();
}

TEST(DeflateStream, ChunksJoinIntoOneStreamWithTheRightChecksum) {
  DeflateStream stream(6, 4096);  // small chunks: many pieces compressed in parallel
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    std::string line =
        "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i * 7919 % 1000) + "</v></c></row>";
    stream.buffer() += line;
    all += line;
    // maybe_flush hands a full buffer off for compression; pieces() is read only after finish()
    // has flushed the last one.
    stream.maybe_flush();
  }
  stream.finish();
  ASSERT_GT(stream.pieces().size(), 10u);
  std::vector<std::string> packed;
  uint32_t crc = 0;
  uint64_t raw = 0;
  for (const auto& p : stream.pieces()) {
    packed.push_back(p.packed);
    // The first piece's CRC is taken as is, and each later one is folded in using that piece's raw
    // length.
    crc = raw == 0 ? p.crc : combine_crc(crc, p.crc, p.raw);
    raw += p.raw;
  }
  EXPECT_EQ(raw, all.size());
  EXPECT_EQ(crc, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(all.data()), uInt(all.size()))));
  EXPECT_EQ(inflate_joined(packed, all.size()), all);
}

// Each piece is a whole compressed stream made joinable: whatever blocks the compressor
// chose (stored for noise, fixed codes for tiny input, dynamic codes for text, several
// blocks for long input), its last block must lose its final mark and the piece must end
// on a byte boundary, or the pieces after it are lost or misread.
TEST(DeflatePiece, PiecesOfEveryBlockKindJoinAtEveryLevel) {
  // A shift-xor generator with a fixed seed gives the same incompressible bytes on every run.
  std::string noise(300000, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  std::string text;
  for (int i = 0; i < 60000; ++i)
    text += "<c r=\"B" + std::to_string(i) + "\" t=\"s\"><v>" + std::to_string(i % 977) + "</v></c>";
  // Empty input, one byte, a short tag, a long run of one byte, noise, repetitive XML, and noise
  // followed by text together cover the block kinds named above.
  const std::vector<std::string> inputs = {
      "", "a", "</sst>", std::string(70000, 'x'), noise, text, noise.substr(0, 5000) + text.substr(0, 200000)};
  for (int level : {0, 1, 6, 12}) {
    SCOPED_TRACE(level);
    std::vector<std::string> packed;
    std::string all;
    for (const auto& input : inputs) {
      DeflatePiece piece = deflate_piece(input, level);
      ASSERT_TRUE(piece.ok);
      EXPECT_EQ(piece.raw, input.size());
      EXPECT_EQ(piece.crc, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(input.data()), uInt(input.size()))));
      // Alone, and followed by every other kind.
      EXPECT_EQ(inflate_joined({piece.packed}, input.size()), input) << input.size();
      packed.push_back(std::move(piece.packed));
      all += input;
    }
    // All pieces of one level, joined in order, must inflate to the inputs concatenated.
    EXPECT_EQ(inflate_joined(packed, all.size()), all);
  }
}

// Every test starts from the DirectionColumn template and its own folder, which is removed
// afterwards.
class OutputWorkbookTest : public ::testing::Test {
 protected:
  std::shared_ptr<const TemplatePackage> pkg = testing::template_of(BalanceStyle::DirectionColumn);
  TempFolder dir;
};

TEST_F(OutputWorkbookTest, CopiesTemplateSheetsRenamedWithTheirOwnPartsAndFilters) {
  OutputWorkbook book(pkg);
  ASSERT_TRUE(book.append_sheet("科目余额表-1", "科目余额表-1"));
  // Two copies of the same model sheet under different names, each given one row. Column numbers
  // are 1-based: 2 is B, 13 is M and 16 is P.
  for (auto name : {"凭证表-1", "凭证表-2"}) {
    auto sheet = book.append_sheet("凭证表-1", name);
    ASSERT_TRUE(sheet);
    (*sheet)->begin_row(5);
    (*sheet)->set_text(2, "2024-01-01");
    (*sheet)->set_formula(13, "=IF(L5=\"\",\"\",1)");
    (*sheet)->set_number(16, 12.5);
    (*sheet)->end_row();
  }
  EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"科目余额表-1", "凭证表-1", "凭证表-2"}));
  ASSERT_TRUE(book.save(dir.path() / "book-1.xlsx"));
  EXPECT_EQ(dir.files(), std::vector<std::string>{"book-1.xlsx"});  // no temporary left behind

  auto b = WrittenBook::read(dir.path() / "book-1.xlsx");
  const auto& wb = b.parts["xl/workbook.xml"];
  // sheetId counts from 1 while the filter name's localSheetId counts from 0, so the third sheet
  // is 3 in one and 2 in the other.
  EXPECT_NE(wb.find("<sheet name=\"凭证表-2\" sheetId=\"3\""), std::string::npos);
  EXPECT_NE(wb.find("localSheetId=\"2\" hidden=\"1\">'凭证表-2'!$A$4:$W$4<"), std::string::npos);
  // fullCalcOnLoad makes the spreadsheet compute the formulas, which are saved without values.
  EXPECT_NE(wb.find("fullCalcOnLoad=\"1\""), std::string::npos);
  // Only the first sheet is selected.
  EXPECT_NE(b.parts["xl/worksheets/sheet1.xml"].find("tabSelected=\"1\""), std::string::npos);
  EXPECT_EQ(b.parts["xl/worksheets/sheet2.xml"].find("tabSelected"), std::string::npos);
  // Each copy has its own comments and drawing, with shape ids of its own block.
  for (int j : {2, 3}) {
    std::string n = std::to_string(j);
    EXPECT_TRUE(b.parts.contains("xl/comments" + n + ".xml"));
    const auto& vml = b.parts["xl/drawings/vmlDrawing" + n + ".vml"];
    EXPECT_NE(vml.find("data=\"" + n + "\""), std::string::npos);
    // Shape ids come in blocks of 1024 per drawing, so the first shape of sheet 3 is 3 * 1024 + 1
    // = 3073.
    EXPECT_NE(vml.find("_x0000_s" + std::to_string(j * 1024 + 1) + "\""), std::string::npos);
    EXPECT_NE(b.parts["xl/worksheets/_rels/sheet" + n + ".xml.rels"].find("../comments" + n + ".xml"),
              std::string::npos);
  }
  auto cells = b.cells(3);
  EXPECT_EQ(cells["B5"].value, "2024-01-01");
  EXPECT_EQ(cells["B5"].type, "s");
  EXPECT_EQ(cells["P5"].value, "12.5");
  EXPECT_TRUE(b.number_format_00(cells["P5"].style));
  // The leading = is dropped from the stored formula.
  EXPECT_EQ(cells["M5"].formula, "IF(L5=\"\",\"\",1)");
  EXPECT_FALSE(cells["M5"].has_value);  // computed by the spreadsheet on open
  // The dimension spans from A1 to column W and the last written row, 5.
  EXPECT_NE(b.parts["xl/worksheets/sheet3.xml"].find("<dimension ref=\"A1:W5\"/>"), std::string::npos);
}

TEST_F(OutputWorkbookTest, DerivedStylesKeepTheColumnStyleAndAreShared) {
  OutputWorkbook book(pkg);
  auto sheet = *book.append_sheet("科目余额表-1", "科目余额表-1");
  sheet->begin_row(5);
  // CellLook::Error adds the red fill on top of each column's own format, so B and H end up with
  // different xfs.
  sheet->set_text(2, "数据错误", CellLook::Error);
  sheet->set_text(8, "数据错误", CellLook::Error);  // H has the amount format of the template
  sheet->set_number(10, 1);
  sheet->set_number(11, 2);
  sheet->end_row();
  ASSERT_TRUE(book.save(dir.path() / "s.xlsx"));
  auto b = WrittenBook::read(dir.path() / "s.xlsx");
  auto cells = b.cells(1);
  EXPECT_TRUE(b.red_fill(cells["B5"].style));
  EXPECT_TRUE(b.red_fill(cells["H5"].style));
  EXPECT_NE(cells["B5"].style, cells["H5"].style);
  EXPECT_NE(b.xfs[cells["H5"].style].find("numFmtId=\""), std::string::npos);
  EXPECT_EQ(cells["J5"].style, cells["K5"].style);  // same base, same look: one format
  EXPECT_TRUE(b.number_format_00(cells["J5"].style));
}

TEST_F(OutputWorkbookTest, ReferencesToAnotherWorkbookAreStoredAsExternalLinks) {
  OutputWorkbook book(pkg);
  auto sheet = *book.append_sheet("凭证表-1", "凭证表-1");
  sheet->begin_row(5);
  // Two apostrophe-quoted spans appear here: the workbook reference and a string literal inside
  // MATCH. Only the workbook reference may be rewritten.
  sheet->set_formula(13,
                     "=INDEX('C:\\o''ut\\[bo''ok-1.xlsx]科目余额表-1'!C:C,MATCH(\"'x'!\",'C:\\o''ut\\[bo''ok-1.xlsx]"
                     "科目余额表-1'!B:B,0))");
  sheet->end_row();
  ASSERT_TRUE(book.save(dir.path() / "e.xlsx"));
  auto b = WrittenBook::read(dir.path() / "e.xlsx");
  // The folder and bracketed file become [1], the index of the external link, and the doubled
  // apostrophes are undone in the link target.
  EXPECT_EQ(b.cells(1)["M5"].formula, "INDEX('[1]科目余额表-1'!C:C,MATCH(\"'x'!\",'[1]科目余额表-1'!B:B,0))");
  EXPECT_NE(b.parts["xl/externalLinks/externalLink1.xml"].find("<sheetName val=\"科目余额表-1\"/>"), std::string::npos);
  EXPECT_NE(b.parts["xl/externalLinks/_rels/externalLink1.xml.rels"].find("Target=\"file:///C:\\o'ut\\bo'ok-1.xlsx\""),
            std::string::npos);
  EXPECT_NE(b.parts["xl/workbook.xml"].find("<externalReferences><externalReference r:id="), std::string::npos);
}

TEST_F(OutputWorkbookTest, ManyRowsStreamThroughSeveralChunks) {
  OutputWorkbook book(pkg);
  auto sheet = *book.append_sheet("凭证表-1", "凭证表-1");
  const uint32_t rows = 60000;
  for (uint32_t r = 5; r < rows + 5; ++r) {
    sheet->begin_row(r);
    // The last argument, false, writes the serial as an inline string, as the check on row 60004
    // shows.
    sheet->set_text(1, std::to_string(r - 4), CellLook::Column, false);
    // Only 1000 distinct texts, so the shared-string table stays small across 60000 rows.
    sheet->set_text(8, "说明" + std::to_string(r % 1000));
    sheet->set_number(16, r * 0.01);
    sheet->end_row();
  }
  ASSERT_TRUE(book.save(dir.path() / "big.xlsx"));
  auto b = WrittenBook::read(dir.path() / "big.xlsx");  // checks every part's CRC
  const auto& xml = b.parts["xl/worksheets/sheet1.xml"];
  EXPECT_NE(xml.find("<row r=\"60004\"><c r=\"A60004\" t=\"inlineStr\"><is><t>60000</t></is></c>"), std::string::npos);
  // The sheet must still end with its closing tag after all chunks are joined.
  EXPECT_TRUE(xml.ends_with("</worksheet>"));
  EXPECT_NE(b.parts["xl/sharedStrings.xml"].find("<t>说明999</t>"), std::string::npos);
}

TEST_F(OutputWorkbookTest, WorkbooksWrittenAndSavedOnSeveralThreadsAtOnce) {
  // The output run saves each workbook on a thread of its own while it writes the next;
  // all of them share the compression threads.
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&, w] {
      OutputWorkbook book(pkg);
      for (int j = 0; j < 2; ++j) {
        auto sheet = *book.append_sheet("凭证表-1", "凭证表-" + std::to_string(j + 1));
        // Rows run 5 to 20004, so the last number in sheet2 of book w is 20004 + w.
        for (uint32_t r = 5; r < 20005; ++r) {
          sheet->begin_row(r);
          sheet->set_text(8, "说明" + std::to_string(w) + "-" + std::to_string(r));
          sheet->set_number(16, r + w);
          sheet->end_row();
        }
      }
      EXPECT_TRUE(book.save(dir.path() / ("t" + std::to_string(w) + ".xlsx")));
    });
  for (auto& t : threads) t.join();
  for (int w = 0; w < 3; ++w) {
    std::ifstream in(dir.path() / ("t" + std::to_string(w) + ".xlsx"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parts = read_zip_entries(std::as_bytes(std::span(bytes.data(), bytes.size())));  // checks every CRC
    ASSERT_TRUE(parts);
    // Each book holds only its own texts and numbers, so no rows crossed between workbooks.
    EXPECT_NE((*parts)["xl/sharedStrings.xml"].find("<t>说明" + std::to_string(w) + "-20004</t>"), std::string::npos);
    EXPECT_NE(
        (*parts)["xl/worksheets/sheet2.xml"].find("<v>" + std::to_string(20004 + w) + "</v></c></row></sheetData>"),
        std::string::npos);
  }
}

TEST_F(OutputWorkbookTest, RefusesSheetNamesASpreadsheetCannotHold) {
  OutputWorkbook book(pkg);
  ASSERT_TRUE(book.append_sheet("凭证表-1", "凭证表-1"));
  // Refused: the empty name, 32 characters, brackets, a slash, a leading apostrophe, and a name
  // already in the book. 31 characters is accepted below.
  for (std::string bad : {std::string(), std::string(32, 'a'), std::string("a[1]"), std::string("a/b"),
                          std::string("'x"), std::string("凭证表-1")})
    EXPECT_FALSE(book.append_sheet("凭证表-1", bad)) << bad;
  // A model sheet the template lacks is refused as well.
  EXPECT_FALSE(book.append_sheet("没有的表", "x"));
  EXPECT_TRUE(book.append_sheet("凭证表-1", std::string(31, 'a')));
}

TEST_F(OutputWorkbookTest, FailedSavesLeaveNoFileUnderEitherName) {
  {
    OutputWorkbook empty(pkg);
    // A workbook with no sheets cannot be saved.
    EXPECT_FALSE(empty.save(dir.path() / "none.xlsx"));
  }
  OutputWorkbook book(pkg);
  auto sheet = *book.append_sheet("凭证表-1", "凭证表-1");
  sheet->begin_row(5);
  sheet->set_text(3, "x");
  sheet->set_text(2, "y");  // columns out of order would make a broken sheet
  sheet->end_row();
  auto r = book.save(dir.path() / "bad.xlsx");
  ASSERT_FALSE(r);
  // The error text names the target file.
  EXPECT_NE(r.error().text.find("bad.xlsx"), std::string::npos);

  OutputWorkbook fine(pkg);
  ASSERT_TRUE(fine.append_sheet("凭证表-1", "凭证表-1"));
  auto missing = fine.save(dir.path() / "no-such-folder" / "x.xlsx");
  EXPECT_FALSE(missing);
  // None of the failed saves left a file or a temporary behind.
  EXPECT_TRUE(dir.files().empty());

  // An existing file of that name is replaced.
  std::ofstream(dir.path() / "x.xlsx") << "old";
  // Saving over an existing file replaces it, leaving a single file of real workbook size.
  ASSERT_TRUE(fine.save(dir.path() / "x.xlsx"));
  EXPECT_GT(std::filesystem::file_size(dir.path() / "x.xlsx"), 1000u);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"x.xlsx"});
}

}  // namespace
}  // namespace varnetta::engine::output

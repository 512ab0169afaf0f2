/*
 * Runs each sheet writer (balance, journal, auxiliary balance and auxiliary detail) through a real
 * template workbook. A table of typed columns goes in, and the writer returns the sheet rows it
 * marked as bad. The saved file is then read back so each placed cell, its type, formula and style
 * can be checked. The helpers balance_columns and journal build tables of the column kinds each
 * writer requires. Tests then overwrite single columns with missing, wrong-kind or out-of-range
 * values. Data starts at sheet row 5, so table row i (from 0) lands on sheet row i + 5.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/output/auxiliary_balance_sheet.h"
#include "engine/output/auxiliary_detail_sheet.h"
#include "engine/output/balance_sheet.h"
#include "engine/output/columns.h"
#include "engine/output/journal_sheet.h"
#include "engine/output/written_book.h"

namespace varnetta::engine::output {
namespace {

using namespace testing;
using Rows = std::vector<uint32_t>;
const std::string kCheckPrefix = "IF(F5=\"借\",IF(ABS(";

// Writes one sheet with `write` and reads it back.
template <class Write>
std::pair<Rows, std::map<std::string, Cell>> write_one(BalanceStyle style, const char* model, Write write,
                                                       WrittenBook* book_out = nullptr) {
  // The folder and the saved file in it are removed when this returns, after every part has been
  // read into memory.
  TempFolder dir;
  OutputWorkbook book(template_of(style));
  // The model sheet is copied under its own name as the only sheet of the book, so cells(1) below
  // reads exactly the written sheet.
  auto sheet = book.append_sheet(model, model);
  EXPECT_TRUE(sheet);
  auto rows = write(**sheet);
  // The writer's result is the list of sheet rows it marked as bad; on an error its text goes into
  // the failure message.
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text);
  EXPECT_TRUE(book.save(dir.path() / "b.xlsx"));
  auto b = WrittenBook::read(dir.path() / "b.xlsx");
  if (book_out) *book_out = b;
  // On a failed write the row list is empty, so the checks still run against whatever cells were
  // saved.
  return {rows.value_or(Rows{}), b.cells(1)};
}

// Builds a balance table shaped for `style`: code, name and direction texts first, then amounts,
// giving 7 columns for Signed and 9 otherwise. Codes run 1001, 1002, … and amounts run 0.5, 1.5,
// …, so sheet row 5 holds code 1001 and amount 0.5.
std::vector<OwnedColumn> balance_columns(BalanceStyle style, size_t rows) {
  std::vector<std::optional<std::string>> codes, names, dirs;
  std::vector<std::optional<double>> amounts;
  for (size_t i = 0; i < rows; ++i) {
    codes.push_back(std::to_string(1001 + i));
    names.push_back("科目" + std::to_string(i));
    dirs.push_back("借");
    amounts.push_back(double(i) + 0.5);
  }
  size_t count = style == BalanceStyle::Signed ? 7 : 9;
  std::vector<OwnedColumn> t = {texts(codes), texts(names), texts(dirs)};
  // For DirectionColumn, table columns 3 and 7 are direction texts, giving kinds T T T T F F F T
  // F. The other styles get only amounts after the first three columns.
  for (size_t c = 3; c < count; ++c)
    t.push_back(style == BalanceStyle::DirectionColumn && (c == 3 || c == 7) ? texts(dirs) : numbers(amounts));
  return t;
}

TEST(BalanceSheet, EachStylePlacesColumnsAndRowFormulas) {
  struct Case {
    BalanceStyle style;
    // Shape of the generated table; every case here passes the same value as style.
    BalanceStyle kind;
    std::vector<std::string> data;                                 // sheet cells of the table columns
    std::map<std::string, std::pair<std::string, bool>> formulas;  // cell -> text, "0.00"
  } cases[] = {
      {BalanceStyle::Signed,
       BalanceStyle::Signed,
       {"B", "C", "F", "G", "H", "I", "J"},
       {{"K",
         {"IF(F5=\"借\",IF(ABS(G5+H5-I5-J5)<0.01,\"\",\"不平衡\"),IF(ABS(G5-H5+I5-J5)<0.01,\"\",\"不平衡\"))",
          false}}}},
      {BalanceStyle::DirectionColumn,
       BalanceStyle::DirectionColumn,
       {"B", "C", "F", "G", "H", "J", "K", "L", "M"},
       {{"I", {"IF($F5=G5,H5,-H5)", true}},
        {"N", {"IF($F5=L5,M5,-M5)", true}},
        {"O",
         {"IF(F5=\"借\",IF(ABS(I5+J5-K5-N5)<0.01,\"\",\"不平衡\"),IF(ABS(I5-J5+K5-N5)<0.01,\"\",\"不平衡\"))",
          false}}}},
      {BalanceStyle::TwoColumns,
       BalanceStyle::TwoColumns,
       {"B", "C", "F", "G", "H", "J", "K", "L", "M"},
       {{"I", {"IF($F5=\"贷\",H5-G5,G5-H5)", true}},
        {"N", {"IF($F5=\"贷\",M5-L5,L5-M5)", true}},
        {"O",
         {"IF(F5=\"借\",IF(ABS(I5+J5-K5-N5)<0.01,\"\",\"不平衡\"),IF(ABS(I5-J5+K5-N5)<0.01,\"\",\"不平衡\"))",
          false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(balance_style_text(c.style)));
    // With 1000 rows the last data row is 5 + 999 = 1004.
    auto table = balance_columns(c.kind, 1000);
    WrittenBook book;
    auto [rows, cells] = write_one(
        c.style, "科目余额表-1", [&](OutputSheet& s) { return write_balance_sheet(s, c.style, views(table)); }, &book);
    EXPECT_TRUE(rows.empty());
    // Column A holds a running serial written as an inline string rather than a shared one.
    EXPECT_EQ(cells["A5"].value, "1");
    EXPECT_EQ(cells["A5"].type, "inlineStr");
    EXPECT_EQ(cells["A1004"].value, "1000");
    EXPECT_EQ(cells["B5"].value, "1001");  // a code stays text
    EXPECT_EQ(cells["B5"].type, "s");
    // Formula cells carry no cached value. The bool says whether the cell's format must be the
    // built-in 0.00 number format.
    for (const auto& [cell, f] : c.formulas) {
      const Cell& got = cells[cell + "5"];
      EXPECT_EQ(got.formula, f.first) << cell;
      EXPECT_FALSE(got.has_value) << cell;
      EXPECT_EQ(book.number_format_00(got.style), f.second) << cell;
    }
    // Columns placed by the map; D, E and the quantity columns stay empty.
    size_t i = 0;
    for (const auto& col : c.data) EXPECT_TRUE(cells.contains(col + "5")) << col << " of column " << i++;
    EXPECT_FALSE(cells.contains("D5"));
    EXPECT_FALSE(cells.contains("E5"));
    // Each row holds exactly the serial, the data cells and the formula cells, so for Signed the
    // count is 1000 * (1 + 7 + 1) = 9000. Any stray cell changes that count.
    EXPECT_EQ(cells.size(), 1000 * (1 + c.data.size() + c.formulas.size()));
  }
}

TEST(BalanceSheet, MarksWhatItCannotPlaceColumnByColumn) {
  auto table = balance_columns(BalanceStyle::Signed, 3);
  table[2] = texts({"借", "借", std::nullopt});   // 借贷方向 missing in row 7
  table[6] = numbers({1234.5, 2, std::nullopt});  // 期末数 missing in row 7
  auto [rows, cells] = write_one(BalanceStyle::Signed, "科目余额表-1", [&](OutputSheet& s) {
    return write_balance_sheet(s, BalanceStyle::Signed, views(table));
  });
  // There is one entry per bad cell, so row 7 appears twice: once for the direction column and
  // once for the closing amount.
  EXPECT_EQ(rows, (Rows{7, 7}));
  // A bad cell gets the 数据错误 marker in place of its value.
  EXPECT_EQ(cells["F7"].value, "数据错误");
  EXPECT_EQ(cells["J5"].value, "1234.5");
  // The row's balance check formula is still written even though two of its inputs are marked.
  EXPECT_EQ(cells["K7"].formula.substr(0, 11), "IF(F7=\"借\"");

  // Here the bad rows are swapped between the two columns: 期末数 fails in row 5 and 借贷方向 in row 6.
  // The order of the result therefore shows that marks follow column order, not row order.
  table = balance_columns(BalanceStyle::Signed, 2);
  table[6] = numbers({std::nullopt, 1});
  table[2] = texts({"借", std::nullopt});
  WrittenBook book;
  auto second = write_one(
      BalanceStyle::Signed, "科目余额表-1",
      [&](OutputSheet& s) { return write_balance_sheet(s, BalanceStyle::Signed, views(table)); }, &book);
  EXPECT_EQ(second.first, (Rows{6, 5}));  // 借贷方向 is written before 期末数
  // Marked cells get the red fill, while the good direction cell in row 5 does not.
  EXPECT_TRUE(book.red_fill(second.second["J5"].style));
  EXPECT_TRUE(book.red_fill(second.second["F6"].style));
  EXPECT_FALSE(book.red_fill(second.second["F5"].style));

  // Whole numbers and non-finite amounts are not balance values.
  table = balance_columns(BalanceStyle::Signed, 1);
  // Codes given as whole numbers are the wrong kind for the code column, and a NaN amount is not
  // finite. Each is marked in its own column, both in row 5.
  table[0] = wholes({1001});
  table[3] = numbers({std::numeric_limits<double>::quiet_NaN()});
  auto third = write_one(BalanceStyle::Signed, "科目余额表-1",
                         [&](OutputSheet& s) { return write_balance_sheet(s, BalanceStyle::Signed, views(table)); });
  EXPECT_EQ(third.first, (Rows{5, 5}));
  EXPECT_EQ(third.second["B5"].value, "数据错误");
  EXPECT_EQ(third.second["G5"].value, "数据错误");
}

TEST(BalanceSheet, EmptyTableLeavesTheTemplateAndBadCallsFail) {
  auto table = balance_columns(BalanceStyle::TwoColumns, 0);
  auto [rows, cells] = write_one(BalanceStyle::TwoColumns, "科目余额表-1", [&](OutputSheet& s) {
    return write_balance_sheet(s, BalanceStyle::TwoColumns, views(table));
  });
  // With no rows nothing is marked, and the sheet keeps no cells from row 5 down.
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(cells.empty());

  // The Signed writer expects 7 table columns, so a 9-column TwoColumns table must make it fail.
  OutputWorkbook book(template_of(BalanceStyle::Signed));
  auto* sheet = *book.append_sheet("科目余额表-1", "科目余额表-1");
  auto nine = balance_columns(BalanceStyle::TwoColumns, 2);
  EXPECT_FALSE(write_balance_sheet(*sheet, BalanceStyle::Signed, views(nine)));  // 9 columns for a 7-column style
}

// Builds a 10-column journal table in the order the writer requires: five texts, a whole-number 编号
// (1, 2, …), two more texts and two zero amounts. That gives kinds T T T T T I T T F F.
std::vector<OwnedColumn> journal(size_t rows) {
  std::vector<std::optional<std::string>> t;
  std::vector<std::optional<int32_t>> line;
  std::vector<std::optional<double>> zero;
  for (size_t i = 0; i < rows; ++i) {
    t.push_back("t" + std::to_string(i));
    line.push_back(int32_t(i + 1));
    zero.push_back(0.0);
  }
  return {texts(t),     texts(t), texts(t), texts(t),      texts(t),
          wholes(line), texts(t), texts(t), numbers(zero), numbers(zero)};
}

TEST(JournalSheet, NumbersRowsAcrossPartsAndLooksUpNames) {
  auto part = journal(3);
  part[6] = texts({std::nullopt, "b", "c"});  // 业务说明 missing in the first row
  WrittenBook book;
  // Part 2 numbers its rows after part 1. Its first serial, 190001, implies part 1 ends at
  // 190,000.
  auto [rows, cells] = write_one(
      BalanceStyle::Signed, "凭证表-1",
      [&](OutputSheet& s) { return write_journal_sheet(s, 2, views(part), "C:\\out", "book-1.xlsx"); }, &book);
  EXPECT_EQ(rows, (Rows{5}));
  EXPECT_EQ(cells["A5"].value, "190001");
  EXPECT_EQ(cells["A7"].value, "190003");
  EXPECT_EQ(cells["G5"].value, "1");  // 编号 as text
  EXPECT_EQ(cells["G5"].type, "s");
  // A zero amount is still written as the number 0 with the 0.00 format.
  EXPECT_EQ(cells["P5"].value, "0");
  EXPECT_TRUE(book.number_format_00(cells["P5"].style));
  EXPECT_EQ(cells["H5"].value, "数据错误");
  EXPECT_TRUE(book.red_fill(cells["H5"].style));
  // Data goes only to B through H, L, P and Q, plus the serial in A and the lookup in M. The
  // columns checked as empty lie outside that set.
  for (auto col : {"B", "C", "D", "E", "F", "L", "Q"}) EXPECT_TRUE(cells.contains(std::string(col) + "5")) << col;
  for (auto col : {"I", "J", "K", "N", "O", "R", "W"}) EXPECT_FALSE(cells.contains(std::string(col) + "5")) << col;
  // The lookup into the balance book is stored with external link index [1] in place of the folder
  // and file. The path itself lands in the link's relationship part.
  EXPECT_EQ(cells["M5"].formula, "IF(L5=\"\",\"\",INDEX('[1]科目余额表-1'!C:C,MATCH(L5,'[1]科目余额表-1'!B:B,0)))");
  EXPECT_NE(book.parts["xl/externalLinks/_rels/externalLink1.xml.rels"].find("file:///C:\\out\\book-1.xlsx"),
            std::string::npos);
}

TEST(JournalSheet, LookupFormulaAsTypedAndBadParts) {
  // The lookup comes back as typed: with a leading =, with {r} where the row number goes, and with
  // the balance book referenced by folder, bracketed file name and sheet.
  EXPECT_EQ(account_lookup_formula("L", "C", balance_sheet_ref("C:\\out", "book-1.xlsx")),
            "=IF(L{r}=\"\",\"\",INDEX('C:\\out\\[book-1.xlsx]科目余额表-1'!C:C,MATCH(L{r},"
            "'C:\\out\\[book-1.xlsx]科目余额表-1'!B:B,0)))");
  // Apostrophes in the folder or file name are doubled, because the whole reference sits inside
  // apostrophe quotes.
  EXPECT_EQ(balance_sheet_ref("C:\\o'ut", "bo'ok-1.xlsx"), "'C:\\o''ut\\[bo''ok-1.xlsx]科目余额表-1'");

  OutputWorkbook book(template_of(BalanceStyle::Signed));
  auto* sheet = *book.append_sheet("凭证表-1", "凭证表-1");
  auto part = journal(1);
  // Part index 0 is refused, since the serials count parts from 1.
  EXPECT_FALSE(write_journal_sheet(*sheet, 0, views(part), "C:\\out", "b-1.xlsx"));
  // Ten columns each holding one row more than ROWS_PER_SHEET must be refused.
  std::vector<double> many(ROWS_PER_SHEET + 1);
  ColumnView big;
  big.kind = ColumnView::Kind::Float;
  big.size = many.size();
  big.floats = many;
  std::vector<ColumnView> too_long(10, big);
  EXPECT_FALSE(write_journal_sheet(*sheet, 1, too_long, "C:\\out", "b-1.xlsx"));
  // Dropping the last amount column leaves 9 columns, which the journal writer refuses.
  part.pop_back();
  EXPECT_FALSE(write_journal_sheet(*sheet, 1, views(part), "C:\\out", "b-1.xlsx"));
}

TEST(JournalSheet, TextsThatLookLikeNumbersStayTexts) {
  const std::vector<std::optional<std::string>> looks = {"0012", "1E5", "-0", "1,000.50", " 7", "2024-01-31", "1001"};
  auto part = journal(looks.size());
  part[4] = texts(looks);  // 凭证编号
  part[7] = texts(looks);  // 科目编号
  auto [rows, cells] = write_one(BalanceStyle::Signed, "凭证表-1", [&](OutputSheet& s) {
    return write_journal_sheet(s, 1, views(part), "C:\\out", "book-1.xlsx");
  });
  // None of these texts is marked: text that looks like a number is still valid text.
  EXPECT_TRUE(rows.empty());
  for (size_t i = 0; i < looks.size(); ++i) {
    for (auto col : {"F", "L"}) {
      // 凭证编号 lands in column F and 科目编号 in column L, each as the exact shared string.
      const Cell& c = cells[col + std::to_string(i + 5)];
      EXPECT_EQ(c.type, "s") << col << i;
      EXPECT_EQ(c.value, *looks[i]) << col << i;
    }
  }
}

TEST(JournalSheet, MarksListedColumnByColumnAndTheRowKeepsItsLookup) {
  auto part = journal(3);
  part[6] = texts({std::nullopt, "b", std::nullopt});                  // 业务说明: rows 5, 7
  part[7] = texts({"1001", std::nullopt, "1002"});                     // 科目编号: row 6
  part[8] = numbers({1, std::numeric_limits<double>::infinity(), 3});  // 借方发生额: row 6
  part[9].kind = ColumnView::Kind::Other;                              // no value a sheet holds
  WrittenBook book;
  auto [rows, cells] = write_one(
      BalanceStyle::DirectionColumn, "凭证表-1",
      [&](OutputSheet& s) { return write_journal_sheet(s, 1, views(part), "C:\\out", "book-1.xlsx"); }, &book);
  // Marks come column by column in table order, with each column's rows ascending: 业务说明 gives 5
  // and 7, 科目编号 gives 6, 借方发生额 gives 6, and the Other column gives every row, 5, 6 and 7.
  EXPECT_EQ(rows, (Rows{5, 7, 6, 6, 5, 6, 7}));
  for (auto cell : {"H5", "H7", "L6", "P6", "Q5", "Q6", "Q7"}) {
    EXPECT_EQ(cells[cell].value, "数据错误") << cell;
    EXPECT_TRUE(book.red_fill(cells[cell].style)) << cell;
  }
  // P5 holds a finite amount, so it keeps its column style without the red fill.
  EXPECT_FALSE(book.red_fill(cells["P5"].style));
  // A marked 科目编号 does not stop the row's name lookup formula in M.
  EXPECT_EQ(cells["M6"].formula, "IF(L6=\"\",\"\",INDEX('[1]科目余额表-1'!C:C,MATCH(L6,'[1]科目余额表-1'!B:B,0)))");
}

TEST(PartSheets, TextsLongerThanACellHoldsAreMarked) {
  std::string cjk_limit;
  for (int i = 0; i < 32767; ++i) cjk_limit += "账";  // 98,301 bytes, 32,767 characters
  std::string emoji_over;
  for (int i = 0; i < 16384; ++i) emoji_over += "\xF0\x9F\x98\x80";  // 32,768 UTF-16 units
  auto part = journal(4);
  // The limit counts UTF-16 units, not bytes. 32767 ASCII characters pass and 32768 fail. The CJK
  // text passes at 32767 units although its UTF-8 is far longer. Each four-byte UTF-8 sequence
  // counts as two units.
  part[6] = texts({std::string(32767, 'a'), std::string(32768, 'a'), cjk_limit, emoji_over});
  auto [rows, cells] = write_one(BalanceStyle::Signed, "凭证表-1", [&](OutputSheet& s) {
    return write_journal_sheet(s, 1, views(part), "C:\\out", "book-1.xlsx");
  });
  EXPECT_EQ(rows, (Rows{6, 8}));
  // A text exactly at the limit is written whole, not cut.
  EXPECT_EQ(cells["H5"].value.size(), 32767u);
  EXPECT_EQ(cells["H6"].value, "数据错误");
  EXPECT_EQ(cells["H7"].value, cjk_limit);
  EXPECT_EQ(cells["H8"].value, "数据错误");
}

TEST(PartSheets, RowNumbersRunOnAcrossParts) {
  struct Case {
    bool auxiliary_detail;
    uint8_t k;
    size_t rows;
    std::string first, last;
  } cases[] = {
      {false, 2, 10000, "190001", "200000"},  // part 2 of a 200,000-row journal
      {false, 3, 2, "380001", "380002"},
      {true, 1, 5, "1", "5"},
      {true, 3, 2, "380001", "380002"},
  };
  // As the cases show, serial = (k - 1) * 190000 + row. Part 3 therefore starts at 2 * 190000 + 1
  // = 380001, on the detail sheet as on the journal.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auxiliary_detail ? "detail " : "journal ") + std::to_string(c.k));
    std::vector<OwnedColumn> part = journal(c.rows);
    if (c.auxiliary_detail) {  // the detail part: journal columns up to 科目编号, four texts, two amounts
      // Keeping the first eight journal columns, adding four text copies of column 0 and then the
      // two amounts gives the 14 columns the detail writer takes.
      part.resize(8);
      for (int i = 0; i < 4; ++i) part.push_back(part[0]);
      part.push_back(journal(c.rows)[8]);
      part.push_back(journal(c.rows)[9]);
    }
    const char* model = c.auxiliary_detail ? "核算项目明细表-1" : "凭证表-1";
    auto [rows, cells] = write_one(BalanceStyle::TwoColumns, model, [&](OutputSheet& s) {
      return c.auxiliary_detail ? write_auxiliary_detail_sheet(s, c.k, views(part), "C:\\out", "book-1.xlsx")
                                : write_journal_sheet(s, c.k, views(part), "C:\\out", "book-1.xlsx");
    });
    // The last data row is rows + 4 because data starts on row 5, and the row after it must hold
    // no serial.
    std::string last_row = std::to_string(c.rows + 4);
    EXPECT_EQ(cells["A5"].value, c.first);
    EXPECT_EQ(cells["A5"].type, "inlineStr");
    EXPECT_EQ(cells["A" + last_row].value, c.last);
    EXPECT_FALSE(cells.contains("A" + std::to_string(c.rows + 5)));
    std::string key = (c.auxiliary_detail ? "I" : "L") + last_row;
    EXPECT_EQ(cells[(c.auxiliary_detail ? "J" : "M") + last_row].formula,
              "IF(" + key + "=\"\",\"\",INDEX('[1]科目余额表-1'!C:C,MATCH(" + key + ",'[1]科目余额表-1'!B:B,0)))");
  }
}

TEST(PartSheets, FolderAndFileNamesReachTheLinkUnchanged) {
  // Placeholders, apostrophes and brackets of the user's folder and file name are path
  // text, not formula text.
  struct Case {
    std::string folder, file, target;
  } cases[] = {
      {"D:\\{r}\\o'ut", "账套{r}-1.xlsx", "file:///D:\\{r}\\o'ut\\账套{r}-1.xlsx"},
      {"D:\\审计\\[2024]\\out", "book-1.xlsx", "file:///D:\\审计\\[2024]\\out\\book-1.xlsx"},
      {"C:\\out", "a[1]b-1.xlsx", "file:///C:\\out\\a[1]b-1.xlsx"},
      {"C:\\o]ut", "a]b-1.xlsx", "file:///C:\\o]ut\\a]b-1.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.file);
    auto part = journal(2);
    WrittenBook book;
    auto [rows, cells] = write_one(
        BalanceStyle::Signed, "凭证表-1",
        [&](OutputSheet& s) { return write_journal_sheet(s, 1, views(part), c.folder, c.file); }, &book);
    // The formula never holds the path, so it is the same [1] reference whatever the folder or
    // file name contains.
    EXPECT_EQ(cells["M6"].formula, "IF(L6=\"\",\"\",INDEX('[1]科目余额表-1'!C:C,MATCH(L6,'[1]科目余额表-1'!B:B,0)))");
    const std::string& link = book.parts["xl/externalLinks/_rels/externalLink1.xml.rels"];
    EXPECT_NE(link.find("Target=\"" + c.target + "\""), std::string::npos) << link;
    // The external link part names the sheet it points into.
    EXPECT_NE(book.parts["xl/externalLinks/externalLink1.xml"].find("<sheetName val=\"科目余额表-1\"/>"),
              std::string::npos);
  }
}

TEST(AuxiliaryBalanceSheet, EachStylePlacesColumnsAndFormulas) {
  struct Case {
    BalanceStyle style;
    size_t columns;
    std::string data;  // sheet columns of the table columns
    std::map<std::string, std::string> formulas;
  } cases[] = {
      {BalanceStyle::TwoColumns,
       11,
       "ACDEFHIKLMN",
       {{"J", "IF($G5=\"贷\",I5-H5,H5-I5)"}, {"O", "IF($G5=\"贷\",N5-M5,M5-N5)"}}},
      {BalanceStyle::DirectionColumn,
       11,
       "ACDEFJKLMPQ",
       {{"H", "IF($J5=\"借\",IF($K5>0,K5,0),IF($K5<0,-K5,0))"},
        {"I", "IF($J5=\"贷\",IF($K5>0,K5,0),IF($K5<0,-K5,0))"},
        {"N", "IF($P5=\"借\",IF($Q5>0,Q5,0),IF($Q5<0,-Q5,0))"},
        {"O", "IF($P5=\"贷\",IF($Q5>0,Q5,0),IF($Q5<0,-Q5,0))"}}},
      {BalanceStyle::Signed, 9, "ACDEFHIJK", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(balance_style_text(c.style)));
    std::vector<OwnedColumn> part;
    // Table columns 0 to 3 are code-like texts, column 4 is a name missing in its second row, and
    // the rest are the amounts 1 and 2.
    for (size_t i = 0; i < c.columns; ++i)
      part.push_back(i == 4 ? texts({"甲", std::nullopt}) : i < 5 ? texts({"1122", "1122"}) : numbers({1, 2}));
    WrittenBook book;
    auto [rows, cells] = write_one(
        c.style, "核算项目余额表-1",
        [&](OutputSheet& s) {
          return write_auxiliary_balance_sheet(s, c.style, views(part), "C:\\out", "book-1.xlsx");
        },
        &book);
    EXPECT_EQ(rows, (Rows{6}));  // 核算项目名称 missing in row 6
    EXPECT_EQ(cells["F6"].value, "数据错误");
    EXPECT_TRUE(book.red_fill(cells["F6"].style));
    // Each letter in data is a sheet column that must hold a value in row 5.
    for (char col : c.data) EXPECT_TRUE(cells[std::string(1, col) + "5"].has_value) << col;
    for (const auto& [cell, f] : c.formulas) {
      EXPECT_EQ(cells[cell + "5"].formula, f) << cell;
      EXPECT_TRUE(book.number_format_00(cells[cell + "5"].style)) << cell;
    }
    // B looks up the name by the code in A from the balance book's column C, even in row 6 where
    // the name is marked. G brings back column F, the direction the TwoColumns formulas test as
    // $G5.
    EXPECT_EQ(cells["B6"].formula, "IF(A6=\"\",\"\",INDEX('[1]科目余额表-1'!C:C,MATCH(A6,'[1]科目余额表-1'!B:B,0)))");
    EXPECT_EQ(cells["G5"].formula, "IF(A5=\"\",\"\",INDEX('[1]科目余额表-1'!F:F,MATCH(A5,'[1]科目余额表-1'!B:B,0)))");
    EXPECT_FALSE(book.number_format_00(cells["B5"].style));
    // There are two rows, each with the data cells, the style's formula cells and the two lookups
    // B and G. For TwoColumns that is 2 * (11 + 2 + 2) = 30.
    EXPECT_EQ(cells.size(), 2 * (c.data.size() + c.formulas.size() + 2));
  }
}

// Every table column carries values that name it, so a map that swaps two columns of the
// same kind (two amounts, two direction texts) shows.
TEST(PartSheets, EachTableColumnLandsInItsSheetColumn) {
  using Write = std::function<Result<Rows>(OutputSheet&, std::span<const ColumnView>)>;
  // Wraps a writer bound to a style in the common signature, so every case calls c.write the same
  // way.
  auto balance = [](BalanceStyle style) -> Write {
    return [style](OutputSheet& s, std::span<const ColumnView> t) { return write_balance_sheet(s, style, t); };
  };
  auto auxiliary_balance = [](BalanceStyle style) -> Write {
    return [style](OutputSheet& s, std::span<const ColumnView> t) {
      return write_auxiliary_balance_sheet(s, style, t, "C:\\out", "book-1.xlsx");
    };
  };
  struct Case {
    BalanceStyle style;
    const char* model;
    std::string kinds;  // per table column: T text, F amount, I whole number
    std::vector<std::string> columns;
    Write write;
  } cases[] = {
      {BalanceStyle::Signed,
       "科目余额表-1",
       "TTTFFFF",
       {"B", "C", "F", "G", "H", "I", "J"},
       balance(BalanceStyle::Signed)},
      {BalanceStyle::DirectionColumn,
       "科目余额表-1",
       "TTTTFFFTF",
       {"B", "C", "F", "G", "H", "J", "K", "L", "M"},
       balance(BalanceStyle::DirectionColumn)},
      {BalanceStyle::TwoColumns,
       "科目余额表-1",
       "TTTFFFFFF",
       {"B", "C", "F", "G", "H", "J", "K", "L", "M"},
       balance(BalanceStyle::TwoColumns)},
      {BalanceStyle::TwoColumns,
       "核算项目余额表-1",
       "TTTTTFFFFFF",
       {"A", "C", "D", "E", "F", "H", "I", "K", "L", "M", "N"},
       auxiliary_balance(BalanceStyle::TwoColumns)},
      {BalanceStyle::DirectionColumn,
       "核算项目余额表-1",
       "TTTTTTFFFTF",
       {"A", "C", "D", "E", "F", "J", "K", "L", "M", "P", "Q"},
       auxiliary_balance(BalanceStyle::DirectionColumn)},
      {BalanceStyle::Signed,
       "核算项目余额表-1",
       "TTTTTFFFF",
       {"A", "C", "D", "E", "F", "H", "I", "J", "K"},
       auxiliary_balance(BalanceStyle::Signed)},
      {BalanceStyle::Signed,
       "凭证表-1",
       "TTTTTITTFF",
       {"B", "C", "D", "E", "F", "G", "H", "L", "P", "Q"},
       [](OutputSheet& s, std::span<const ColumnView> t) {
         return write_journal_sheet(s, 1, t, "C:\\out", "book-1.xlsx");
       }},
      {BalanceStyle::Signed,
       "核算项目明细表-1",
       "TTTTTITTTTTTFF",
       {"B", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q"},
       [](OutputSheet& s, std::span<const ColumnView> t) {
         return write_auxiliary_detail_sheet(s, 1, t, "C:\\out", "book-1.xlsx");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::string(balance_style_text(c.style)));
    std::vector<OwnedColumn> table;
    std::vector<std::vector<std::string>> expected;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      std::vector<std::optional<std::string>> t;
      std::vector<std::optional<double>> f;
      std::vector<std::optional<int32_t>> w;
      auto& shown = expected.emplace_back();
      for (int k = 0; k < 2; ++k) {
        // The tag encodes table column and row: column 3, row 1 gives 301, shown as c301, 301.25
        // or 301. A value in the wrong sheet column is therefore seen at once.
        int32_t tag = int32_t(i) * 100 + k;
        t.push_back("c" + std::to_string(tag));
        f.push_back(tag + 0.25);
        w.push_back(tag);
        shown.push_back(c.kinds[i] == 'T' ? *t.back() : std::to_string(tag) + (c.kinds[i] == 'F' ? ".25" : ""));
      }
      table.push_back(c.kinds[i] == 'T' ? texts(t) : c.kinds[i] == 'F' ? numbers(f) : wholes(w));
    }
    auto [rows, cells] = write_one(c.style, c.model, [&](OutputSheet& s) { return c.write(s, views(table)); });
    EXPECT_TRUE(rows.empty());
    for (size_t i = 0; i < c.columns.size(); ++i)
      for (int k = 0; k < 2; ++k) {
        const Cell& got = cells[c.columns[i] + std::to_string(5 + k)];
        EXPECT_EQ(got.value, expected[i][k]) << "table column " << i << " row " << k;
        // Amounts are plain numbers with no type attribute, while texts and whole numbers both
        // come back as shared strings.
        EXPECT_EQ(got.type, c.kinds[i] == 'F' ? "" : "s") << "table column " << i;
      }
  }
}

TEST(AuxiliaryDetailSheet, RowsNumberedAndNamesLookedUpByCode) {
  std::vector<OwnedColumn> part;
  // The table has fourteen columns: 5 is the whole-number 编号 (sheet G), 10 is 核算项目ID (sheet M), 12
  // and 13 are the amounts, and the rest are texts.
  for (size_t i = 0; i < 14; ++i) {
    if (i == 5) part.push_back(wholes({1, 2, 3, 4, 5}));
    else if (i == 10) part.push_back(texts({"a", "b", "c", std::nullopt, "e"}));  // 核算项目ID missing in row 8
    else if (i >= 12) part.push_back(numbers({1, 2, 3, 4, 5}));
    else part.push_back(texts({"x", "x", "x", "x", "x"}));
  }
  auto [rows, cells] = write_one(BalanceStyle::DirectionColumn, "核算项目明细表-1", [&](OutputSheet& s) {
    return write_auxiliary_detail_sheet(s, 1, views(part), "C:\\out", "book-1.xlsx");
  });
  EXPECT_EQ(rows, (Rows{8}));
  EXPECT_EQ(cells["M8"].value, "数据错误");
  // The serials in A and the whole numbers in G both run 1 to 5 on rows 5 to 9, and every row has
  // its lookup in J.
  for (int r = 5; r <= 9; ++r) {
    EXPECT_EQ(cells["A" + std::to_string(r)].value, std::to_string(r - 4));
    EXPECT_EQ(cells["G" + std::to_string(r)].value, std::to_string(r - 4));
    EXPECT_FALSE(cells["J" + std::to_string(r)].formula.empty());
  }
  EXPECT_EQ(cells["J5"].formula, "IF(I5=\"\",\"\",INDEX('[1]科目余额表-1'!C:C,MATCH(I5,'[1]科目余额表-1'!B:B,0)))");
  // O lies between the mapped columns N and P, and R lies after Q; both stay empty.
  EXPECT_FALSE(cells.contains("O5"));
  EXPECT_FALSE(cells.contains("R5"));
}

}  // namespace
}  // namespace varnetta::engine::output

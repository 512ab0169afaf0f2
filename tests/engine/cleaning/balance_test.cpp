/*
 * Checks clean_balance, which turns JSON rows and a column mapping into one row per account code.
 * Codes must pass a character test; the rows are then stably sorted by code in byte order, and
 * only the first row of each code stays. Keywords in account names rewrite 借贷方向 for a code and for
 * every code that begins with it, credit first and debit after. The BalanceStyle decides which
 * balance columns are required and their output order, and amounts are read from text with
 * separators and kept to two places.
 */
#include <gtest/gtest.h>

#include "engine/cleaning/cleaning.h"
#include "engine/table_fixtures.h"

namespace varnetta::engine {
namespace {

using test::Texts;

// Direction defaults to 借; cases give it only where the starting direction matters.
struct Account {
  std::string code, name, direction = "借";
};

// Signed style: code, name, direction, opening, debit, credit, closing.
Result<LedgerTable> balance(const std::vector<Account>& accounts, BalanceStyle style = BalanceStyle::Signed) {
  std::vector<std::vector<std::string>> rows;
  // Amounts are fixed at 1, 2, 3, 4, so only code, name and direction vary between cases.
  for (const auto& a : accounts) rows.push_back({a.code, a.name, a.direction, "1", "2", "3", "4"});
  auto m = test::titles({"科目编号", "科目名称", "借贷方向", "期初数", "借方发生额", "贷方发生额", "期末数"});
  return clean_balance(test::parse(test::rows_json(rows)), test::parse(test::columns_json(m)), test::options(), style);
}

// Trace of the first case: 1, 12.3, 1-2, the full-width １２ and ① pass the code test, while A1, 1A,
// 合计 and the space that trims to empty fail. Byte order then gives 1 < 1-2 (the hyphen byte is
// below the digit 2) < 12.3 < ① < １２, the last two being multibyte UTF-8 texts. Among equal codes
// the sort keeps source order, so the first row wins even when repeats are not adjacent.
TEST(CleanBalance, KeepsAccountCodesOnceInByteOrder) {
  struct Case {
    const char* name;
    std::vector<Account> in;
    Texts codes, names;
  } cases[] = {
      {"account code test",
       {{"1", "a"},
        {"12.3", "b"},
        {"1-2", "c"},
        {"１２", "d"},
        {"A1", "e"},
        {"1A", "f"},
        {"合计", "g"},
        {"①", "h"},
        {" ", "empty once trimmed"}},
       {"1", "1-2", "12.3", "①", "１２"},
       {"a", "c", "b", "h", "d"}},
      {"adjacent repeats", {{"1", "first"}, {"1", "second"}, {"2", "x"}}, {"1", "2"}, {"first", "x"}},
      {"repeat after sorting keeps the first",
       {{"2", "first"}, {"1", "one"}, {"2", "second"}},
       {"1", "2"},
       {"one", "first"}},
      {"byte order", {{"2", "a"}, {"10", "b"}, {"1", "c"}}, {"1", "10", "2"}, {"c", "b", "a"}},
      {"nothing passes", {{"合计", "a"}, {"X", "b"}}, {}, {}},
  };
  for (const auto& c : cases) {
    auto t = balance(c.in);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(test::texts(*t, "科目编号"), c.codes) << c.name;
    EXPECT_EQ(test::texts(*t, "科目名称"), c.names) << c.name;
    // The seven Signed columns stay even when no row passes.
    EXPECT_EQ(t->width(), 7u) << c.name;
  }
}

// A keyword sets 贷 on the smallest code whose name matches it and on every code that begins with
// that code as text. Debit keywords then set 借 the same way, so a debit anchor inside a credit
// subtree wins. Trace: 15 and 17 both carry 减值准备; only 15 anchors, so 1501 turns 贷 while 17 and
// 1701 keep 借. In the debit-pass case, 2201 makes 220101 贷, and then 进项税额 sets it back to 借.
TEST(CleanBalance, DirectionKeywordsAndTheirAnchors) {
  struct Case {
    const char* name;
    std::vector<Account> in;
    Texts directions;  // in code order
  } cases[] = {
      {"no keyword matches", {{"1", "现金", "借"}, {"2", "负债", "贷"}}, {"借", "贷"}},
      {"credit anchor covers its subtree",
       {{"1", "现金"}, {"16", "累计折旧"}, {"161", "房屋"}, {"169", "设备"}, {"17", "无形资产"}},
       {"借", "贷", "贷", "贷", "借"}},
      {"only the smallest matching code anchors",
       {{"15", "存货减值准备"}, {"1501", "x"}, {"17", "长投减值准备"}, {"1701", "y"}},
       {"贷", "贷", "借", "借"}},
      {"the anchor is the smallest code, whatever the input order",
       {{"17", "长投减值准备"}, {"1701", "y"}, {"15", "存货减值准备"}, {"1501", "x"}},
       {"贷", "贷", "借", "借"}},
      {"prefix is textual", {{"16", "累计折旧"}, {"160", "x"}, {"1600", "y"}}, {"贷", "贷", "贷"}},
      {"each keyword adds to the ones before",
       {{"16", "累计折旧"}, {"17", "累计摊销"}, {"18", "x"}},
       {"贷", "贷", "借"}},
      // Repeats of a code go only after the keyword passes: the name of the second
      // row with 2 still anchors, and the first row with 2 is the one kept.
      {"a repeat's name anchors before repeats go",
       {{"2", "x", "借"}, {"1", "现金"}, {"2", "累计折旧", "借"}},
       {"借", "贷"}},
      {"debit pass runs after the credit pass",
       {{"22", "应交税费", "贷"}, {"2201", "坏账准备", "贷"}, {"220101", "进项税额", "贷"}, {"2202", "x", "贷"}},
       {"贷", "贷", "借", "贷"}},
      {"debit keyword on a credit account", {{"4001", "库存股", "贷"}, {"4002", "资本公积", "贷"}}, {"借", "贷"}},
  };
  // Directions are read after the sort, so each expected list is in code order whatever the input
  // order was.
  for (const auto& c : cases) {
    auto t = balance(c.in);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(test::texts(*t, "借贷方向"), c.directions) << c.name;
  }
}

// Adds a style's titles and cells to one 1001 row. The shared debit of 1,000.005 checks that
// thousands separators parse.
TEST(CleanBalance, StylesChooseColumnsAndAmounts) {
  auto clean = [](std::vector<std::string> extra_titles, std::vector<std::string> extra_cells, BalanceStyle style) {
    test::Mapping m = test::titles({"科目编号", "科目名称", "借贷方向", "借方发生额", "贷方发生额"});
    for (auto& t : extra_titles) m.push_back({t});
    std::vector<std::string> row = {"1001", "现金", "借", "1,000.005", "2"};
    row.insert(row.end(), extra_cells.begin(), extra_cells.end());
    return clean_balance(test::parse(test::rows_json({row})), test::parse(test::columns_json(m)), test::options(),
                         style);
  };
  auto two = clean({"期初余额借方数", "期初余额贷方数", "期末余额借方数", "期末余额贷方数"},
                   {"1.005", "(2)", "¥3", "0.125"}, BalanceStyle::TwoColumns);
  ASSERT_TRUE(two.has_value()) << two.error().text;
  EXPECT_EQ(two->names(),
            (std::vector<std::string>{"科目编号", "科目名称", "借贷方向", "期初余额借方数", "期初余额贷方数",
                                      "借方发生额", "贷方发生额", "期末余额借方数", "期末余额贷方数"}));
  // The opening debit of 1.005 is expected as 1 and the closing credit of 0.125 as 0.13, both kept
  // to two places.
  EXPECT_EQ(test::numbers(*two, "期初余额借方数"), (std::vector<double>{1}));
  EXPECT_EQ(test::numbers(*two, "期末余额贷方数"), (std::vector<double>{0.13}));

  auto dir = clean({"期初方向", "期初余额", "期末余额"}, {"借", "5", "6"}, BalanceStyle::DirectionColumn);
  ASSERT_TRUE(dir.has_value());
  // This style uses 期初余额 and 期末余额, and it places the built 期末方向 after 贷方发生额 as a copy of 期初方向.
  EXPECT_EQ(dir->names(), (std::vector<std::string>{"科目编号", "科目名称", "借贷方向", "期初方向", "期初余额",
                                                    "借方发生额", "贷方发生额", "期末方向", "期末余额"}));
  EXPECT_EQ(test::texts(*dir, "期末方向"), (Texts{"借"}));
  auto dir_mapped =
      clean({"期初方向", "期初余额", "期末余额", "期末方向"}, {"借", "5", "6", "贷"}, BalanceStyle::DirectionColumn);
  ASSERT_TRUE(dir_mapped.has_value());
  // A mapped 期末方向 wins over the copy.
  EXPECT_EQ(test::texts(*dir_mapped, "期末方向"), (Texts{"贷"}));

  {
    auto s = clean({"期初数", "期末数"}, {"-7", "8"}, BalanceStyle::Signed);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->width(), 7u);
    // Signed keeps the sign: -7 stays -7.
    EXPECT_EQ(test::numbers(*s, "期初数"), (std::vector<double>{-7}));
  }

  // A balance column named for the keyword filter is matched on its cell texts.
  {
    test::Mapping m =
        test::titles({"科目编号", "科目名称", "借贷方向", "借方发生额", "贷方发生额", "期初数", "期末数"});
    // The options filter 期末数 with ^7$. Row 1001's closing cell, the JSON number 7, matches as text
    // and the row goes, while 7.5 does not match. The kept opening, given as the JSON number
    // 1000.5, reads as 1000.5.
    auto t =
        clean_balance(test::parse(R"([["1001", "a", "借", "0", "0", "1,000.5", 7],
                                           ["1002", "b", "借", "0", "0", 1000.5, 7.5]])"),
                      test::parse(test::columns_json(m)), test::options({}, {}, "期末数", "^7$"), BalanceStyle::Signed);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    EXPECT_EQ(test::texts(*t, "科目编号"), (Texts{"1002"}));
    EXPECT_EQ(test::numbers(*t, "期初数"), (std::vector<double>{1000.5}));
  }

  // Missing columns of the style are named.
  auto missing = clean({"期初数", "期末数"}, {"1", "2"}, BalanceStyle::DirectionColumn);
  ASSERT_FALSE(missing.has_value());
  // The error lists every missing column of the style, in the style's order, joined by 、.
  EXPECT_NE(missing.error().text.find("缺少必需的列：期初方向、期初余额、期末余额"), std::string::npos)
      << missing.error().text;
}

}  // namespace
}  // namespace varnetta::engine

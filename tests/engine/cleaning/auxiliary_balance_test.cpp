/*
 * Checks clean_auxiliary_balance, which turns JSON rows and a JSON column mapping into a
 * LedgerTable of auxiliary balances. It drops every account code that another row's code extends
 * as text, orders the rows that remain by code, and picks the balance columns by BalanceStyle. The
 * helpers build rows and mappings through the test fixtures, so each case lists only codes and
 * items or the extra columns of a style. keep_leaf_accounts is also run alone on a table that
 * holds just the code column.
 */
#include <gtest/gtest.h>

#include "engine/cleaning/cleaning.h"
#include "engine/table_fixtures.h"

namespace varnetta::engine {
namespace {

using test::Texts;

// Default style for the helper and for the Signed cases below.
constexpr BalanceStyle kSigned = BalanceStyle::Signed;

// Rows: code, item id, opening, debit, credit, closing, item type code, item type name.
Result<LedgerTable> auxiliary_balance(const std::vector<std::pair<std::string, std::string>>& code_item,
                                      BalanceStyle style = kSigned) {
  // Each pair becomes one row with fixed amounts 1, 2, 3, 4 and item type 1000/客商辅助, so rows
  // differ only by code and item id.
  std::vector<std::vector<std::string>> rows;
  for (const auto& [code, item] : code_item)
    rows.push_back({code, item, "名称" + item, "1", "2", "3", "4", "1000", "客商辅助"});
  // The titles follow the cell order of each row built above; the style then takes only the
  // balance columns it needs from this mapping.
  auto m = test::titles({"科目编号", "核算项目编号", "核算项目名称", "期初数", "借方发生额", "贷方发生额", "期末数",
                         "核算项目类型编号", "核算项目类型名称"});
  return clean_auxiliary_balance(test::parse(test::rows_json(rows)), test::parse(test::columns_json(m)),
                                 test::options(), style);
}

// A code is a parent when another code in the table begins with it as text. Only parents go, so
// several rows of one leaf code all stay. Trace of the textual case: 100 goes because 1001 begins
// with it, though 1001 is not its numeric sub-account.
TEST(CleanAuxiliaryBalance, KeepsLeafAccountsOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    Texts codes, items;
  } cases[] = {
      {"parent goes",
       {{"1122", "a"}, {"112201", "b"}, {"112202", "c"}, {"2202", "d"}},
       {"112201", "112202", "2202"},
       {"b", "c", "d"}},
      {"several items of one leaf stay",
       {{"1122", "p"}, {"112201", "a"}, {"112201", "b"}, {"112201", "c"}},
       {"112201", "112201", "112201"},
       {"a", "b", "c"}},
      {"three levels", {{"1002", "a"}, {"1002.01", "b"}, {"1002.01.01", "c"}}, {"1002.01.01"}, {"c"}},
      {"parent without sub-accounts is a leaf", {{"1001", "a"}, {"1122", "b"}}, {"1001", "1122"}, {"a", "b"}},
      {"the test is textual", {{"100", "a"}, {"1001", "b"}}, {"1001"}, {"b"}},
      // A code of spaces passes the build as the empty text, which begins every code.
      {"an empty code is a parent of all", {{" ", "a"}, {"2202", "b"}}, {"2202"}, {"b"}},
      {"only empty codes are leaves", {{" ", "a"}, {"  ", "b"}}, {"", ""}, {"a", "b"}},
  };
  // Both codes and item ids are compared, so a case can tell which of several rows with one code
  // survived.
  for (const auto& c : cases) {
    auto t = auxiliary_balance(c.in);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(test::texts(*t, "科目编号"), c.codes) << c.name;
    EXPECT_EQ(test::texts(*t, "核算项目编号"), c.items) << c.name;
  }
}

// Each style requires its own balance columns. The mapped 科目名称 never appears in the output, and
// the column order is fixed by the style rather than by the mapping.
TEST(CleanAuxiliaryBalance, StylesChooseColumns) {
  // Appends the style's titles and cells to a fixed base row and cleans two copies of it. Both
  // copies share code 1122, and both stay because the leaf filter keeps repeats.
  auto clean = [](std::vector<std::string> extra_titles, std::vector<std::string> extra_cells, BalanceStyle style) {
    test::Mapping m = test::titles({"科目编号", "核算项目编号", "核算项目名称", "借方发生额", "贷方发生额",
                                    "核算项目类型编号", "核算项目类型名称", "科目名称"});
    for (auto& t : extra_titles) m.push_back({t});
    std::vector<std::string> row = {"1122", "C1", "甲", "1", "2", "1000", "客商辅助", "应收账款"};
    row.insert(row.end(), extra_cells.begin(), extra_cells.end());
    return clean_auxiliary_balance(test::parse(test::rows_json({row, row})), test::parse(test::columns_json(m)),
                                   test::options(), style);
  };
  auto two =
      clean({"期初借方", "期初贷方", "期末借方", "期末贷方"}, {"1,000", "0.125", "x", "-1"}, BalanceStyle::TwoColumns);
  ASSERT_TRUE(two.has_value()) << two.error().text;
  EXPECT_EQ(two->names(), (std::vector<std::string>{"科目编号", "核算项目类型编号", "核算项目类型名称", "核算项目编号",
                                                    "核算项目名称", "期初借方", "期初贷方", "借方发生额", "贷方发生额",
                                                    "期末借方", "期末贷方"}));
  // 1,000 reads as 1000, 0.125 is kept to two places as 0.13, and the unreadable x becomes 0.
  EXPECT_EQ(test::numbers(*two, "期初借方"), (std::vector<double>{1000, 1000}));
  EXPECT_EQ(test::numbers(*two, "期初贷方"), (std::vector<double>{0.13, 0.13}));
  EXPECT_EQ(test::numbers(*two, "期末借方"), (std::vector<double>{0, 0}));

  auto dir = clean({"期初方向", "期初数", "期末数"}, {"借", "5", "6"}, BalanceStyle::DirectionColumn);
  ASSERT_TRUE(dir.has_value());
  // The 11 columns are the seven kept base columns plus 期初方向, 期初数, 期末数 and a 期末方向 built by copying
  // 期初方向.
  EXPECT_EQ(dir->width(), 11u);
  EXPECT_EQ(test::texts(*dir, "期末方向"), test::texts(*dir, "期初方向"));
  {
    // The copy follows the rows through the leaf filter and the sort.
    auto m = test::titles({"科目编号", "核算项目编号", "核算项目名称", "借方发生额", "贷方发生额", "核算项目类型编号",
                           "核算项目类型名称", "期初方向", "期初数", "期末数"});
    std::vector<std::vector<std::string>> rows = {{"2202", "C1", "甲", "1", "2", "1000", "x", "贷", "5", "6"},
                                                  {"1122", "C2", "乙", "1", "2", "1000", "x", "平", "5", "6"},
                                                  {"11", "C3", "丙", "1", "2", "1000", "x", "借", "5", "6"},
                                                  {"1001", "C4", "丁", "1", "2", "1000", "x", "借", "5", "6"}};
    auto t = clean_auxiliary_balance(test::parse(test::rows_json(rows)), test::parse(test::columns_json(m)),
                                     test::options(), BalanceStyle::DirectionColumn);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    // Trace: 11 is a prefix of 1122 and goes. The rest order by code as 1001, 1122, 2202, so the
    // items come out C4, C2, C1 and the copied directions 借, 平, 贷.
    EXPECT_EQ(test::texts(*t, "核算项目编号"), (Texts{"C4", "C2", "C1"}));
    EXPECT_EQ(test::texts(*t, "期末方向"), (Texts{"借", "平", "贷"}));
  }
  auto dir_mapped =
      clean({"期初方向", "期初数", "期末数", "期末方向"}, {"借", "5", "6", "贷"}, BalanceStyle::DirectionColumn);
  ASSERT_TRUE(dir_mapped.has_value());
  // A mapped 期末方向 is kept as read, not overwritten by the copy of 期初方向.
  EXPECT_EQ(test::texts(*dir_mapped, "期末方向"), (Texts{"贷", "贷"}));

  auto other = clean({"期初数", "期末数"}, {"5", "6"}, kSigned);
  ASSERT_TRUE(other.has_value());
  // Signed needs only 期初数 and 期末数 besides the flows, which gives nine columns.
  EXPECT_EQ(other->names(),
            (std::vector<std::string>{"科目编号", "核算项目类型编号", "核算项目类型名称", "核算项目编号",
                                      "核算项目名称", "期初数", "借方发生额", "贷方发生额", "期末数"}));

  auto missing = clean({"期初数"}, {"5"}, kSigned);
  ASSERT_FALSE(missing.has_value());
  // Without 期末数 the Signed style fails, and its error text names the missing column.
  EXPECT_NE(missing.error().text.find("期末数"), std::string::npos);
}

// The single row's code cell is empty, and the test expects no row to remain. Each style must
// still return its full column set: 9 for Signed and 11 for the other two, taking only its own
// columns from the shared mapping.
TEST(CleanAuxiliaryBalance, EmptyAfterBuildingKeepsTheColumns) {
  // Every balance column is mapped; the style picks its set (期末方向 made from 期初方向).
  auto m = test::titles({"科目编号", "核算项目编号", "核算项目名称", "期初数", "借方发生额", "贷方发生额", "期末数",
                         "核算项目类型编号", "核算项目类型名称", "期初借方", "期初贷方", "期末借方", "期末贷方",
                         "期初方向"});
  const char* rows = R"([["", "a", "b", "1", "2", "3", "4", "1000", "x", "1", "2", "3", "4", "借"]])";
  for (auto [style, width] :
       {std::pair{kSigned, 9u}, {BalanceStyle::TwoColumns, 11u}, {BalanceStyle::DirectionColumn, 11u}}) {
    auto t = clean_auxiliary_balance(test::parse(rows), test::parse(test::columns_json(m)), test::options(), style);
    ASSERT_TRUE(t.has_value()) << balance_style_text(style);
    EXPECT_EQ(t->height(), 0u) << balance_style_text(style);
    EXPECT_EQ(t->width(), width) << balance_style_text(style);
  }
}

// keep_leaf_accounts needs only a 科目编号 column. 1001 goes because 100101 and 100102 begin with it.
// A table without that column gives an error rather than an empty table.
TEST(KeepLeafAccounts, WorksOnMergedTables) {
  LedgerTable merged;
  ASSERT_TRUE(merged.add_column("科目编号", Column::from_texts({"100101", "1001", "100102"})).has_value());
  auto t = keep_leaf_accounts(merged);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(test::texts(*t, "科目编号"), (Texts{"100101", "100102"}));
  EXPECT_FALSE(keep_leaf_accounts(LedgerTable()).has_value());
}

}  // namespace
}  // namespace varnetta::engine

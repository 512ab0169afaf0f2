/*
 * Checks clean_journal and clean_auxiliary_detail, which number voucher lines and add a 比较 key so
 * that detail lines can be paired with journal lines. The journal is stably sorted by month,
 * voucher kind and voucher number, all as text. A run is a stretch of sorted rows with one voucher
 * number; within it 编号 counts lines from 1, and 比较 is the line key plus how often that key has
 * occurred so far in the run. The key holds month, number, description, code and both amounts,
 * never kind or time. The detail builds the same keys without sorting on kind and without 编号.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <tuple>

#include "engine/cleaning/cleaning.h"
#include "engine/table_fixtures.h"

namespace varnetta::engine {
namespace {

using test::Texts;

// One source line. The time and the fixed year stay outside the key, so cases vary the other
// fields.
struct Line {
  std::string month, kind, number, description, code, debit, credit;
  std::string time = "2022-01-01";
};

// The nine journal titles, in the cell order that journal_rows writes.
const test::Mapping kJournal = test::titles(
    {"记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "借方发生额", "贷方发生额"});
// The detail adds four auxiliary item columns between the code and the amounts, which
// auxiliary_detail_rows fills with one fixed item.
const test::Mapping kAuxiliaryDetail =
    test::titles({"记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号", "核算项目类型编号",
                  "核算项目类型名称", "核算项目ID", "核算项目名称", "借方发生额", "贷方发生额"});

// Every row gets the year 2022, so only month, kind and number decide the sort.
std::string journal_rows(const std::vector<Line>& lines) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& l : lines)
    rows.push_back({l.time, "2022", l.month, l.kind, l.number, l.description, l.code, l.debit, l.credit});
  return test::rows_json(rows);
}

std::string auxiliary_detail_rows(const std::vector<Line>& lines) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& l : lines)
    rows.push_back({l.time, "2022", l.month, l.kind, l.number, l.description, l.code, "1000", "客商辅助", "C01",
                    "客户甲", l.debit, l.credit});
  return test::rows_json(rows);
}

Result<LedgerTable> journal(const std::vector<Line>& lines, BalanceStyle style = BalanceStyle::Signed) {
  return clean_journal(test::parse(journal_rows(lines)), test::parse(test::columns_json(kJournal)), test::options(),
                       style);
}

// The detail cases all run with TwoColumns; a later Signed call shows the same 14 columns.
Result<LedgerTable> auxiliary_detail(const std::vector<Line>& lines) {
  return clean_auxiliary_detail(test::parse(auxiliary_detail_rows(lines)),
                                test::parse(test::columns_json(kAuxiliaryDetail)), test::options(),
                                BalanceStyle::TwoColumns);
}

// Reads the computed 编号 of every row, giving -1 for a cell without an i32. The table must have a
// 编号 column.
std::vector<int32_t> numbers_of(const LedgerTable& t) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < t.height(); ++i) out.push_back(t.find("编号")->i32(i).value_or(-1));
  return out;
}

// Rebuilds an expected key with the cleaner's own append_key_text and append_key_amount. It adds
// month, voucher number, description and code, then debit and credit as numbers; kind and time are
// left out, and the caller adds the run count.
std::string key_of(const Line& l, double debit, double credit) {
  std::string k;
  for (const auto* s : {&l.month, &l.number, &l.description, &l.code}) append_key_text(*s, k);
  append_key_amount(debit, k);
  append_key_amount(credit, k);
  return k;
}

// Four lines of one voucher: 编号 runs from 1 to 4, while 比较 counts each key on its own, so the k1
// lines end in 1, 2, 3 and the k2 line ends in 1. Texts appear quoted and amounts appear
// bracketed.
TEST(CleanJournal, ColumnsAndVoucherRunNumbering) {
  Line k1{"01", "记", "0001", "收款", "1001", "100", "0"};
  Line k2{"01", "记", "0001", "收款", "6001", "0", "100"};
  auto t = journal({k1, k2, k1, k1});
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->names(), (std::vector<std::string>{"记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明",
                                                  "科目编号", "借方发生额", "贷方发生额", "编号", "比较"}));
  EXPECT_EQ(t->find("编号")->type(), ColumnType::i32);
  EXPECT_EQ(numbers_of(*t), (std::vector<int32_t>{1, 2, 3, 4}));
  const std::string a = key_of(k1, 100, 0), b = key_of(k2, 0, 100);
  EXPECT_EQ(test::texts(*t, "比较"), (Texts{a + "1", b + "1", a + "2", a + "3"}));
  EXPECT_EQ(a, R"("01""0001""收款""1001"[100][0])");
}

// Month and number sort as text, so 10 comes before 2, and kind sorts before number. Trace of the
// separated case: the lines sort to 收-1, 收-2, 记-1, and each number differs from the one before,
// giving three runs numbered 1. In the adjacent case, 收-1 and 记-1 share number 1 and form one run
// numbered 1, 2; with kind outside the key, that run counts one key twice.
TEST(CleanJournal, SortAndRunCases) {
  struct Case {
    const char* name;
    std::vector<Line> lines;
    Texts order;  // 业务说明 after sorting
    std::vector<int32_t> numbers;
    std::vector<int> occurrences;  // last digit of 比较
  } cases[] = {
      {"months sort as text",
       {{"2", "记", "1", "b", "1", "1", "0"}, {"10", "记", "1", "a", "1", "1", "0"}},
       {"a", "b"},
       {1, 2},
       {1, 1}},
      {"kind before number within a month",
       {{"01", "转", "1", "t1", "1", "1", "0"},
        {"01", "记", "2", "j2", "1", "1", "0"},
        {"01", "记", "10", "j10", "1", "1", "0"}},
       {"j10", "j2", "t1"},
       {1, 1, 1},
       {1, 1, 1}},
      {"equal keys keep source order",
       {{"01", "记", "1", "x", "2", "1", "0"},
        {"01", "记", "1", "y", "1", "1", "0"},
        {"01", "记", "1", "z", "3", "1", "0"}},
       {"x", "y", "z"},
       {1, 2, 3},
       {1, 1, 1}},
      {"a run crosses a month boundary",
       {{"01", "记", "0005", "a", "1", "1", "0"}, {"02", "记", "0005", "b", "1", "1", "0"}},
       {"a", "b"},
       {1, 2},
       {1, 1}},
      {"same month and number, other kind lies between: two runs",
       {{"01", "记", "1", "d", "1", "5", "0"},
        {"01", "收", "2", "other", "1", "1", "0"},
        {"01", "收", "1", "d", "1", "5", "0"}},
       {"d", "other", "d"},
       {1, 1, 1},
       {1, 1, 1}},
      {"same month and number, kinds adjacent: one run",
       {{"01", "记", "1", "d", "1", "5", "0"}, {"01", "收", "1", "d", "1", "5", "0"}},
       {"d", "d"},
       {1, 2},
       {1, 2}},
      {"equal amounts written differently give one key",
       {{"01", "记", "1", "d", "1", "100", "0"}, {"01", "记", "1", "d", "1", "100.00", "0.0"}},
       {"d", "d"},
       {1, 2},
       {1, 2}},
  };
  for (const auto& c : cases) {
    auto t = journal(c.lines);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(test::texts(*t, "业务说明"), c.order) << c.name;
    EXPECT_EQ(numbers_of(*t), c.numbers) << c.name;
    std::vector<int> occ;
    // The run count is read as the key's last character, which works here because every run holds
    // fewer than ten repeats.
    for (const auto& k : test::texts(*t, "比较")) occ.push_back(k->back() - '0');
    EXPECT_EQ(occ, c.occurrences) << c.name;
  }
}

TEST(CleanJournal, KeysNeverRunPartsTogether) {
  struct Pair {
    Line a, b;
  } pairs[] = {
      {{"01", "记", "1", "ab", "c", "1", "0"}, {"01", "记", "1", "a", "bc", "1", "0"}},
      {{"01", "记", "1", "d", "1", "0.0", "21.0"}, {"01", "记", "1", "d", "1", "0.02", "1.0"}},
      {{"01", "记", "1", "d", "1", "1", "1"}, {"01", "记", "1", "d", "1", "1", "11"}},
      {{"01", "记", "1", "a\"\"b", "c", "1", "0"}, {"01", "记", "1", "a", "b\"\"c", "1", "0"}},
      {{"01", "记", "1", "null", "c", "1", "0"}, {"01", "记", "1", "nul", "lc", "1", "0"}},
  };
  for (const auto& p : pairs) {
    auto t = journal({p.a, p.b});
    ASSERT_TRUE(t.has_value());
    auto keys = test::texts(*t, "比较");
    EXPECT_NE(keys[0], keys[1]) << *keys[0];
  }
  // -0 and 0 are the same amount.
  auto t = journal({{"01", "记", "1", "d", "1", "-0.001", "0"}, {"01", "记", "1", "d", "1", "0", "0"}});
  ASSERT_TRUE(t.has_value());
  auto keys = test::texts(*t, "比较");
  // Both lines fall in one run, so only the text before the run count is compared.
  EXPECT_EQ(keys[0]->substr(0, keys[0]->size() - 1), keys[1]->substr(0, keys[1]->size() - 1));
}

// The style argument is expected to leave a journal unchanged, so all three results must compare
// equal.
TEST(CleanJournal, StyleDoesNotMatterAndSourceNumberIsDropped) {
  std::vector<Line> lines = {{"02", "记", "7", "x", "1", "1", "0"}, {"01", "记", "3", "y", "2", "0", "1"}};
  auto a = journal(lines, BalanceStyle::TwoColumns);
  auto b = journal(lines, BalanceStyle::DirectionColumn);
  auto c = journal(lines, BalanceStyle::Signed);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->equals(*b));
  EXPECT_TRUE(a->equals(*c));

  // A source 编号 column gives way to the computed one.
  test::Mapping m = kJournal;
  m.push_back({"编号"});
  std::vector<std::vector<std::string>> rows = {{"t", "2022", "01", "记", "1", "x", "1", "1", "0", "99"}};
  auto t = clean_journal(test::parse(test::rows_json(rows)), test::parse(test::columns_json(m)), test::options(),
                         BalanceStyle::Signed);
  ASSERT_TRUE(t.has_value());
  // The mapped source 编号 of 99 is replaced: the only row gets 1.
  EXPECT_EQ(numbers_of(*t), (std::vector<int32_t>{1}));
}

// With options(5), none of the single row remains, yet all 11 columns do. A mapping without
// required columns fails, naming all of them in a fixed order.
TEST(CleanJournal, EmptyAndMissingColumns) {
  auto all_skipped = clean_journal(test::parse(journal_rows({{"01", "记", "1", "x", "1", "1", "0"}})),
                                   test::parse(test::columns_json(kJournal)), test::options(5), BalanceStyle::Signed);
  ASSERT_TRUE(all_skipped.has_value());
  EXPECT_EQ(all_skipped->width(), 11u);
  EXPECT_EQ(all_skipped->height(), 0u);

  auto missing = clean_journal(test::parse(R"([["1", "x"]])"),
                               test::parse(test::columns_json(test::titles({"科目编号", "业务说明"}))), test::options(),
                               BalanceStyle::Signed);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(
      missing.error().text.find("缺少必需的列：记账时间、会计年、会计月、凭证种类、凭证编号、借方发生额、贷方发生额"),
      std::string::npos)
      << missing.error().text;
}

// The seed is fixed, so the data is the same on every run. Even i below 50000 gives 25000 lines of
// voucher 02-记-big; the other lines get random months, kinds and numbers from 0 to 699.
TEST(CleanJournal, LargeJournalMatchesAPlainWalk) {
  // Enough lines for the work to be split across threads, with repeated lines inside
  // vouchers, vouchers of one number in several months and kinds, and one voucher
  // longer than a piece of that split: its numbering must not restart inside it.
  std::mt19937 rng(7);
  // Months include 2 and 10, so text order (01, 02, 10, 2) differs from numeric order.
  const char* months[] = {"01", "02", "10", "2"};
  const char* kinds[] = {"记", "收", "付"};
  const char* words[] = {"收款", "付款", "转账"};
  std::vector<Line> lines;
  for (int i = 0; i < 60000; ++i) {
    const bool long_voucher = i % 2 == 0 && i < 50000;
    lines.push_back({long_voucher ? "02" : months[rng() % 4], long_voucher ? "记" : kinds[rng() % 3],
                     long_voucher ? "big" : std::to_string(rng() % 700), words[rng() % 3],
                     std::to_string(1001 + rng() % 3), std::to_string(rng() % 4) + ".5", rng() % 2 ? "0" : "1"});
  }
  auto t = journal(lines);
  ASSERT_TRUE(t.has_value()) << t.error().text;

  std::vector<size_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0);
  // The reference sort is stable and compares month, kind and number as strings, matching the
  // cleaner's order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Line &x = lines[a], &y = lines[b];
    return std::tie(x.month, x.kind, x.number) < std::tie(y.month, y.kind, y.number);
  });
  std::vector<int32_t> numbers;
  Texts keys;
  std::map<std::string, int> run;  // line keys of the current voucher run, with their counts
  int32_t line = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Line& l = lines[order[i]];
    // A run ends only where the voucher number changes; a change of month or kind alone continues
    // it. Both the line counter and the key counts restart.
    if (i == 0 || l.number != lines[order[i - 1]].number) run.clear(), line = 0;
    // amount_from_text reads amounts as the cleaner does, so equal values written differently
    // share a key.
    const std::string key = key_of(l, amount_from_text(l.debit), amount_from_text(l.credit));
    numbers.push_back(++line);
    keys.push_back(key + std::to_string(++run[key]));
  }
  // A maximum of 25000 shows the big voucher stayed one unbroken run. Its lines sort together
  // within 02-记, because big sorts after every digit string.
  ASSERT_EQ(*std::max_element(numbers.begin(), numbers.end()), 25000);
  EXPECT_EQ(numbers_of(*t), numbers);
  EXPECT_EQ(test::texts(*t, "比较"), keys);
}

// The detail writes kind 记账凭证, another time and another line order. Since kind and time are
// outside the key, the sorted key lists must match, with the repeated j1 line ending in 1 and 2 on
// both sides.
TEST(CleanAuxiliaryDetail, KeysPairWithTheJournalLines) {
  // The journal names the kind 收; the detail page filled 记账凭证; times differ.
  Line j1{"01", "收", "0001", "收款", "1122", "100", "0"};
  Line j2{"01", "收", "0001", "收款", "6001", "0", "100"};
  Line d1 = j1, d2 = j2;
  d1.kind = d2.kind = "记账凭证";
  d1.time = d2.time = "2022-01-31";
  auto j = journal({j1, j2, j1});
  auto d = auxiliary_detail({d2, d1, d1});  // order inside the voucher differs
  ASSERT_TRUE(j && d) << (d ? "" : d.error().text);
  // The detail gets 比较 but no 编号: its 13 mapped columns plus the key.
  EXPECT_EQ(d->names(), (std::vector<std::string>{"记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明",
                                                  "科目编号", "核算项目类型编号", "核算项目类型名称", "核算项目ID",
                                                  "核算项目名称", "借方发生额", "贷方发生额", "比较"}));
  auto jk = test::texts(*j, "比较");
  auto dk = test::texts(*d, "比较");
  std::sort(jk.begin(), jk.end());
  std::sort(dk.begin(), dk.end());
  EXPECT_EQ(jk, dk);  // the two identical lines end in 1 and 2 on both sides

  // A month written 1 in the detail and 01 in the journal pairs with nothing.
  Line d3 = j2;
  d3.month = "1";
  auto other = auxiliary_detail({d3});
  ASSERT_TRUE(other.has_value());
  // Month text is compared as written, so 1 and 01 give different keys.
  EXPECT_EQ(std::count(jk.begin(), jk.end(), test::texts(*other, "比较")[0]), 0);
}

// A detail line counts as found when its key occurs anywhere among the journal keys. A third
// identical detail line carries count 3, which no key from a two-line journal has, so it is not
// found.
TEST(CleanAuxiliaryDetail, WhichAuxiliaryDetailLinesFindTheirJournalLine) {
  const Line a{"01", "记", "1", "d", "1001", "5", "0"};
  Line a_other_kind = a, a_month_1 = a, a_written_100 = a, a_voucher_kind_filled = a;
  a_other_kind.kind = "收";
  a_month_1.month = "1";
  a_written_100.debit = "5.00";
  a_voucher_kind_filled.kind = "记账凭证";
  const Line between{"01", "现", "2", "x", "6001", "0", "5"};
  struct Case {
    const char* name;
    std::vector<Line> journal, auxiliary_detail;
    std::vector<bool> found;  // per detail line, in the detail's sorted order
  } cases[] = {
      {"two identical lines pair one by one", {a, a}, {a, a}, {true, true}},
      {"a third identical detail line has no partner", {a, a}, {a, a, a}, {true, true, false}},
      {"amounts equal as numbers pair", {a}, {a_written_100}, {true}},
      {"the voucher kind is not part of the key", {a}, {a_voucher_kind_filled}, {true}},
      {"month 1 against month 01 does not pair", {a}, {a_month_1}, {false}},
      // The journal's sort puts 收-1, 现-2, 记-1 in this order: two runs, each line numbered 1;
      // the detail keeps both in one run and numbers them 1 and 2.
      {"same number, other kinds, separated in the journal",
       {a, between, a_other_kind},
       {a, a_other_kind},
       {true, false}},
      {"same number, other kinds, adjacent in the journal", {a, a_other_kind}, {a, a_other_kind}, {true, true}},
  };
  for (const auto& c : cases) {
    auto j = journal(c.journal);
    auto d = auxiliary_detail(c.auxiliary_detail);
    ASSERT_TRUE(j && d) << c.name;
    const auto journal_keys = test::texts(*j, "比较");
    std::vector<bool> found;
    for (const auto& k : test::texts(*d, "比较"))
      found.push_back(std::find(journal_keys.begin(), journal_keys.end(), k) != journal_keys.end());
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST(CleanAuxiliaryDetail, CountsAcrossKindsOfOneMonthAndNumber) {
  // Voucher kind is no sort key: the lines of 记-1 and 收-1 form one run.
  auto d = auxiliary_detail({{"01", "记", "1", "d", "1", "5", "0"},
                             {"01", "收", "2", "other", "1", "1", "0"},
                             {"01", "收", "1", "d", "1", "5", "0"}});
  ASSERT_TRUE(d.has_value());
  // With kind out of the sort, the two d lines of number 1 come together before number 2. Their
  // keys end in 1 and 2, and the new run of number 2 ends in 1.
  EXPECT_EQ(test::texts(*d, "业务说明"), (Texts{"d", "d", "other"}));
  std::vector<char> endings;
  for (const auto& k : test::texts(*d, "比较")) endings.push_back(k->back());
  EXPECT_EQ(endings, (std::vector<char>{'1', '2', '1'}));

  // A source column mapped to 编号 is left out.
  test::Mapping m = kAuxiliaryDetail;
  m.push_back({"编号"});
  std::vector<std::vector<std::string>> rows = {
      {"t", "2022", "01", "记", "1", "x", "1", "1000", "客商辅助", "C01", "客户甲", "1", "0", "99"}};
  auto numbered = clean_auxiliary_detail(test::parse(test::rows_json(rows)), test::parse(test::columns_json(m)),
                                         test::options(), BalanceStyle::Signed);
  ASSERT_TRUE(numbered.has_value()) << numbered.error().text;
  // The mapped 编号 is dropped and no computed one is added, leaving 14 columns.
  EXPECT_FALSE(numbered->has_column("编号"));
  EXPECT_EQ(numbered->width(), 14u);

  // With options(1), no row of the single line remains, but all 14 columns do.
  auto empty =
      clean_auxiliary_detail(test::parse(auxiliary_detail_rows({{"01", "记", "1", "d", "1", "5", "0"}})),
                             test::parse(test::columns_json(kAuxiliaryDetail)), test::options(1), BalanceStyle::Signed);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->width(), 14u);
  EXPECT_EQ(empty->height(), 0u);
}

}  // namespace
}  // namespace varnetta::engine

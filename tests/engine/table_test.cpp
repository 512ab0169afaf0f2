/*
 * Tests the column and table engine directly: typed access and nulls, gathering and shifting rows,
 * slicing, editing columns, filtering, sorting, appending and left joins. Small helpers build
 * tables from named columns and read columns back as plain vectors, with -1 or nullopt marking
 * nulls. Large cases check sort and join against a simple reference built in the test, and
 * take_consuming against take.
 */
#include "engine/table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace varnetta::engine {
namespace {

using Texts = std::vector<std::optional<std::string>>;

Texts texts_of(const Column& c) {
  Texts out;
  for (size_t i = 0; i < c.size(); ++i) {
    auto v = c.text(i);
    out.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
  }
  return out;
}

// A column that add_column rejects is reported and left out, so the table may be narrower than
// asked.
LedgerTable table_of(std::vector<std::pair<std::string, ColumnPtr>> cols) {
  LedgerTable t;
  for (auto& [n, c] : cols) EXPECT_TRUE(t.add_column(n, c).has_value());
  return t;
}

// Each row holds its own position, so after a reorder the values show which source row landed
// where.
ColumnPtr seq_column(size_t n) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>(i);
  return Column::make_i32(std::move(v));
}

std::vector<int32_t> ints_of(const Column& c) {
  std::vector<int32_t> out;
  // Nulls read as -1, which seq_column never produces, so a -1 from these columns always means
  // null.
  for (size_t i = 0; i < c.size(); ++i) out.push_back(c.i32(i).value_or(-1));
  return out;
}

TEST(Column, TypedAccessWithNulls) {
  auto t = Column::from_texts({"a", std::nullopt, "", "科目"});
  EXPECT_EQ(t->type(), ColumnType::text);
  EXPECT_EQ(texts_of(*t), (Texts{"a", std::nullopt, "", "科目"}));
  EXPECT_FALSE(t->f64(0).has_value());  // wrong type reads as null

  // In the mask 1 marks a present value and 0 a null, so row 1 is null although its slot holds
  // 2.0.
  auto f = Column::make_f64({1.5, 2.0, -0.0}, {1, 0, 1});
  EXPECT_EQ(f->f64(0), 1.5);
  EXPECT_FALSE(f->f64(1).has_value());
  EXPECT_TRUE(f->is_null(1));
  auto i = Column::make_i32({7, 8}, {1, 1});
  EXPECT_FALSE(i->has_nulls());  // an all-present mask is dropped
  EXPECT_EQ(i->i32(1), 8);
}

TEST(Column, TakeShiftConcat) {
  auto c = Column::from_texts({"a", "bb", std::nullopt});
  // An index of kNullRow yields a null; the other indices pick rows in the order given.
  EXPECT_EQ(texts_of(*c->take(std::vector<uint32_t>{2, 0, kNullRow, 1})),
            (Texts{std::nullopt, "a", std::nullopt, "bb"}));
  // A positive shift moves values down and fills the top with nulls, a negative one moves them up,
  // and a shift past the length leaves only nulls.
  EXPECT_EQ(texts_of(*c->shift(1)), (Texts{std::nullopt, "a", "bb"}));
  EXPECT_EQ(texts_of(*c->shift(-1)), (Texts{"bb", std::nullopt, std::nullopt}));
  EXPECT_EQ(texts_of(*c->shift(5)), (Texts{std::nullopt, std::nullopt, std::nullopt}));
  auto joined = c->concat(*Column::from_texts({"c"}));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(texts_of(**joined), (Texts{"a", "bb", std::nullopt, "c"}));
  // Joining columns of different types fails rather than converting.
  EXPECT_FALSE(c->concat(*Column::make_f64({1.0})).has_value());
}

TEST(LedgerTable, SliceClampsOffsetAndLength) {
  // A negative offset counts back from the end and clamps at the first row, and a length longer
  // than what remains is cut, so -2 gives rows 3 and 4 and {2, SIZE_MAX} does not overflow.
  struct Case {
    int64_t offset;
    std::optional<size_t> length;
    std::vector<int32_t> rows;
  } cases[] = {
      {0, std::nullopt, {0, 1, 2, 3, 4}},
      {2, std::nullopt, {2, 3, 4}},
      {5, std::nullopt, {}},
      {9, std::nullopt, {}},
      {-2, std::nullopt, {3, 4}},
      {-9, std::nullopt, {0, 1, 2, 3, 4}},
      {1, 2, {1, 2}},
      {3, 100, {3, 4}},
      {-3, 1, {2}},
      {0, 0, {}},
      {2, SIZE_MAX, {2, 3, 4}},
  };
  auto t = table_of({{"n", seq_column(5)}});
  for (const auto& c : cases) {
    auto s = t.slice(c.offset, c.length);
    EXPECT_EQ(ints_of(*s.column_at(0)), c.rows) << c.offset;
    EXPECT_EQ(s.height(), c.rows.size());
  }
}

TEST(LedgerTable, ColumnOperationsAndTheirFailures) {
  LedgerTable t;
  ASSERT_TRUE(t.add_column("a", Column::from_texts({"x", "y"})).has_value());
  EXPECT_EQ(t.height(), 2u);
  // A column of another height is refused, and the table keeps its height of 2.
  EXPECT_FALSE(t.add_column("b", Column::from_texts({"x"})).has_value());  // wrong height
  ASSERT_TRUE(t.add_column("b", seq_column(2)).has_value());
  // Adding an existing name replaces the column and keeps its place, as names() still lists a
  // before b.
  ASSERT_TRUE(t.add_column("a", Column::from_texts({"p", "q"})).has_value());  // replaces in place
  EXPECT_EQ(t.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts_of(*t.find("a")), (Texts{"p", "q"}));

  EXPECT_FALSE(t.remove_column("zz").has_value());
  EXPECT_FALSE(t.column("zz").has_value());
  EXPECT_EQ(t.find("zz"), nullptr);
  // rename_all needs exactly one new name per column, and all of them distinct.
  EXPECT_FALSE(t.rename_all({"only"}).has_value());
  EXPECT_FALSE(t.rename_all({"s", "s"}).has_value());
  ASSERT_TRUE(t.rename_all({"s", "t"}).has_value());
  EXPECT_TRUE(t.has_column("t"));

  auto upper = [](const Column& c) -> Result<ColumnPtr> { return Column::from_texts({"P", "Q"}); };
  ASSERT_TRUE(t.replace_column("s", upper).has_value());
  EXPECT_EQ(texts_of(*t.find("s")), (Texts{"P", "Q"}));
  EXPECT_FALSE(t.replace_column("zz", upper).has_value());
  auto shorter = [](const Column&) -> Result<ColumnPtr> { return Column::from_texts({"P"}); };
  // A replacement whose height differs from the table's is refused.
  EXPECT_FALSE(t.replace_column("s", shorter).has_value());

  // select returns columns in the order asked for, not in the table's order.
  auto sel = t.select({"t", "s"});
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->names(), (std::vector<std::string>{"t", "s"}));
  auto missing = t.select({"s", "nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find("nope"), std::string::npos);

  ASSERT_TRUE(t.remove_column("s").has_value());
  EXPECT_EQ(t.width(), 1u);
}

TEST(LedgerTable, FilterByMask) {
  auto t = table_of({{"n", seq_column(4)}});
  auto f = t.filter(std::vector<uint8_t>{1, 0, 0, 1});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(ints_of(*f->column_at(0)), (std::vector<int32_t>{0, 3}));
  EXPECT_FALSE(t.filter(std::vector<uint8_t>{1}).has_value());
}

TEST(LedgerTable, StableSortByBytesWithNullsFirst) {
  auto t = table_of({
      {"k", Column::from_texts({"2", "10", std::nullopt, "2", "1", "é", "z", "10"})},
      {"n", seq_column(8)},
  });
  // Keys compare as bytes, nulls first, and ties keep row order: null (row 2), "1" (4), "10" (1,
  // 7), "2" (0, 3), "z" (6), then "é" (5), whose first UTF-8 byte is above 'z'.
  auto asc = t.sort_by({{"k"}});
  ASSERT_TRUE(asc.has_value());
  EXPECT_EQ(ints_of(*asc->find("n")), (std::vector<int32_t>{2, 4, 1, 7, 0, 3, 6, 5}));
  // Descending reverses the keys but not the ties: rows 0 and 3, and rows 1 and 7, stay in source
  // order, and the null comes last.
  auto desc = t.sort_by({{"k", true}});
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(ints_of(*desc->find("n")), (std::vector<int32_t>{5, 6, 0, 3, 1, 7, 4, 2}));
  EXPECT_FALSE(t.sort_by({{"missing"}}).has_value());
}

TEST(LedgerTable, MultiKeySortMatchesAReferenceOnWideAndNarrowKeys) {
  // Few distinct values pack into one integer; many take the comparator path.
  for (int distinct : {3, 5000}) {
    // Seeding with the distinct count makes each run repeatable.
    std::mt19937 rng(distinct);
    const size_t n = 60000;
    Texts a, b;
    std::vector<double> x;
    for (size_t i = 0; i < n; ++i) {
      a.push_back(std::to_string(rng() % distinct));
      b.push_back(rng() % 11 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(rng() % distinct)));
      x.push_back(static_cast<double>(rng() % 7) - 3.0);
    }
    auto t = table_of({{"a", Column::from_texts(a)}, {"b", Column::from_texts(b)}, {"x", Column::make_f64(x)}});
    std::vector<SortKey> keys{{"a"}, {"b", true}, {"x"}};
    auto perm = t.sort_indices(keys);
    ASSERT_TRUE(perm.has_value());
    std::vector<uint32_t> expect(n);
    for (size_t i = 0; i < n; ++i) expect[i] = static_cast<uint32_t>(i);
    // A stable sort of row numbers gives the reference, with ties falling back to source order;
    // string comparison of decimal text matches the byte order that sort_indices uses.
    std::stable_sort(expect.begin(), expect.end(), [&](uint32_t l, uint32_t r) {
      if (*a[l] != *a[r]) return *a[l] < *a[r];
      // nullopt compares below any value, so > places nulls after all values in this descending
      // key.
      if (b[l] != b[r]) return b[l] > b[r];  // descending, null last
      return x[l] < x[r];
    });
    EXPECT_EQ(*perm, expect) << distinct;
  }
}

TEST(LedgerTable, AppendRowsNeedsMatchingColumns) {
  auto top = table_of({{"a", Column::from_texts({"x"})}, {"n", seq_column(1)}});
  auto below = table_of({{"a", Column::from_texts({"y", "z"})}, {"n", seq_column(2)}});
  // Rows of below follow those of top, which is why n reads 0, 0, 1.
  auto both = top.append_rows(below);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(texts_of(*both->find("a")), (Texts{"x", "y", "z"}));
  EXPECT_EQ(ints_of(*both->find("n")), (std::vector<int32_t>{0, 0, 1}));

  auto renamed = table_of({{"b", Column::from_texts({"y"})}, {"n", seq_column(1)}});
  // Appending needs the same column names, types and count; a change in any one of them fails.
  EXPECT_FALSE(top.append_rows(renamed).has_value());
  auto retyped = table_of({{"a", Column::from_texts({"y"})}, {"n", Column::make_f64({1.0})}});
  EXPECT_FALSE(top.append_rows(retyped).has_value());
  auto fewer = table_of({{"a", Column::from_texts({"y"})}});
  EXPECT_FALSE(top.append_rows(fewer).has_value());
}

TEST(LedgerTable, LeftJoinKeepsEveryLeftRowOncePerMatch) {
  auto auxiliary_detail = table_of({{"k", Column::from_texts({"a", "b", "c", std::nullopt})}, {"d", seq_column(4)}});
  auto journal = table_of({
      {"k", Column::from_texts({"b", "a", "b", std::nullopt})},
      {"编号", Column::make_i32({10, 20, 30, 40})},
  });
  // Left rows keep their order, each repeated once per matching right row in right order. A null
  // key matches nothing, not even the right's null, and unmatched rows get null right columns. The
  // output has the left's columns, then the right's other than the key.
  auto j = auxiliary_detail.left_join(journal, "k");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->names(), (std::vector<std::string>{"k", "d", "编号"}));
  EXPECT_EQ(texts_of(*j->find("k")), (Texts{"a", "b", "b", "c", std::nullopt}));
  EXPECT_EQ(ints_of(*j->find("d")), (std::vector<int32_t>{0, 1, 1, 2, 3}));
  EXPECT_EQ(ints_of(*j->find("编号")), (std::vector<int32_t>{20, 10, 30, -1, -1}));

  // Every left row matched at most once (its columns kept as they are), and a repeat
  // only at the last matched row.
  struct Case {
    Texts right_keys;
    std::vector<int32_t> d, numbers;
  } cases[] = {
      {{"c", "a", "b"}, {0, 1, 2, 3}, {20, 30, 10, -1}},
      {{"c", "a", "b", "c"}, {0, 1, 2, 2, 3}, {20, 30, 10, 40, -1}},
  };
  // In the second case c appears twice on the right, so left row 2 comes out twice, with 10 from
  // right row 0 and 40 from right row 3.
  for (const auto& c : cases) {
    std::vector<int32_t> numbers{10, 20, 30, 40};
    // Only as many numbers as there are right keys, so right row r carries 10 * (r + 1).
    numbers.resize(c.right_keys.size());
    auto right = table_of({{"k", Column::from_texts(c.right_keys)}, {"编号", Column::make_i32(numbers)}});
    auto once = auxiliary_detail.left_join(right, "k");
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(ints_of(*once->find("d")), c.d);
    EXPECT_EQ(ints_of(*once->find("编号")), c.numbers);
  }

  auto clash = table_of({{"k", Column::from_texts({"a"})}, {"d", seq_column(1)}});
  // A right column named like a left column other than the key makes the join fail.
  EXPECT_FALSE(auxiliary_detail.left_join(clash, "k").has_value());
  // The join key must exist, and "zz" is in neither table.
  EXPECT_FALSE(auxiliary_detail.left_join(journal, "zz").has_value());
}

// Enough rows for the parallel lookups, keys repeated on the right and missing on the left,
// against the plain definition: each left row once per matching right row, in right row order.
TEST(LedgerTable, LargeLeftJoinMatchesTheDefinition) {
  const size_t left_rows = 40000, right_rows = 50000;
  TextColumnBuilder left_keys, right_keys;
  for (size_t i = 0; i < left_rows; ++i) {
    // Every 97th left key and every 89th right key is null. Left keys run up to k29999 but right
    // keys only to k19999, so many left rows find no match.
    if (i % 97 == 0) left_keys.append_null();
    else left_keys.append(std::string_view("k" + std::to_string(i * 7 % 30000)));
  }
  for (size_t i = 0; i < right_rows; ++i) {
    if (i % 89 == 0) right_keys.append_null();
    else right_keys.append(std::string_view("k" + std::to_string((i * 13) % 20000)));
  }
  auto left = table_of({{"k", left_keys.finish()}, {"d", seq_column(left_rows)}});
  auto right = table_of({{"k", right_keys.finish()}, {"编号", seq_column(right_rows)}});
  auto joined = left.left_join(right, "k");
  ASSERT_TRUE(joined.has_value());

  // The reference maps each right key to its rows in ascending order, the order in which the join
  // must repeat them.
  std::map<std::string, std::vector<int32_t>> rows_of;
  for (size_t r = 0; r < right_rows; ++r)
    if (auto key = right.find("k")->text(r)) rows_of[std::string(*key)].push_back(int32_t(r));
  std::vector<int32_t> d, numbers;
  for (size_t l = 0; l < left_rows; ++l) {
    auto key = left.find("k")->text(l);
    auto it = key ? rows_of.find(std::string(*key)) : rows_of.end();
    if (it == rows_of.end()) {
      d.push_back(int32_t(l));
      numbers.push_back(-1);
      continue;
    }
    for (int32_t r : it->second) {
      d.push_back(int32_t(l));
      numbers.push_back(r);
    }
  }
  EXPECT_EQ(ints_of(*joined->find("d")), d);
  EXPECT_EQ(ints_of(*joined->find("编号")), numbers);
}

TEST(LedgerTable, LargeTakeIsExactAcrossThreads) {
  const size_t n = 200000;
  Texts v;
  for (size_t i = 0; i < n; ++i)
    v.push_back(i % 13 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)));
  auto t = table_of({{"s", Column::from_texts(v)}, {"n", seq_column(n)}});
  std::vector<uint32_t> rev(n);
  // rev maps output row i to source row n - 1 - i.
  for (size_t i = 0; i < n; ++i) rev[i] = static_cast<uint32_t>(n - 1 - i);
  auto r = t.take(rev);
  for (size_t i = 0; i < n; i += 997) {
    EXPECT_EQ(r.find("n")->i32(i), static_cast<int32_t>(n - 1 - i));
    auto s = r.find("s")->text(i);
    EXPECT_EQ(s.has_value(), v[n - 1 - i].has_value());
    if (s) {
      EXPECT_EQ(*s, *v[n - 1 - i]);
    }
  }
}

TEST(LedgerTable, TakeConsumingGathersLikeTakeAndLetsTheColumnsGo) {
  auto text = Column::from_texts({"a", std::nullopt, "c"});
  ColumnPtr only_here = seq_column(3);
  // The weak pointer watches the column, which only the table below holds once only_here is moved
  // into it.
  std::weak_ptr<const Column> numbers = only_here;
  LedgerTable owner = table_of({{"s", text}, {"n", std::move(only_here)}});
  const std::vector<uint32_t> rows = {2, kNullRow, 0, 0};
  const LedgerTable expected = owner.take(rows);

  // take_consuming gathers from owner's columns and drops owner's hold on them, which leaves owner
  // with no columns.
  LedgerTable taken = std::move(owner).take_consuming(rows);
  EXPECT_TRUE(taken.equals(expected));
  EXPECT_TRUE(numbers.expired());                               // held by the given-up table alone: gone
  EXPECT_EQ(texts_of(*text), (Texts{"a", std::nullopt, "c"}));  // held elsewhere too: untouched
  EXPECT_EQ(owner.width(), 0u);
}

}  // namespace
}  // namespace varnetta::engine

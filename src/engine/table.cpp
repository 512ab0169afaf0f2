/*
 * Stores typed columns (text, f64 or i32) with an optional validity vector, and builds tables of
 * named, equal-height columns on top of them. Columns are shared through pointers and never
 * changed in place: every operation builds new columns. Most row operations reduce to
 * Column::take, which gathers a list of row indices, where kNullRow produces a null row.
 * LedgerTable adds name lookup, sorting by dense value ranks, row appending and a hashed left join
 * on a text key. Work on large inputs is spread over the TBB pool, and work on small inputs stays
 * on the calling thread.
 */
#include "engine/table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

namespace varnetta::engine {
namespace {

// Below this many rows a column operation runs on the calling thread: the pool's
// hand-off costs more than the work.
constexpr size_t kParallelRows = 1u << 15;

// Calls body with half-open row ranges [b, e). Below 32768 rows it makes one call with (0, n) on
// the calling thread. Otherwise it hands chunks of about 8192 rows to the pool, so a body must
// write only to its own rows.
template <class F>
void for_rows(size_t n, F&& body) {
  if (n < kParallelRows) {
    body(size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kParallelRows / 4),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// Calls body once per column index. It runs in parallel only with at least two columns and at
// least the row threshold, since smaller work finishes sooner inline.
template <class F>
void for_columns(size_t width, size_t height, F&& body) {
  if (width < 2 || height < kParallelRows) {
    for (size_t c = 0; c < width; ++c) body(c);
    return;
  }
  tbb::parallel_for(size_t{0}, width, [&](size_t c) { body(c); });
}

// Sorts on the pool only where the range is large enough to pay for the hand-off.
template <class It, class Less>
void sort_range(It first, It last, Less less) {
  if (static_cast<size_t>(last - first) < kParallelRows) std::sort(first, last, less);
  else tbb::parallel_sort(first, last, less);
}

// Wraps the name in curly double quotes for the error messages below.
std::string quoted(std::string_view name) { return "“" + std::string(name) + "”"; }

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::text: return "text";
    case ColumnType::f64: return "f64";
    case ColumnType::i32: return "i32";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// ---------------------------------------------------------------------------
// Column

std::optional<std::string_view> Column::text(size_t row) const noexcept {
  // Gives nullopt both for a null row and for a column of another type, so the result alone does
  // not tell the two apart.
  if (type_ != ColumnType::text || is_null(row)) return std::nullopt;
  return text_at(row);
}

std::optional<double> Column::f64(size_t row) const noexcept {
  if (type_ != ColumnType::f64 || is_null(row)) return std::nullopt;
  return f64s_[row];
}

std::optional<int32_t> Column::i32(size_t row) const noexcept {
  if (type_ != ColumnType::i32 || is_null(row)) return std::nullopt;
  return i32s_[row];
}

namespace {
// A validity vector with no false entry is stored as empty.
std::vector<uint8_t> normalized_validity(std::vector<uint8_t> valid) {
  // Example: {1,2,0} becomes {1,1,0}, and {3,1} becomes empty, meaning every row is present. An
  // empty input also stays empty.
  if (std::all_of(valid.begin(), valid.end(), [](uint8_t v) { return v != 0; })) return {};
  for (auto& v : valid) v = v ? 1 : 0;
  return valid;
}
}  // namespace

ColumnPtr Column::make_f64(std::vector<double> values, std::vector<uint8_t> valid) {
  auto c = std::shared_ptr<Column>(new Column());
  c->type_ = ColumnType::f64;
  c->size_ = values.size();
  // A validity vector of another length is cut, or padded with present rows. Null slots are then
  // zeroed, so the stored value of a null row is always 0.
  if (!valid.empty() && valid.size() != values.size()) valid.resize(values.size(), 1);
  c->valid_ = normalized_validity(std::move(valid));
  for (size_t i = 0; i < c->valid_.size(); ++i)
    if (!c->valid_[i]) values[i] = 0;
  c->f64s_ = std::move(values);
  return c;
}

ColumnPtr Column::make_i32(std::vector<int32_t> values, std::vector<uint8_t> valid) {
  auto c = std::shared_ptr<Column>(new Column());
  c->type_ = ColumnType::i32;
  c->size_ = values.size();
  if (!valid.empty() && valid.size() != values.size()) valid.resize(values.size(), 1);
  c->valid_ = normalized_validity(std::move(valid));
  for (size_t i = 0; i < c->valid_.size(); ++i)
    if (!c->valid_[i]) values[i] = 0;
  c->i32s_ = std::move(values);
  return c;
}

ColumnPtr Column::make_text(std::string bytes, std::vector<uint64_t> offsets, std::vector<uint8_t> valid) {
  auto c = std::shared_ptr<Column>(new Column());
  c->type_ = ColumnType::text;
  // Offsets hold one more entry than rows: row i spans bytes [offsets[i], offsets[i+1]). Empty
  // offsets become {0}, a column of zero rows.
  if (offsets.empty()) offsets.push_back(0);
  c->size_ = offsets.size() - 1;
  if (!valid.empty() && valid.size() != c->size_) valid.resize(c->size_, 1);
  c->valid_ = normalized_validity(std::move(valid));
  c->bytes_ = std::move(bytes);
  c->offsets_ = std::move(offsets);
  return c;
}

ColumnPtr Column::from_texts(std::span<const std::optional<std::string>> values) {
  TextColumnBuilder b(values.size());
  for (const auto& v : values) {
    if (v) b.append(std::string_view(*v));
    else b.append_null();
  }
  return b.finish();
}

ColumnPtr Column::from_texts(std::initializer_list<std::optional<std::string>> values) {
  return from_texts(std::span<const std::optional<std::string>>(values.begin(), values.size()));
}

ColumnPtr Column::nulls(ColumnType type, size_t size) {
  // Every row is null. Values are zero and text offsets are all 0, so each text row is an empty
  // span.
  std::vector<uint8_t> valid(size, 0);
  switch (type) {
    case ColumnType::f64: return make_f64(std::vector<double>(size), std::move(valid));
    case ColumnType::i32: return make_i32(std::vector<int32_t>(size), std::move(valid));
    case ColumnType::text: return make_text({}, std::vector<uint64_t>(size + 1, 0), std::move(valid));
  }
  return nullptr;
}

ColumnPtr Column::take(std::span<const uint32_t> rows) const {
  // Rows may repeat or come in any order. Validity is built only when the source has nulls or a
  // kNullRow appears; otherwise it stays empty, meaning all rows are present.
  const size_t n = rows.size();
  bool any_null_row = std::find(rows.begin(), rows.end(), kNullRow) != rows.end();
  std::vector<uint8_t> valid;
  if (has_nulls() || any_null_row) {
    valid.resize(n);
    for_rows(n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) valid[i] = rows[i] != kNullRow && !is_null(rows[i]);
    });
  }
  switch (type_) {
    case ColumnType::f64: {
      std::vector<double> out(n);
      for_rows(n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = rows[i] == kNullRow ? 0.0 : f64s_[rows[i]];
      });
      return make_f64(std::move(out), std::move(valid));
    }
    case ColumnType::i32: {
      std::vector<int32_t> out(n);
      for_rows(n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = rows[i] == kNullRow ? 0 : i32s_[rows[i]];
      });
      return make_i32(std::move(out), std::move(valid));
    }
    case ColumnType::text: {
      std::vector<uint64_t> offsets(n + 1);
      offsets[0] = 0;
      // Offsets are prefix sums, so they are built serially. The byte copies then run in parallel
      // because each row writes its own disjoint range. Example: source rows of lengths 3 and 1
      // give offsets {0,3,4}.
      for (size_t i = 0; i < n; ++i) {
        uint64_t len = rows[i] == kNullRow ? 0 : offsets_[rows[i] + 1] - offsets_[rows[i]];
        offsets[i + 1] = offsets[i] + len;
      }
      std::string bytes(offsets[n], '\0');
      for_rows(n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          if (rows[i] == kNullRow) continue;
          std::memcpy(bytes.data() + offsets[i], bytes_.data() + offsets_[rows[i]], offsets[i + 1] - offsets[i]);
        }
      });
      return make_text(std::move(bytes), std::move(offsets), std::move(valid));
    }
  }
  return nullptr;
}

ColumnPtr Column::slice(size_t start, size_t length) const {
  // Clamped to the column. A start past the end gives zero rows, and on 10 rows slice(8, 5) takes
  // rows 8 and 9.
  start = std::min(start, size_);
  length = std::min(length, size_ - start);
  std::vector<uint32_t> rows(length);
  std::iota(rows.begin(), rows.end(), static_cast<uint32_t>(start));
  return take(rows);
}

ColumnPtr Column::filter(std::span<const uint8_t> keep) const {
  std::vector<uint32_t> rows;
  rows.reserve(size_);
  // A non-zero byte keeps its row. Rows past the end of keep are dropped.
  for (size_t i = 0; i < size_ && i < keep.size(); ++i)
    if (keep[i]) rows.push_back(static_cast<uint32_t>(i));
  return take(rows);
}

ColumnPtr Column::shift(int64_t periods) const {
  std::vector<uint32_t> rows(size_);
  const int64_t n = static_cast<int64_t>(size_);
  // Positive periods move values down and fill the top with nulls; negative periods move them up.
  // Example: on 3 rows, periods 1 gives rows {null, 0, 1}, and periods 5 gives all nulls.
  for (int64_t i = 0; i < n; ++i) {
    int64_t from = i - periods;
    rows[i] = (from < 0 || from >= n) ? kNullRow : static_cast<uint32_t>(from);
  }
  return take(rows);
}

Result<ColumnPtr> Column::concat(const Column& below) const {
  if (type_ != below.type_) {
    return fail("无法连接类型不同的列（" + std::string(column_type_name(type_)) + "、" +
                std::string(column_type_name(below.type_)) + "）");
  }
  // The result holds this column's rows followed by below's. Validity is built only when either
  // side has nulls.
  const size_t n = size_ + below.size_;
  std::vector<uint8_t> valid;
  if (has_nulls() || below.has_nulls()) {
    valid.reserve(n);
    for (size_t i = 0; i < size_; ++i) valid.push_back(!is_null(i));
    for (size_t i = 0; i < below.size_; ++i) valid.push_back(!below.is_null(i));
  }
  switch (type_) {
    case ColumnType::f64: {
      std::vector<double> v(f64s_);
      v.insert(v.end(), below.f64s_.begin(), below.f64s_.end());
      return make_f64(std::move(v), std::move(valid));
    }
    case ColumnType::i32: {
      std::vector<int32_t> v(i32s_);
      v.insert(v.end(), below.i32s_.begin(), below.i32s_.end());
      return make_i32(std::move(v), std::move(valid));
    }
    case ColumnType::text: {
      std::string bytes = bytes_ + below.bytes_;
      std::vector<uint64_t> offsets(offsets_);
      const uint64_t base = bytes_.size();
      // Below's offsets are shifted by this column's byte count, and its leading 0 is skipped.
      // Example: "ab" {0,2} with "c" {0,1} gives "abc" {0,2,3}.
      for (size_t i = 1; i < below.offsets_.size(); ++i) offsets.push_back(base + below.offsets_[i]);
      return make_text(std::move(bytes), std::move(offsets), std::move(valid));
    }
  }
  return fail("unknown column type");
}

bool Column::equals(const Column& other) const {
  if (type_ != other.type_ || size_ != other.size_) return false;
  // A null row matches only a null row, whatever value it stores. Two NaNs count as equal, and
  // text compares byte for byte.
  for (size_t i = 0; i < size_; ++i) {
    if (is_null(i) != other.is_null(i)) return false;
    if (is_null(i)) continue;
    switch (type_) {
      case ColumnType::f64:
        if (!(f64s_[i] == other.f64s_[i]) && !(std::isnan(f64s_[i]) && std::isnan(other.f64s_[i]))) return false;
        break;
      case ColumnType::i32:
        if (i32s_[i] != other.i32s_[i]) return false;
        break;
      case ColumnType::text:
        if (text_at(i) != other.text_at(i)) return false;
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TextColumnBuilder

TextColumnBuilder::TextColumnBuilder(size_t rows_hint, size_t bytes_hint) {
  offsets_.reserve(rows_hint + 1);
  bytes_.reserve(bytes_hint);
}

void TextColumnBuilder::append(std::string_view value) {
  bytes_.append(value);
  offsets_.push_back(bytes_.size());
  // valid_ stays empty until the first null, so a column without nulls never carries a validity
  // vector.
  if (!valid_.empty()) valid_.push_back(1);
}

void TextColumnBuilder::append_null() {
  // On the first null, every earlier row is marked present. After that, each append keeps valid_
  // in step with the rows.
  if (valid_.empty()) valid_.assign(size(), 1);
  offsets_.push_back(bytes_.size());
  valid_.push_back(0);
}

// Hands over the buffers and resets the builder to zero rows (offsets {0}), so it can build
// another column.
ColumnPtr TextColumnBuilder::finish() {
  auto c = Column::make_text(std::move(bytes_), std::move(offsets_), std::move(valid_));
  bytes_.clear();
  offsets_.assign(1, 0);
  valid_.clear();
  return c;
}

// ---------------------------------------------------------------------------
// LedgerTable

std::optional<size_t> LedgerTable::index_of(std::string_view name) const noexcept {
  // Linear scan; the first column with the name wins.
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  return std::nullopt;
}

const Column* LedgerTable::find(std::string_view name) const noexcept {
  auto i = index_of(name);
  return i ? columns_[*i].get() : nullptr;
}

Result<ColumnPtr> LedgerTable::column(std::string_view name) const {
  if (auto i = index_of(name)) return columns_[*i];
  return fail("找不到列" + quoted(name));
}

Result<void> LedgerTable::add_column(std::string name, ColumnPtr column) {
  if (!column) return fail("列" + quoted(name) + "为空");
  // The first column added to an empty table sets its height, and every later column must match
  // it.
  if (!columns_.empty() && column->size() != height_) {
    return fail("列" + quoted(name) + "的行数（" + std::to_string(column->size()) + "）与表的行数（" +
                std::to_string(height_) + "）不一致");
  }
  if (columns_.empty()) height_ = column->size();
  // A name already present is replaced in its place, which keeps the column order.
  if (auto i = index_of(name)) {
    columns_[*i] = std::move(column);
  } else {
    names_.push_back(std::move(name));
    columns_.push_back(std::move(column));
  }
  return {};
}

Result<void> LedgerTable::remove_column(std::string_view name) {
  auto i = index_of(name);
  if (!i) return fail("找不到列" + quoted(name));
  names_.erase(names_.begin() + static_cast<ptrdiff_t>(*i));
  columns_.erase(columns_.begin() + static_cast<ptrdiff_t>(*i));
  // Removing the last column resets the height, so the next column added may have any length.
  if (columns_.empty()) height_ = 0;
  return {};
}

Result<void> LedgerTable::rename_all(std::vector<std::string> names) {
  // Renames by position. The count must equal the column count and the names must all differ;
  // otherwise the names stay as they were.
  if (names.size() != columns_.size()) {
    return fail("列名数量（" + std::to_string(names.size()) + "）与列数（" + std::to_string(columns_.size()) +
                "）不一致");
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& n : names)
    if (!seen.insert(n).second) return fail("列名" + quoted(n) + "重复");
  names_ = std::move(names);
  return {};
}

Result<void> LedgerTable::replace_column(std::string_view name,
                                         const std::function<Result<ColumnPtr>(const Column&)>& fn) {
  auto i = index_of(name);
  if (!i) return fail("找不到列" + quoted(name));
  // An error from fn is passed on. A null result, or a column of another height, is refused and
  // the table is left unchanged.
  auto replaced = fn(*columns_[*i]);
  if (!replaced) return std::unexpected(replaced.error());
  if (!*replaced || (*replaced)->size() != height_) return fail("列" + quoted(name) + "的行数与表的行数不一致");
  columns_[*i] = std::move(*replaced);
  return {};
}

LedgerTable LedgerTable::slice(int64_t offset, std::optional<size_t> length) const {
  const int64_t h = static_cast<int64_t>(height_);
  // A negative offset counts from the end. Example: with 10 rows, offset −3 gives start 7; length
  // 5 gives end 12, clamped to 10, so 3 rows. Offset −20 gives start 0.
  int64_t start = offset < 0 ? std::max<int64_t>(offset + h, 0) : offset;
  start = std::clamp<int64_t>(start, 0, h);
  int64_t end = h;
  if (length) {
    // start + length, saturating, then clamped.
    end = static_cast<int64_t>(std::min<uint64_t>(*length, static_cast<uint64_t>(h))) + start;
    end = std::clamp<int64_t>(end, 0, h);
  }
  std::vector<uint32_t> rows(static_cast<size_t>(end - start));
  std::iota(rows.begin(), rows.end(), static_cast<uint32_t>(start));
  LedgerTable t = take(rows);
  return t;
}

Result<LedgerTable> LedgerTable::filter(std::span<const uint8_t> keep) const {
  if (keep.size() != height_) {
    return fail("筛选条件的行数（" + std::to_string(keep.size()) + "）与表的行数（" + std::to_string(height_) +
                "）不一致");
  }
  std::vector<uint32_t> rows;
  rows.reserve(height_);
  for (size_t i = 0; i < height_; ++i)
    if (keep[i]) rows.push_back(static_cast<uint32_t>(i));
  // When every row is kept, a copy sharing the same columns is returned without gathering.
  if (rows.size() == height_) return *this;
  return take(rows);
}

LedgerTable LedgerTable::take(std::span<const uint32_t> rows) const {
  LedgerTable out;
  out.names_ = names_;
  out.columns_.resize(columns_.size());
  out.height_ = rows.size();
  // Each column is gathered on its own, in parallel for wide, large tables. Names are copied
  // unchanged.
  for_columns(columns_.size(), rows.size(), [&](size_t c) { out.columns_[c] = columns_[c]->take(rows); });
  return out;
}

LedgerTable LedgerTable::take_consuming(std::span<const uint32_t> rows) && {
  LedgerTable out;
  out.names_ = std::move(names_);
  out.columns_.resize(columns_.size());
  out.height_ = rows.size();
  // Each source pointer is dropped right after its column is gathered. A column held by nothing
  // else is then freed before the next one is built, and the source ends up empty.
  for (size_t c = 0; c < columns_.size(); ++c) {
    out.columns_[c] = columns_[c]->take(rows);
    columns_[c].reset();
  }
  *this = LedgerTable();
  return out;
}

Result<LedgerTable> LedgerTable::select(std::span<const std::string_view> names) const {
  LedgerTable out;
  out.height_ = height_;
  // Columns are shared, not copied, in the order of names. Any missing name fails the whole
  // selection, and no names gives an empty table of height 0.
  for (auto name : names) {
    auto i = index_of(name);
    if (!i) return fail("缺少列" + quoted(name));
    out.names_.emplace_back(name);
    out.columns_.push_back(columns_[*i]);
  }
  if (out.columns_.empty()) out.height_ = 0;
  return out;
}

namespace {

// Dense ranks of a column's values: 1..d in ascending value order, 0 for null.
// Returns d (the number of distinct non-null values).
uint32_t rank_column(const Column& col, std::vector<uint32_t>& ranks) {
  const size_t n = col.size();
  ranks.assign(n, 0);
  // Collects the present values, sorts them and removes duplicates, then gives each row the
  // 1-based position of its value by binary search. Example: 5, null, 2, 5 gives distinct {2,5},
  // ranks {2,0,1,2}, and returns 2. Values equal under less share a rank, so -0.0 and 0.0 rank
  // alike.
  auto assign_ranks = [&](auto value_of, auto less) {
    using V = decltype(value_of(size_t{0}));
    std::vector<V> distinct;
    distinct.reserve(std::min<size_t>(n, 1024));
    for (size_t i = 0; i < n; ++i)
      if (!col.is_null(i)) distinct.push_back(value_of(i));
    sort_range(distinct.begin(), distinct.end(), less);
    auto eq = [&](const V& a, const V& b) { return !less(a, b) && !less(b, a); };
    distinct.erase(std::unique(distinct.begin(), distinct.end(), eq), distinct.end());
    for_rows(n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        if (col.is_null(i)) continue;
        auto it = std::lower_bound(distinct.begin(), distinct.end(), value_of(i), less);
        ranks[i] = static_cast<uint32_t>(it - distinct.begin()) + 1;
      }
    });
    return static_cast<uint32_t>(distinct.size());
  };
  switch (col.type()) {
    case ColumnType::i32: return assign_ranks([&](size_t i) { return col.i32_at(i); }, std::less<int32_t>());
    case ColumnType::f64:
      // NaN after every number, so the order is total.
      return assign_ranks([&](size_t i) { return col.f64_at(i); },
                          [](double a, double b) {
                            if (std::isnan(a)) return false;
                            if (std::isnan(b)) return true;
                            return a < b;
                          });
    case ColumnType::text: {
      // The present rows sorted by their texts, then ranked in one walk: no per-value
      // allocation, four bytes per row. string_view compares as unsigned bytes, which
      // is the UTF-8 byte order.
      std::vector<uint32_t> rows;
      rows.reserve(n);
      for (size_t i = 0; i < n; ++i)
        if (!col.is_null(i)) rows.push_back(static_cast<uint32_t>(i));
      sort_range(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) { return col.text_at(a) < col.text_at(b); });
      // Counts runs of equal texts in sorted order. Equal texts share a rank, and the smallest
      // text gets 1.
      uint32_t distinct = 0;
      for (size_t k = 0; k < rows.size(); ++k) {
        if (k == 0 || col.text_at(rows[k]) != col.text_at(rows[k - 1])) ++distinct;
        ranks[rows[k]] = distinct;
      }
      return distinct;
    }
  }
  return 0;
}

}  // namespace

Result<std::vector<uint32_t>> LedgerTable::sort_indices(std::span<const SortKey> keys) const {
  // Ties are broken by the original row index, so the order is stable. Row indices must stay below
  // kNullRow because they are uint32_t and the packed path keeps them in the low 32 bits.
  if (height_ >= kNullRow) return fail("表的行数过多，无法排序");
  std::vector<const Column*> cols;
  for (const auto& k : keys) {
    const Column* c = find(k.name);
    if (!c) return fail("找不到排序列" + quoted(k.name));
    cols.push_back(c);
  }
  const size_t n = height_;
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  // With fewer than two rows or no keys, the identity order is the result.
  if (n < 2 || keys.empty()) return perm;

  std::vector<std::vector<uint32_t>> ranks(keys.size());
  std::vector<uint32_t> distinct(keys.size());
  for_columns(keys.size(), n, [&](size_t k) { distinct[k] = rank_column(*cols[k], ranks[k]); });
  // Descending reverses the whole order, nulls included.
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!keys[k].descending) continue;
    // Rank r becomes d+1−r. With d = 3, rank 1 becomes 3, rank 3 becomes 1 and a null (0) becomes
    // 4. Nulls therefore sort first ascending and last descending.
    const uint32_t top = distinct[k] + 1;
    for (auto& r : ranks[k]) r = top - r;
  }

  unsigned bits = 0;
  // Each key gets bit_width(d+1) bits, which is enough for ranks up to d+1 after reversal.
  // Example: keys with 3 and 100 distinct values take 3 + 7 = 10 bits and pack. Above 32 bits, the
  // code compares rank vectors instead.
  for (auto d : distinct) bits += std::bit_width(static_cast<uint64_t>(d) + 1);
  if (bits <= 32) {
    // Pack the ranks above the row index: every packed key is unique, so an
    // unstable parallel sort yields the stable order.
    std::vector<uint64_t> packed(n);
    for_rows(n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        uint64_t key = 0;
        for (size_t k = 0; k < keys.size(); ++k)
          key = (key << std::bit_width(static_cast<uint64_t>(distinct[k]) + 1)) | ranks[k][i];
        packed[i] = (key << 32) | i;
      }
    });
    sort_range(packed.begin(), packed.end(), std::less<uint64_t>());
    for (size_t i = 0; i < n; ++i) perm[i] = static_cast<uint32_t>(packed[i]);
    return perm;
  }
  // Compares ranks key by key, then the row index, which gives the same stable order as the packed
  // path.
  sort_range(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
    for (const auto& r : ranks)
      if (r[a] != r[b]) return r[a] < r[b];
    return a < b;
  });
  return perm;
}

Result<LedgerTable> LedgerTable::sort_by(std::span<const SortKey> keys) const {
  auto perm = sort_indices(keys);
  if (!perm) return std::unexpected(perm.error());
  return take(*perm);
}

Result<LedgerTable> LedgerTable::append_rows(const LedgerTable& below) const {
  // Names must match in count and order, and each column's type must agree. The combined height
  // must stay below kNullRow so row indices still fit.
  if (below.names_ != names_) return fail("两个表的列不一致，无法合并");
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c]->type() != below.columns_[c]->type()) {
      return fail("列" + quoted(names_[c]) + "的类型不一致，无法合并");
    }
  }
  if (height_ + below.height_ >= kNullRow) return fail("合并后的表行数过多");
  LedgerTable out;
  out.names_ = names_;
  out.columns_.resize(columns_.size());
  out.height_ = height_ + below.height_;
  for (size_t c = 0; c < columns_.size(); ++c) {
    auto joined = columns_[c]->concat(*below.columns_[c]);
    if (!joined) return std::unexpected(joined.error());
    out.columns_[c] = std::move(*joined);
  }
  return out;
}

Result<LedgerTable> LedgerTable::left_join(const LedgerTable& right, std::string_view key) const {
  const Column* lk = find(key);
  const Column* rk = right.find(key);
  // The key must be a text column on both sides. The right's other columns must not repeat a left
  // name; this is checked before any work. The key column comes from the left only.
  if (!lk || !rk) return fail("连接列" + quoted(key) + "不存在");
  if (lk->type() != ColumnType::text || rk->type() != ColumnType::text) {
    return fail("连接列" + quoted(key) + "不是文本列");
  }
  for (size_t c = 0; c < right.width(); ++c) {
    if (right.names_[c] != key && has_column(right.names_[c])) {
      return fail("连接后列" + quoted(right.names_[c]) + "重复");
    }
  }
  // Right rows by key in an open-addressing table of each key's first and last row, the
  // rows of one key chained in row order; the left rows then look up their first match
  // in parallel.
  const size_t right_height = right.height_;
  std::vector<size_t> hashes(right_height);
  for_rows(right_height, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r)
      if (!rk->is_null(r)) hashes[r] = std::hash<std::string_view>()(rk->text_at(r));
  });
  // The slot count is a power of two, at least twice the right rows and at least 16. The table is
  // then at most half full, so linear probing always reaches an empty slot. Example: 100 right
  // rows give 256 slots, mask 255.
  const size_t mask = std::bit_ceil(std::max<size_t>(16, right_height * 2)) - 1;
  std::vector<uint32_t> first(mask + 1, kNullRow), last(mask + 1, kNullRow);
  std::vector<uint32_t> next(right_height, kNullRow);
  // The slot holding `text`'s rows, or the empty slot where they would go.
  auto slot_of = [&](std::string_view text, size_t hash) {
    size_t i = hash & mask;
    while (first[i] != kNullRow && (hashes[first[i]] != hash || rk->text_at(first[i]) != text)) i = (i + 1) & mask;
    return i;
  };
  // Filled serially in row order, so each chain lists a key's right rows in ascending order. last
  // gives the tail to append to, and null keys never enter.
  for (size_t r = 0; r < right_height; ++r) {
    if (rk->is_null(r)) continue;
    const size_t i = slot_of(rk->text_at(r), hashes[r]);
    if (first[i] == kNullRow) first[i] = static_cast<uint32_t>(r);
    else next[last[i]] = static_cast<uint32_t>(r);
    last[i] = static_cast<uint32_t>(r);
  }
  std::vector<uint32_t> first_match(height_, kNullRow);
  // Lookups only read the table, so they run in parallel. Null left keys and keys absent on the
  // right keep kNullRow.
  for_rows(height_, [&](size_t b, size_t e) {
    for (size_t l = b; l < e; ++l) {
      if (lk->is_null(l)) continue;
      const std::string_view text = lk->text_at(l);
      first_match[l] = first[slot_of(text, std::hash<std::string_view>()(text))];
    }
  });
  std::vector<uint32_t> left_rows, right_rows;
  left_rows.reserve(height_);
  right_rows.reserve(height_);
  // Each left row once, in order (every key matched at most once, the usual case): the
  // left columns are taken as they are rather than copied row by row.
  bool left_as_is = true;
  for (size_t l = 0; l < height_; ++l) {
    uint32_t r = first_match[l];
    // An unmatched left row is kept once with kNullRow on the right, which take turns into nulls
    // in every right column.
    if (r == kNullRow) {
      left_rows.push_back(static_cast<uint32_t>(l));
      right_rows.push_back(kNullRow);
      continue;
    }
    // One output row for each matching right row, in chain order, so a key matched twice repeats
    // its left row.
    for (; r != kNullRow; r = next[r]) {
      left_rows.push_back(static_cast<uint32_t>(l));
      right_rows.push_back(r);
    }
    if (left_rows.size() >= kNullRow) return fail("连接后的表行数过多");
    // Stays true only while every left row so far has produced exactly one output row.
    left_as_is = left_as_is && left_rows.size() == l + 1;
  }
  LedgerTable out = left_as_is ? *this : take(left_rows);
  for (size_t c = 0; c < right.width(); ++c) {
    if (right.names_[c] == key) continue;
    // Right columns are gathered by right_rows, and add_column checks them against out's height.
    auto added = out.add_column(right.names_[c], right.columns_[c]->take(right_rows));
    if (!added) return std::unexpected(added.error());
  }
  if (out.columns_.empty()) out.height_ = 0;
  return out;
}

bool LedgerTable::equals(const LedgerTable& other) const {
  // Names must match in order, heights must agree, and then every column must pass Column::equals.
  if (names_ != other.names_ || height_ != other.height_) return false;
  for (size_t c = 0; c < columns_.size(); ++c)
    if (!columns_[c]->equals(*other.columns_[c])) return false;
  return true;
}

}  // namespace varnetta::engine

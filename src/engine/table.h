#pragma once
// LedgerTable: the engine's table. Ordered, uniquely named columns of text, 64-bit
// float or 32-bit int, every value nullable. Columns are immutable and shared, so a
// table kept in a store is read by other threads without copying; every operation
// yields new columns or a new table.
//
// Reading a table column by column:
//
//   const Column* debit = table.find("借方发生额");          // nullptr when absent
//   for (size_t r = 0; r < table.height(); ++r)
//     if (auto v = debit->f64(r)) use(*v); else use_null();
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace varnetta::engine {

enum class ColumnType : uint8_t { text, f64, i32 };

// "text", "f64" or "i32", for messages.
std::string_view column_type_name(ColumnType type);

class Column;
using ColumnPtr = std::shared_ptr<const Column>;

// A row index that gathers a null (used by take() for unmatched join rows).
inline constexpr uint32_t kNullRow = UINT32_MAX;

class Column {
 public:
  ColumnType type() const noexcept { return type_; }
  size_t size() const noexcept { return size_; }
  bool has_nulls() const noexcept { return !valid_.empty(); }
  bool is_null(size_t row) const noexcept { return !valid_.empty() && !valid_[row]; }

  // Typed access with nulls. `row` must be below size(); calling the accessor of
  // another type yields nullopt.
  std::optional<std::string_view> text(size_t row) const noexcept;
  std::optional<double> f64(size_t row) const noexcept;
  std::optional<int32_t> i32(size_t row) const noexcept;

  // Unchecked access for hot loops: the column has that type and the row is not null
  // (a null text row reads as "", a null number as 0).
  std::string_view text_at(size_t row) const noexcept {
    return {bytes_.data() + offsets_[row], static_cast<size_t>(offsets_[row + 1] - offsets_[row])};
  }
  double f64_at(size_t row) const noexcept { return f64s_[row]; }
  int32_t i32_at(size_t row) const noexcept { return i32s_[row]; }

  // Raw storage, for code that walks a whole column. `validity()` is empty when the
  // column has no nulls, else one byte per row (1 = present).
  std::span<const uint8_t> validity() const noexcept { return valid_; }
  std::span<const double> f64_values() const noexcept { return f64s_; }
  std::span<const int32_t> i32_values() const noexcept { return i32s_; }
  std::string_view text_bytes() const noexcept { return bytes_; }
  std::span<const uint64_t> text_offsets() const noexcept { return offsets_; }

  // Construction. `valid` is empty (no nulls) or one byte per value.
  static ColumnPtr make_f64(std::vector<double> values, std::vector<uint8_t> valid = {});
  static ColumnPtr make_i32(std::vector<int32_t> values, std::vector<uint8_t> valid = {});
  // `offsets` has size + 1 entries, starting at 0 and ending at bytes.size().
  static ColumnPtr make_text(std::string bytes, std::vector<uint64_t> offsets, std::vector<uint8_t> valid = {});
  // Convenience for small columns (tests, fixtures).
  static ColumnPtr from_texts(std::span<const std::optional<std::string>> values);
  static ColumnPtr from_texts(std::initializer_list<std::optional<std::string>> values);
  static ColumnPtr nulls(ColumnType type, size_t size);

  // New columns from this one.
  ColumnPtr take(std::span<const uint32_t> rows) const;   // gather; kNullRow gives null
  ColumnPtr slice(size_t start, size_t length) const;     // clamped to the column
  ColumnPtr filter(std::span<const uint8_t> keep) const;  // keep[r] != 0 stays
  // Values moved down by `periods` rows (up when negative); vacated rows are null.
  ColumnPtr shift(int64_t periods) const;
  // This column's values followed by `below`'s; types must match.
  Result<ColumnPtr> concat(const Column& below) const;

  // Equal type, size, nulls and values (f64 compared bitwise-equal as numbers).
  bool equals(const Column& other) const;

 private:
  Column() = default;
  friend class TextColumnBuilder;

  ColumnType type_ = ColumnType::text;
  size_t size_ = 0;
  std::vector<uint8_t> valid_;
  std::string bytes_;
  std::vector<uint64_t> offsets_{0};
  std::vector<double> f64s_;
  std::vector<int32_t> i32s_;
};

// Builds a text column value by value, storing the bytes compactly.
class TextColumnBuilder {
 public:
  explicit TextColumnBuilder(size_t rows_hint = 0, size_t bytes_hint = 0);
  void append(std::string_view value);
  void append_null();
  void append(std::optional<std::string_view> value) { value ? append(*value) : append_null(); }
  size_t size() const noexcept { return offsets_.size() - 1; }
  ColumnPtr finish();

 private:
  std::string bytes_;
  std::vector<uint64_t> offsets_{0};
  std::vector<uint8_t> valid_;  // filled lazily at the first null
};

struct SortKey {
  std::string name;
  bool descending = false;
};

class LedgerTable {
 public:
  LedgerTable() = default;

  size_t height() const noexcept { return height_; }
  size_t width() const noexcept { return columns_.size(); }
  const std::string& name_at(size_t index) const { return names_[index]; }
  const ColumnPtr& column_at(size_t index) const { return columns_[index]; }
  const std::vector<std::string>& names() const noexcept { return names_; }

  std::optional<size_t> index_of(std::string_view name) const noexcept;
  bool has_column(std::string_view name) const noexcept { return index_of(name).has_value(); }
  // The column of that name, or nullptr.
  const Column* find(std::string_view name) const noexcept;
  // The column of that name; fails when there is none.
  Result<ColumnPtr> column(std::string_view name) const;

  // Appends a column, or replaces the column of the same name in its place. The
  // column must have the table's height (a table without columns takes its length).
  Result<void> add_column(std::string name, ColumnPtr column);
  Result<void> remove_column(std::string_view name);
  // One new name per column in order; fails on a count mismatch or a repeated name.
  Result<void> rename_all(std::vector<std::string> names);
  // Replaces a named column by `fn(old)` in place; the result must keep the height.
  Result<void> replace_column(std::string_view name, const std::function<Result<ColumnPtr>(const Column&)>& fn);

  // Rows from `offset` (negative counts from the end), `length` rows, both clamped
  // to the table; no length means to the end.
  LedgerTable slice(int64_t offset, std::optional<size_t> length = std::nullopt) const;
  // Keeps rows whose mask byte is non-zero; the mask has one byte per row.
  Result<LedgerTable> filter(std::span<const uint8_t> keep) const;
  // Rows gathered by index, in the given order (kNullRow gives a row of nulls).
  LedgerTable take(std::span<const uint32_t> rows) const;
  // take() on a table that is given up: each column is let go as soon as it has been
  // gathered, so columns that no other table shares are never held twice.
  LedgerTable take_consuming(std::span<const uint32_t> rows) &&;
  // The named columns in the given order; fails naming the first that is missing.
  Result<LedgerTable> select(std::span<const std::string_view> names) const;
  Result<LedgerTable> select(std::initializer_list<std::string_view> names) const {
    return select(std::span<const std::string_view>(names.begin(), names.size()));
  }

  // Stable sort permutation: keys compared in turn, text by UTF-8 bytes, numbers by
  // value; nulls first ascending (last when descending); ties keep row order.
  Result<std::vector<uint32_t>> sort_indices(std::span<const SortKey> keys) const;
  Result<LedgerTable> sort_by(std::span<const SortKey> keys) const;
  Result<LedgerTable> sort_by(std::initializer_list<SortKey> keys) const {
    return sort_by(std::span<const SortKey>(keys.begin(), keys.size()));
  }

  // This table's rows followed by `below`'s; the columns must match in number,
  // names, order and types.
  Result<LedgerTable> append_rows(const LedgerTable& below) const;

  // Left join on equal non-null texts of column `key` in both tables. Every row of
  // this table stays in order, once per matching right row (right rows in their
  // order), or once with nulls in the right columns when none matches. The right
  // key column is not repeated; other right names must not clash with left names.
  Result<LedgerTable> left_join(const LedgerTable& right, std::string_view key) const;

  // Same names, order and equal columns.
  bool equals(const LedgerTable& other) const;

 private:
  size_t height_ = 0;
  std::vector<std::string> names_;
  std::vector<ColumnPtr> columns_;
};

}  // namespace varnetta::engine

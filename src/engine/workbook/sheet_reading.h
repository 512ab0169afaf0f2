#pragma once
// One sheet of a workbook as the rows the mapping pages show: `SheetRows`, and the
// conversion of reader cells into its values, spread over the data-parallel pool.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

class TextArena;

enum class CellType : uint8_t { Null, Boolean, Integer, Float, Text };

// One value of SheetRows in 16 bytes; a text points into storage its SheetRows keeps alive.
struct SheetCell {
  CellType type = CellType::Null;
  uint8_t flags = 0;  // text_flags of a text
  uint32_t size = 0;  // bytes of a text
  union {
    bool boolean;
    int64_t integer;
    double number;
    const char* data;
  };

  SheetCell() : integer(0) {}
  std::string_view text() const { return {data, size}; }

  static SheetCell of_boolean(bool v) {
    SheetCell c;
    c.type = CellType::Boolean;
    c.boolean = v;
    return c;
  }
  static SheetCell of_integer(int64_t v) {
    SheetCell c;
    c.type = CellType::Integer;
    c.integer = v;
    return c;
  }
  static SheetCell of_number(double v) {
    SheetCell c;
    c.type = CellType::Float;
    c.number = v;
    return c;
  }
  // The text must outlive the cell (it lives in the storage of the SheetRows).
  static SheetCell of_text(std::string_view v, uint8_t text_flags = 0) {
    SheetCell c;
    c.type = CellType::Text;
    c.flags = text_flags;
    c.size = uint32_t(v.size());
    c.data = v.data();
    return c;
  }
};
static_assert(sizeof(SheetCell) == 16);

// The used range of a sheet as rows of equal length, first row first. A flat array of
// cells plus the buffers their texts live in: compact for half a million rows, cheap to
// move, and copies share the (immutable) cells and text buffers.
class SheetRows {
 public:
  SheetRows() = default;
  SheetRows(size_t columns, std::vector<SheetCell> cells, std::vector<std::shared_ptr<const void>> storage);
  SheetRows(const SheetRows&) = default;
  SheetRows& operator=(const SheetRows&) = default;
  SheetRows(SheetRows&& other) noexcept { swap(other); }
  SheetRows& operator=(SheetRows&& other) noexcept {
    SheetRows(std::move(other)).swap(*this);
    return *this;
  }

  size_t row_count() const { return cols_ ? count_ / cols_ : 0; }
  size_t column_count() const { return cols_; }
  bool empty() const { return count_ == 0; }
  const SheetCell& at(size_t row, size_t col) const { return cells_[row * cols_ + col]; }
  std::span<const SheetCell> row(size_t r) const { return {cells_ + r * cols_, cols_}; }

 private:
  friend Result<SheetRows> convert_sheet(RawSheet sheet);
  void swap(SheetRows& other) noexcept;

  size_t cols_ = 0;
  size_t count_ = 0;
  const SheetCell* cells_ = nullptr;
  std::shared_ptr<const void> cells_owner_;  // the array cells_ points into
  std::vector<std::shared_ptr<const void>> storage_;
};

// Rows per unit of parallel conversion.
inline constexpr size_t READ_CHUNK_ROWS = 10000;

// The converted rows of one chunk: cells, and the buffer of the texts made for them.
struct ConvertedChunk {
  std::vector<SheetCell> cells;
  std::shared_ptr<TextArena> texts;
};

// Where the conversion tasks of one read leave their chunks, by chunk index.
struct ChunkCollector {
  std::mutex mutex;
  std::map<size_t, ConvertedChunk> chunks;
};

// One reader cell as a SheetRows value; texts made here (dates, durations, error texts)
// go to `texts`. Fails for a number that is not finite, which has no JSON form.
Result<SheetCell> xlsx_cell_to_text(const RawCell& cell, TextArena& texts);
Result<SheetCell> xls_cell_to_text(const RawCell& cell, TextArena& texts);

// Converts the chunk's rows (row-major, `columns` cells each) and stores them under
// `chunk_index`. On failure nothing is stored; the error names the chunk-relative cell.
Result<void> collect_xlsx_rows(ChunkCollector& collector, size_t chunk_index, std::span<const RawCell> cells,
                               size_t columns);
Result<void> collect_xls_rows(ChunkCollector& collector, size_t chunk_index, std::span<const RawCell> cells,
                              size_t columns);

// Converts a whole used range: chunks of READ_CHUNK_ROWS rows in parallel, reassembled in order.
Result<SheetRows> convert_sheet(RawSheet sheet);

// Reads the named sheet of a .xlsx or .xls workbook (chosen by the path's ending, case
// included). A path with another ending, or a sheet the workbook lacks, gives empty rows.
Result<SheetRows> read_excel_sheet(std::string path, std::string sheet);

// Leading and trailing Unicode White_Space removed.
std::string_view trim_white_space(std::string_view text);

}  // namespace varnetta::engine::workbook

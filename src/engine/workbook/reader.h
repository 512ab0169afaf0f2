#pragma once
// What a workbook reader (.xlsx or .xls) delivers: the sheet names in stored order and,
// for one sheet, its used range as a dense grid of reader cells.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/workbook/page_allocator.h"

namespace varnetta::engine::workbook {

enum class RawKind : uint8_t {
  Empty,
  Integer,      // integer
  Float,        // number
  Text,         // text (untrimmed)
  Boolean,      // boolean
  Date,         // number: day serial in the 1900 system, cell formatted as date or time
  Duration,     // number: days, cell formatted as an elapsed-time format
  DateIso,      // text: date-time stored as ISO 8601 text
  DurationIso,  // text: duration stored as ISO 8601 text
  Error,        // text: the error code, e.g. "#N/A"
};

// 16 bytes, as a sheet of half a million rows holds millions of them.
struct RawCell {
  RawKind kind = RawKind::Empty;
  uint32_t size = 0;  // bytes of a text
  union {
    bool boolean;
    int64_t integer;
    double number;
    const char* data;  // Text, DateIso, DurationIso, Error: storage owned by the RawSheet
  };

  RawCell() : integer(0) {}
  std::string_view text() const { return size ? std::string_view(data, size) : std::string_view(); }
  void set_text(std::string_view s) {
    data = s.data();
    size = uint32_t(s.size());
  }
};
static_assert(sizeof(RawCell) == 16);

// The used range of one sheet: the rectangle from the first to the last row and column
// that hold a value. Cells are row-major, rows * cols of them.
struct RawSheet {
  uint32_t first_row = 0;  // 0-based sheet row of the range's top
  uint32_t first_col = 0;  // 0-based sheet column of the range's left edge
  uint32_t rows = 0;
  uint32_t cols = 0;
  // Zero bytes are an empty cell, so the array is laid out without writing every page.
  std::vector<RawCell, PageAllocator<RawCell>> cells;
  // Owns the bytes that text cells point into (shared strings, inline strings).
  std::vector<std::shared_ptr<const void>> storage;

  const RawCell& at(uint32_t r, uint32_t c) const { return cells[size_t(r) * cols + c]; }
};

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  // Sheet names in the order the workbook stores them, whatever their visibility.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // The sheet's used range; an error when the sheet's cells cannot be read.
  virtual Result<RawSheet> read_sheet(std::string_view name) = 0;
};

// Failures read "Failed to open .xlsx file: <reason>" / "Failed to open .xls file: <reason>".
Result<std::unique_ptr<WorkbookReader>> open_xlsx(const std::string& path);
Result<std::unique_ptr<WorkbookReader>> open_xls(const std::string& path);

}  // namespace varnetta::engine::workbook

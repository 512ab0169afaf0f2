#pragma once
// What a workbook reader (.xlsx or .xls) delivers: the sheet names in stored order and,
// for one sheet, its used range as a dense grid of reader cells.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// What is known of a text's bytes, worked out once where the text is made (a shared
// string, an inline text) rather than for each cell that shows it. Zero: nothing known.
namespace text_flags {
inline constexpr uint8_t VALID_UTF8 = 1;  // the bytes are valid UTF-8
inline constexpr uint8_t NO_ESCAPES = 2;  // no byte needs escaping in a JSON string
inline constexpr uint8_t PLAIN = VALID_UTF8 | NO_ESCAPES;
}  // namespace text_flags

// The flags of a text, by looking at every byte once.
uint8_t text_flags_of(std::string_view text);

// 16 bytes, as a sheet of half a million rows holds millions of them.
struct RawCell {
  RawKind kind = RawKind::Empty;
  uint8_t flags = 0;  // text_flags of a text
  uint32_t size = 0;  // bytes of a text
  union {
    bool boolean;
    int64_t integer;
    double number;
    const char* data;  // Text, DateIso, DurationIso, Error: storage owned by the RawSheet
  };

  RawCell() : integer(0) {}
  std::string_view text() const { return size ? std::string_view(data, size) : std::string_view(); }
  void set_text(std::string_view s, uint8_t text_flags = 0) {
    data = s.data();
    size = uint32_t(s.size());
    flags = text_flags;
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

// Limits on what one read may ask for. No ledger export comes near them (the largest seen
// is 10,097 rows by 40 columns; a journal of 1,000,000 lines by 20 columns must read),
// while a small hostile file could otherwise ask for terabytes. Each is checked before
// the memory it guards is taken.
namespace read_limits {
// Cells of a used range: 2^25, enough for 1,048,576 rows by 32 columns. Its cells take
// 16 bytes each (512 MiB at most) and its rows' JSON at least 5 bytes each.
inline constexpr uint64_t MAX_RANGE_CELLS = uint64_t(1) << 25;
// A range above this many cells must be at least 1/SPARSE_RATIO filled with values:
// a real sheet has a value in most rows, while two values in far corners (A1 and
// BL1048576) would make 64 million empty cells out of a file of a few hundred bytes.
inline constexpr uint64_t SPARSE_FREE_CELLS = uint64_t(1) << 20;
inline constexpr uint64_t SPARSE_RATIO = 64;
// Bytes of one cell's text. A spreadsheet program holds at most 32,767 characters in a
// cell (under 100 KB of UTF-8); anything longer was not typed into a ledger.
inline constexpr uint64_t MAX_CELL_TEXT = uint64_t(1) << 20;
// Distinct shared strings: one per cell of the largest range, and their views (16 bytes
// each) stay within 512 MiB.
inline constexpr uint64_t MAX_SHARED_STRINGS = MAX_RANGE_CELLS;
}  // namespace read_limits

// Whether a used range of rows by cols, `values` of whose cells hold a value, is within
// the limits above; the error says which limit it passes.
Result<void> check_used_range(uint64_t rows, uint64_t cols, uint64_t values);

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
// For the folder listing: only as much of an .xls as names its first sheet is read, so
// sheet_names() holds that one name (or none), and read_sheet() is not to be used.
Result<std::unique_ptr<WorkbookReader>> open_xls_for_listing(const std::string& path);

// Opens a workbook file for reading without waiting: a FIFO, a device or a folder under a
// workbook's name is refused instead of blocking the read for ever. Returns the
// descriptor (blocking again) and the file's size.
Result<std::pair<int, uint64_t>> open_regular_file(const std::string& path);
// Reads exactly n bytes at offset of the file `fd`; false when they are not all there.
bool read_fully_at(int fd, uint64_t offset, void* dst, size_t n);

}  // namespace varnetta::engine::workbook

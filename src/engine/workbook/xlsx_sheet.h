#pragma once
// The hot path of .xlsx reading: a worksheet part's cells into a used range. The part is
// inflated piece by piece; pieces cut before <row> tags are parsed in parallel while the
// next ones inflate, so the whole part is never held at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/workbook/number_format.h"
#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

struct SheetParseContext {
  const std::vector<std::string_view>* shared_strings = nullptr;
  const std::vector<uint8_t>* shared_flags = nullptr;           // text_flags of each shared string
  const std::vector<NumberFormatKind>* cell_formats = nullptr;  // by cell style index
  bool date1904 = false;
  // The used range may hold no more cells than this (a value in A1 and one in XFD1048576
  // would otherwise ask for seventeen billion); see also check_used_range.
  uint64_t max_range_cells = read_limits::MAX_RANGE_CELLS;
};

// Fills up to `capacity` bytes of the part; 0 at its end.
using PartReader = std::function<Result<size_t>(char* dst, size_t capacity)>;

// Fills `buffer` from `size` up to `capacity` bytes, or to the part's end (then sets
// `at_end`); returns the bytes now in it.
Result<size_t> fill_piece(const PartReader& read, char* buffer, size_t size, size_t capacity, bool& at_end);

struct ScannedCells;  // the parsed rows, before the used range is laid out

struct ScannedSheet {
  std::shared_ptr<ScannedCells> cells;
  // The part holds comments, CDATA sections or processing instructions among its cells,
  // or a prolog declaration: read it whole with parse_worksheet instead.
  bool needs_rewrite = false;
};

// Parses the part's cells (shared strings are not needed yet). Errors carry the reason only.
Result<ScannedSheet> scan_worksheet(const PartReader& read, const SheetParseContext& context);
// Lays the scanned cells out as the used range, resolving shared strings.
Result<RawSheet> place_cells(ScannedSheet& scanned, const SheetParseContext& context);
// A whole part in memory, any markup allowed (a DOCTYPE is refused).
Result<RawSheet> parse_worksheet(std::string_view xml, const SheetParseContext& context);

}  // namespace varnetta::engine::workbook

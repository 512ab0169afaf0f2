#pragma once
// The hot path of .xlsx reading: a worksheet part's cells into a used range.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/workbook/number_format.h"
#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

struct SheetParseContext {
  const std::vector<std::string_view>* shared_strings = nullptr;
  const std::vector<NumberFormatKind>* cell_formats = nullptr;  // by cell style index
  bool date1904 = false;
  // The used range may hold no more cells than this (a value in A1 and one in XFD1048576
  // would otherwise ask for seventeen billion).
  uint64_t max_range_cells = uint64_t(64) << 20;
};

// Errors carry the reason only; the caller names the file and sheet.
Result<RawSheet> parse_worksheet(std::string_view xml, const SheetParseContext& context);

}  // namespace varnetta::engine::workbook

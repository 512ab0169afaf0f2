#pragma once
// The .xlsx reader behind open_xlsx, also reachable for a package held in memory.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

struct XlsxLimits {
  // Most cells a sheet's used range may span.
  uint64_t max_range_cells = read_limits::MAX_RANGE_CELLS;
};

Result<std::unique_ptr<WorkbookReader>> open_xlsx_memory(std::string bytes, XlsxLimits limits = {});

}  // namespace varnetta::engine::workbook

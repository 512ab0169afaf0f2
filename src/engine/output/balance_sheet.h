#pragma once
// write_balance_sheet: the cleaned account balance table into "科目余额表-1".
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/output/sheet_fill.h"

namespace varnetta::engine::output {

// Where each column of the cleaned balance table of a style goes, and the row formulas.
Result<SheetPlan> balance_sheet_plan(BalanceStyle style);

// Fills the sheet from row 5 and returns error_rows. Whole numbers are not a value this
// sheet holds: they are marked like missing values.
Result<std::vector<uint32_t>> write_balance_sheet(OutputSheet& sheet, BalanceStyle style,
                                                  std::span<const ColumnView> table);

}  // namespace varnetta::engine::output

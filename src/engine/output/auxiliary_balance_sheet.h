#pragma once
// write_auxiliary_balance_sheet: one part of the auxiliary balance table into 核算项目余额表-k.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/output/sheet_fill.h"

namespace varnetta::engine::output {

Result<SheetPlan> auxiliary_balance_sheet_plan(BalanceStyle style, std::string_view output_folder,
                                               std::string_view first_file_name);

// The part holds the columns of the style's cleaned auxiliary balance table in their
// order, at most ROWS_PER_SHEET rows. Returns error_rows.
Result<std::vector<uint32_t>> write_auxiliary_balance_sheet(OutputSheet& sheet, BalanceStyle style,
                                                            std::span<const ColumnView> part,
                                                            std::string_view output_folder,
                                                            std::string_view first_file_name);

}  // namespace varnetta::engine::output

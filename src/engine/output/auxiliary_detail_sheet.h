#pragma once
// write_auxiliary_detail_sheet: one part of the matched auxiliary detail ledger into
// 核算项目明细表-k.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/output/sheet_fill.h"

namespace varnetta::engine::output {

// Part k (from 1): 记账时间, 会计年, 会计月, 凭证种类, 凭证编号, 编号, 业务说明, 科目编号,
// 核算项目类型编号, 核算项目类型名称, 核算项目ID, 核算项目名称, 借方发生额, 贷方发生额, at most
// ROWS_PER_SHEET rows. Returns error_rows.
Result<std::vector<uint32_t>> write_auxiliary_detail_sheet(OutputSheet& sheet, uint8_t k,
                                                           std::span<const ColumnView> part,
                                                           std::string_view output_folder,
                                                           std::string_view first_file_name);

}  // namespace varnetta::engine::output

#pragma once
// write_journal_sheet: one part of the cleaned journal into a journal sheet 凭证表-k.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/output/sheet_fill.h"

namespace varnetta::engine::output {

// Part k (from 1) of the journal: 记账时间, 会计年, 会计月, 凭证种类, 凭证编号, 编号, 业务说明,
// 科目编号, 借方发生额, 贷方发生额, at most ROWS_PER_SHEET rows. Returns error_rows.
Result<std::vector<uint32_t>> write_journal_sheet(OutputSheet& sheet, uint8_t k, std::span<const ColumnView> part,
                                                  std::string_view output_folder, std::string_view first_file_name);

// The running 行号 base of part k; fails for k = 0 or a part longer than a sheet holds.
Result<uint64_t> part_row_base(std::string_view sheet_name, uint8_t k, std::span<const ColumnView> part);

}  // namespace varnetta::engine::output

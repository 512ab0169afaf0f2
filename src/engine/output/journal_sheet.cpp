/*
 * Writes one part of the journal into its own sheet. part_row_base checks the part number and the
 * part's size and gives the offset that running row numbers start from. write_journal_sheet then
 * plans ten data columns, numbered rows and a column-M lookup into the first output file's balance
 * sheet, and hands the plan to fill_sheet.
 */
#include "engine/output/journal_sheet.h"

namespace varnetta::engine::output {

Result<uint64_t> part_row_base(std::string_view sheet_name, uint8_t k, std::span<const ColumnView> part) {
  if (k == 0) return fail("工作表“" + std::string(sheet_name) + "”的分表序号必须从1开始");
  if (!part.empty() && part[0].size > ROWS_PER_SHEET)
    return fail("工作表“" + std::string(sheet_name) + "”的数据超过" + std::to_string(ROWS_PER_SHEET) + "行");
  // Part 3 numbers its rows on from 2 * ROWS_PER_SHEET, after the rows of parts 1 and 2.
  return uint64_t(k - 1) * ROWS_PER_SHEET;
}

Result<std::vector<uint32_t>> write_journal_sheet(OutputSheet& sheet, uint8_t k, std::span<const ColumnView> part,
                                                  std::string_view output_folder, std::string_view first_file_name) {
  auto base = part_row_base(sheet.name(), k, part);
  if (!base) return std::unexpected(base.error());
  SheetPlan plan;
  for (auto l : {"B", "C", "D", "E", "F", "G", "H", "L", "P", "Q"}) plan.data_columns.push_back(column_of(l));
  plan.row_number = true;
  plan.row_number_base = *base;
  plan.formulas = {
      {column_of("M"), account_lookup_formula("L", "C", balance_sheet_ref(output_folder, first_file_name))}};
  return fill_sheet(sheet, part, plan);
}

}  // namespace varnetta::engine::output

#include "engine/output/auxiliary_detail_sheet.h"

#include "engine/output/journal_sheet.h"

namespace varnetta::engine::output {

Result<std::vector<uint32_t>> write_auxiliary_detail_sheet(OutputSheet& sheet, uint8_t k,
                                                           std::span<const ColumnView> part,
                                                           std::string_view output_folder,
                                                           std::string_view first_file_name) {
  auto base = part_row_base(sheet.name(), k, part);
  // A failing base ends the write before anything is filled.
  if (!base) return std::unexpected(base.error());
  SheetPlan plan;
  for (auto l : {"B", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q"})
    plan.data_columns.push_back(column_of(l));
  plan.row_number = true;
  plan.row_number_base = *base;
  plan.formulas = {
      {column_of("J"), account_lookup_formula("I", "C", balance_sheet_ref(output_folder, first_file_name))}};
  return fill_sheet(sheet, part, plan);
}

}  // namespace varnetta::engine::output

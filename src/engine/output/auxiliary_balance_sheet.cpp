/*
 * Lays out the auxiliary balance table on its sheet. auxiliary_balance_sheet_plan picks, for each
 * balance style, the sheet columns the data fills in order and the formula columns around them.
 * write_auxiliary_balance_sheet checks the row limit before handing the part and the plan to
 * fill_sheet.
 */
#include "engine/output/auxiliary_balance_sheet.h"

namespace varnetta::engine::output {

namespace {
// The debit (or credit) side of a balance stated with a direction column.
std::string side_formula(std::string_view side, std::string_view direction, std::string_view amount) {
  std::string d = "$" + std::string(direction) + "{r}", a = "$" + std::string(amount) + "{r}",
              v = std::string(amount) + "{r}";
  // Gives the amount on this side. With direction "借" and amount 100, the "借" formula yields 100
  // and the "贷" one 0. With direction "贷" and amount -50, the "借" formula yields 50, because a
  // negative amount moves to the other side.
  return "=IF(" + d + "=\"" + std::string(side) + "\",IF(" + a + ">0," + v + ",0),IF(" + a + "<0,-" + v + ",0))";
}
}  // namespace

Result<SheetPlan> auxiliary_balance_sheet_plan(BalanceStyle style, std::string_view output_folder,
                                               std::string_view first_file_name) {
  SheetPlan plan;
  std::vector<const char*> letters;
  switch (style) {
    case BalanceStyle::TwoColumns:
      letters = {"A", "C", "D", "E", "F", "H", "I", "K", "L", "M", "N"};
      // Net balance from the debit and credit columns, read as credit minus debit when G holds "贷"
      // and as debit minus credit otherwise.
      plan.formulas = {{column_of("J"), "=IF($G{r}=\"贷\",I{r}-H{r},H{r}-I{r})", CellLook::Number},
                       {column_of("O"), "=IF($G{r}=\"贷\",N{r}-M{r},M{r}-N{r})", CellLook::Number}};
      break;
    case BalanceStyle::DirectionColumn:
      letters = {"A", "C", "D", "E", "F", "J", "K", "L", "M", "P", "Q"};
      plan.formulas = {{column_of("H"), side_formula("借", "J", "K"), CellLook::Number},
                       {column_of("I"), side_formula("贷", "J", "K"), CellLook::Number},
                       {column_of("N"), side_formula("借", "P", "Q"), CellLook::Number},
                       {column_of("O"), side_formula("贷", "P", "Q"), CellLook::Number}};
      break;
    case BalanceStyle::Signed: letters = {"A", "C", "D", "E", "F", "H", "I", "J", "K"}; break;
  }
  // Letters follow the part's column order, so the i-th column of the part lands under letters[i].
  for (auto l : letters) plan.data_columns.push_back(column_of(l));
  std::string ref = balance_sheet_ref(output_folder, first_file_name);
  // B and G are looked up from the first file's balance sheet for every style, after the style's
  // own formulas.
  plan.formulas.push_back({column_of("B"), account_lookup_formula("A", "C", ref)});
  plan.formulas.push_back({column_of("G"), account_lookup_formula("A", "F", ref)});
  return plan;
}

Result<std::vector<uint32_t>> write_auxiliary_balance_sheet(OutputSheet& sheet, BalanceStyle style,
                                                            std::span<const ColumnView> part,
                                                            std::string_view output_folder,
                                                            std::string_view first_file_name) {
  auto plan = auxiliary_balance_sheet_plan(style, output_folder, first_file_name);
  if (!plan) return std::unexpected(plan.error());
  // The row count is taken from the first column; an empty part skips the check.
  if (!part.empty() && part[0].size > ROWS_PER_SHEET)
    return fail("工作表“" + sheet.name() + "”的数据超过" + std::to_string(ROWS_PER_SHEET) + "行");
  return fill_sheet(sheet, part, *plan);
}

}  // namespace varnetta::engine::output

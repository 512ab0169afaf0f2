/*
 * Fills the account balance sheet. balance_sheet_plan maps each style's columns to sheet letters
 * and adds formulas that turn its amounts into signed balances and check them. write_balance_sheet
 * refuses a table whose column count differs from the plan before calling fill_sheet.
 */
#include "engine/output/balance_sheet.h"

namespace varnetta::engine::output {

namespace {
// The check of a row's closing balance against its opening balance and movements.
std::string check_formula(std::string_view opening, std::string_view debit, std::string_view credit,
                          std::string_view closing) {
  auto at = [](std::string_view c) { return std::string(c) + "{r}"; };
  std::string o = at(opening), d = at(debit), c = at(credit), e = at(closing);
  // With F "借", opening 100, debit 30, credit 20 and closing 110 give 100+30-20-110 = 0, so the
  // cell stays empty; a difference of 0.01 or more shows "不平衡". Any other direction uses opening
  // minus debit plus credit.
  return "=IF(F{r}=\"借\",IF(ABS(" + o + "+" + d + "-" + c + "-" + e + ")<0.01,\"\",\"不平衡\"),IF(ABS(" + o + "-" + d +
         "+" + c + "-" + e + ")<0.01,\"\",\"不平衡\"))";
}

std::vector<uint32_t> columns(std::initializer_list<std::string_view> letters) {
  std::vector<uint32_t> out;
  for (auto l : letters) out.push_back(column_of(l));
  return out;
}
}  // namespace

Result<SheetPlan> balance_sheet_plan(BalanceStyle style) {
  SheetPlan plan;
  plan.whole_numbers_as_text = false;
  plan.row_number = true;
  switch (style) {
    case BalanceStyle::Signed:
      plan.data_columns = columns({"B", "C", "F", "G", "H", "I", "J"});
      // Signed balances need no conversion, so only the check is added, in K.
      plan.formulas = {{column_of("K"), check_formula("G", "H", "I", "J"), CellLook::Column}};
      break;
    case BalanceStyle::DirectionColumn:
      plan.data_columns = columns({"B", "C", "F", "G", "H", "J", "K", "L", "M"});
      // A balance whose direction matches the account's direction in F keeps its sign; otherwise
      // it is negated.
      plan.formulas = {{column_of("I"), "=IF($F{r}=G{r},H{r},-H{r})", CellLook::Number},
                       {column_of("N"), "=IF($F{r}=L{r},M{r},-M{r})", CellLook::Number},
                       {column_of("O"), check_formula("I", "J", "K", "N"), CellLook::Column}};
      break;
    case BalanceStyle::TwoColumns:
      plan.data_columns = columns({"B", "C", "F", "G", "H", "J", "K", "L", "M"});
      plan.formulas = {{column_of("I"), "=IF($F{r}=\"贷\",H{r}-G{r},G{r}-H{r})", CellLook::Number},
                       {column_of("N"), "=IF($F{r}=\"贷\",M{r}-L{r},L{r}-M{r})", CellLook::Number},
                       {column_of("O"), check_formula("I", "J", "K", "N"), CellLook::Column}};
      break;
  }
  return plan;
}

Result<std::vector<uint32_t>> write_balance_sheet(OutputSheet& sheet, BalanceStyle style,
                                                  std::span<const ColumnView> table) {
  auto plan = balance_sheet_plan(style);
  if (!plan) return std::unexpected(plan.error());
  // The Signed style needs 7 columns and the other two styles need 9.
  if (table.size() != plan->data_columns.size())
    return fail("科目余额表有" + std::to_string(table.size()) + "列，余额类型“" +
                std::string(balance_style_text(style)) + "”需要" + std::to_string(plan->data_columns.size()) + "列");
  return fill_sheet(sheet, table, *plan);
}

}  // namespace varnetta::engine::output

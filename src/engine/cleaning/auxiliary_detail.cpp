#include "engine/cleaning/voucher_table.h"

namespace varnetta::engine {

Result<LedgerTable> clean_auxiliary_detail(const JsonRows& data, const JsonList& columns,
                                           const ClearingBalance& clearing, BalanceStyle /*style*/) {
  static constexpr std::string_view keep[] = {
      "记账时间",         "会计年",           "会计月",     "凭证种类",     "凭证编号",   "业务说明",  "科目编号",
      "核算项目类型编号", "核算项目类型名称", "核算项目ID", "核算项目名称", "借方发生额", "贷方发生额"};
  // No voucher kind among the keys: lines of vouchers of different kinds that
  // share month and number stay interleaved in source order.
  static const SortKey sort_by[] = {{"会计月"}, {"凭证编号"}};
  return clean_voucher_table(data, columns, clearing, keep, sort_by, false);
}

}  // namespace varnetta::engine

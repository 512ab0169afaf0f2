#pragma once
// The four cleanings: each turns one sheet's rows, its column mapping, its options
// and the balance style into the cleaned table of its kind (the journal and the
// detail take the style only to share one signature).
#include <optional>
#include <span>
#include <string_view>

#include "engine/data_kind.h"
#include "engine/error.h"
#include "engine/json_value.h"
#include "engine/payload.h"
#include "engine/table.h"

namespace varnetta::engine {

// Balance table ("科目余额表"): one row per account code in byte order, directions
// set by the fixed keyword lists, the style's balance columns as amounts.
Result<LedgerTable> clean_balance(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing,
                                  BalanceStyle style);

// Journal ("序时账"): nine columns sorted by month, voucher kind and number, then
// 编号 (line number within the voucher run) and 比较 (the line key).
Result<LedgerTable> clean_journal(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing,
                                  BalanceStyle style);

// Auxiliary balance ("辅助科目余额表"): leaf accounts only, by code, the style's
// column set.
Result<LedgerTable> clean_auxiliary_balance(const JsonRows& data, const JsonList& columns,
                                            const ClearingBalance& clearing, BalanceStyle style);

// Auxiliary detail ("辅助明细账"): thirteen columns sorted by month and voucher
// number, then 比较 built as the journal's.
Result<LedgerTable> clean_auxiliary_detail(const JsonRows& data, const JsonList& columns,
                                           const ClearingBalance& clearing, BalanceStyle style);

// The rows of leaf accounts: a row goes when another row's longer 科目编号 begins
// with its code. The result is ordered by 科目编号 (byte order); rows with equal
// codes keep their order. Also applied to merged auxiliary balance tables.
Result<LedgerTable> keep_leaf_accounts(const LedgerTable& table);

// Line numbers and line keys of a table sorted into voucher runs (a run: adjacent
// rows with equal 凭证编号). `numbers` is 编号 (1, 2, ... within each run); `keys`
// is 比较: the line key of 会计月, 凭证编号, 业务说明, 科目编号, 借方发生额 and
// 贷方发生额 followed by the line's occurrence number among equal keys of its run.
struct VoucherLines {
  ColumnPtr numbers;
  ColumnPtr keys;
};
Result<VoucherLines> compare_key_series(const LedgerTable& sorted);

// The line key of one row's parts, appended to `out` (exposed for tests and the
// matching of detail lines): texts quoted with `"` and `\` escaped, null as null,
// amounts in brackets in shortest round-trip form with -0 as 0.
void append_key_text(std::optional<std::string_view> text, std::string& out);
void append_key_amount(std::optional<double> amount, std::string& out);

// The table restricted to `names` in that order; fails naming every missing one.
Result<LedgerTable> select_required(const LedgerTable& table, std::span<const std::string_view> names);

}  // namespace varnetta::engine

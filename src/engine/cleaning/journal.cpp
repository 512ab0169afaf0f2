/*
 * Cleans the journal and, through clean_voucher_table, also serves the auxiliary detail. It builds
 * the rows, keeps the required columns and sorts them by the given keys. It then adds the 比较 line
 * keys and, for the journal only, the 编号 line numbers.
 */
#include "engine/cleaning/voucher_table.h"
#include "engine/frame_builder.h"

namespace varnetta::engine {

Result<LedgerTable> clean_voucher_table(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing,
                                        std::span<const std::string_view> keep, std::span<const SortKey> sort_by,
                                        bool with_numbers) {
  LedgerTable table;
  {
    // The built table goes at the end of this block, so the columns that are not kept
    // are gone before the sort copies the rest.
    auto built = build_data_frame(data, columns, clearing);
    if (!built) return built;
    auto selected = select_required(*built, keep);
    if (!selected) return selected;
    table = std::move(*selected);
  }
  auto order = table.sort_indices(sort_by);
  if (!order) return std::unexpected(order.error());
  // compare_key_series numbers lines within runs of adjacent equal 凭证编号, so it needs the rows
  // already in this order.
  auto sorted = std::move(table).take_consuming(*order);
  auto lines = compare_key_series(sorted);
  if (!lines) return std::unexpected(lines.error());
  // Only clean_journal passes true; the auxiliary detail gets 比较 without 编号.
  if (with_numbers) {
    if (auto r = sorted.add_column("编号", lines->numbers); !r) return std::unexpected(r.error());
  }
  if (auto r = sorted.add_column("比较", lines->keys); !r) return std::unexpected(r.error());
  return sorted;
}

Result<LedgerTable> clean_journal(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing,
                                  BalanceStyle /*style*/) {
  static constexpr std::string_view keep[] = {"记账时间", "会计年",   "会计月",     "凭证种类",  "凭证编号",
                                              "业务说明", "科目编号", "借方发生额", "贷方发生额"};
  static const SortKey sort_by[] = {{"会计月"}, {"凭证种类"}, {"凭证编号"}};
  return clean_voucher_table(data, columns, clearing, keep, sort_by, true);
}

}  // namespace varnetta::engine

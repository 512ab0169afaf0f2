#pragma once
// The steps the journal and the auxiliary detail cleanings share.
#include <span>
#include <string_view>

#include "engine/cleaning/cleaning.h"

namespace varnetta::engine {

// Builds the table, keeps `keep` in that order, sorts stably by `sort_by`, then
// appends 编号 (when `with_numbers`) and 比较.
Result<LedgerTable> clean_voucher_table(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing,
                                        std::span<const std::string_view> keep, std::span<const SortKey> sort_by,
                                        bool with_numbers);

}  // namespace varnetta::engine

/*
 * Cleans an auxiliary balance sheet. The rows are built with the style's balance columns read as
 * amounts, the style's output columns are checked, and only leaf accounts are kept before the
 * columns are selected in the style's order. keep_leaf_accounts marks the leaves with one
 * descending sort and one pass, then puts the rows back in ascending code order.
 */
#include <string>
#include <vector>

#include "engine/cleaning/cleaning.h"
#include "engine/frame_builder.h"

namespace varnetta::engine {

Result<LedgerTable> keep_leaf_accounts(const LedgerTable& table) {
  const Column* code_column = table.find(kAccountCode);
  if (!code_column) return fail("缺少必需的列：" + std::string(kAccountCode));
  // Fails before sorting when the code column is missing or is not text, because the prefix test
  // reads codes as text.
  if (code_column->type() != ColumnType::text) return fail("列“科目编号”不是文本列");
  // Descending byte order puts every code after the longer codes that begin with
  // it, so one pass that remembers the last leaf code marks the parents.
  auto perm = table.sort_indices(std::vector<SortKey>{{std::string(kAccountCode), true}});
  if (!perm) return std::unexpected(perm.error());
  std::vector<uint8_t> leaf(table.height(), 0);
  std::string_view last_leaf;
  // Worked example: codes 1001, 100101 and 100102 arrive as 100102, 100101, 1001. Both six-digit
  // codes are leaves; 1001 is a proper prefix of the last leaf 100101, so it is skipped. A
  // repeated code equals last_leaf and is kept again.
  for (uint32_t r : *perm) {
    std::string_view code = code_column->text(r).value_or("");
    if (last_leaf.starts_with(code) && last_leaf != code) continue;  // "非"
    leaf[r] = 1;                                                     // "末级科目"
    last_leaf = code;
  }
  // The marks are indexed by original row and not by sort position, which is the indexing filter
  // reads.
  auto kept = table.filter(leaf);
  if (!kept) return kept;
  return kept->sort_by({{std::string(kAccountCode)}});
}

Result<LedgerTable> clean_auxiliary_balance(const JsonRows& data, const JsonList& columns,
                                            const ClearingBalance& clearing, BalanceStyle style) {
  static constexpr std::string_view two_out[] = {"科目编号",     "核算项目类型编号", "核算项目类型名称", "核算项目编号",
                                                 "核算项目名称", "期初借方",         "期初贷方",         "借方发生额",
                                                 "贷方发生额",   "期末借方",         "期末贷方"};
  static constexpr std::string_view dir_out[] = {
      "科目编号", "核算项目类型编号", "核算项目类型名称", "核算项目编号", "核算项目名称", "期初方向",
      "期初数",   "借方发生额",       "贷方发生额",       "期末方向",     "期末数"};
  static constexpr std::string_view signed_out[] = {"科目编号",     "核算项目类型编号", "核算项目类型名称",
                                                    "核算项目编号", "核算项目名称",     "期初数",
                                                    "借方发生额",   "贷方发生额",       "期末数"};
  static constexpr std::string_view two_amounts[] = {"期初借方", "期初贷方", "期末借方", "期末贷方"};
  static constexpr std::string_view other_amounts[] = {"期初数", "期末数"};

  const bool two = style == BalanceStyle::TwoColumns;
  const bool dir = style == BalanceStyle::DirectionColumn;
  using Names = std::span<const std::string_view>;
  // Any style other than TwoColumns and DirectionColumn takes the signed set; the direction and
  // signed styles share the amounts 期初数 and 期末数.
  Names out_columns = two ? Names(two_out) : dir ? Names(dir_out) : Names(signed_out);
  Names amounts = two ? Names(two_amounts) : Names(other_amounts);

  // The style's balance columns are read as amounts by the build: they would be turned
  // into amounts after the leaf marking, which does not read them.
  auto built = build_data_frame_with_amounts(data, columns, clearing, amounts);
  if (!built) return built;
  {
    std::vector<std::string_view> required;
    for (auto c : out_columns)
      if (!(dir && c == "期末方向")) required.push_back(c);
    if (auto check = select_required(*built, required); !check) return std::unexpected(check.error());
  }
  auto leaves = keep_leaf_accounts(*built);
  if (!leaves) return leaves;
  LedgerTable table = std::move(*leaves);
  if (dir && !table.has_column("期末方向")) {
    // 期初方向 is among the columns required above, so this lookup finds it.
    if (auto r = table.add_column("期末方向", *table.column("期初方向")); !r) return std::unexpected(r.error());
  }
  return table.select(out_columns);
}

}  // namespace varnetta::engine

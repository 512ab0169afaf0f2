#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/cleaning/cleaning.h"
#include "engine/frame_builder.h"
#include "engine/unicode.h"

namespace varnetta::engine {
namespace {

// Accounts whose direction differs from the usual one of their class.
constexpr std::array<std::string_view, 6> credit_direction_accounts = {"累计折旧", "累计摊销", "坏账准备",
                                                                       "跌价准备", "减值准备", "商品进销差价"};
constexpr std::array<std::string_view, 15> debit_direction_accounts = {
    "进项税额",           "销项税额抵减",   "已交税金",     "减免税额",     "出口抵减内销产品应纳税额",
    "转出未交增值税",     "衍生工具",       "套期工具",     "被套期项目",   "提取",
    "应付现金股利或利润", "转作股本的利润", "盈余公积补亏", "利润归还投资", "库存股"};

bool is_account_code(std::optional<std::string_view> code) {
  if (!code || code->empty()) return false;
  return is_numeric_code_point(first_code_point(*code)) && is_numeric_code_point(last_code_point(*code));
}

bool column_differs(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (!a || !b) return a.has_value() != b.has_value();
  return *a != *b;
}

// Keeps the first row of every run of adjacent rows with the same 科目编号.
Result<LedgerTable> drop_adjacent_repeats(const LedgerTable& t) {
  const Column& code = *t.find(kAccountCode);
  std::vector<uint8_t> keep(t.height());
  for (size_t r = 0; r < t.height(); ++r) keep[r] = r == 0 || column_differs(code.text(r), code.text(r - 1));
  return t.filter(keep);
}

using Directions = std::vector<std::optional<std::string_view>>;

// One keyword: the first row (in the current order) whose 科目名称 contains it
// anchors; every code beginning with the anchor's code takes `direction`.
void apply_direction_keyword(const Column& code, const Column& name, std::string_view keyword,
                             std::string_view direction, Directions& dirs) {
  const size_t n = code.size();
  size_t anchor_row = n;
  for (size_t r = 0; r < n && anchor_row == n; ++r) {
    auto v = name.text(r);
    if (v && v->find(keyword) != std::string_view::npos) anchor_row = r;
  }
  if (anchor_row == n) return;
  const std::string_view anchor = code.text(anchor_row).value_or("");
  for (size_t r = 0; r < n; ++r) {
    if (code.text(r).value_or("").starts_with(anchor)) dirs[r] = direction;
    else dirs[r] = dirs[r].value_or("");
  }
}

using Names = std::span<const std::string_view>;

// The columns a style's cleaned table has, in their order, and those of them that are
// balances, read as amounts.
struct StyleColumns {
  Names out;
  Names amounts;
};

StyleColumns style_columns(BalanceStyle style) {
  static constexpr std::string_view two_out[] = {"科目编号",       "科目名称",       "借贷方向",
                                                 "期初余额借方数", "期初余额贷方数", "借方发生额",
                                                 "贷方发生额",     "期末余额借方数", "期末余额贷方数"};
  static constexpr std::string_view dir_out[] = {"科目编号",   "科目名称",   "借贷方向", "期初方向", "期初余额",
                                                 "借方发生额", "贷方发生额", "期末方向", "期末余额"};
  static constexpr std::string_view signed_out[] = {"科目编号",   "科目名称",   "借贷方向", "期初数",
                                                    "借方发生额", "贷方发生额", "期末数"};
  static constexpr std::string_view two_amounts[] = {"期初余额借方数", "期初余额贷方数", "期末余额借方数",
                                                     "期末余额贷方数"};
  static constexpr std::string_view dir_amounts[] = {"期初余额", "期末余额"};
  static constexpr std::string_view signed_amounts[] = {"期初数", "期末数"};
  switch (style) {
    case BalanceStyle::TwoColumns: return {two_out, two_amounts};
    case BalanceStyle::DirectionColumn: return {dir_out, dir_amounts};
    case BalanceStyle::Signed: break;
  }
  return {signed_out, signed_amounts};
}

// Every output column must have been mapped, except 期末方向 under the direction
// style, which is copied from 期初方向 when missing.
Result<void> check_style_columns(const LedgerTable& table, Names out, BalanceStyle style) {
  std::vector<std::string_view> required;
  for (auto c : out)
    if (!(style == BalanceStyle::DirectionColumn && c == "期末方向")) required.push_back(c);
  if (auto check = select_required(table, required); !check) return std::unexpected(check.error());
  return {};
}

// The rows whose code looks like an account code, and of those the first of every run
// of adjacent equal codes, in one filter.
Result<LedgerTable> keep_account_rows(const LedgerTable& table) {
  const Column& code = *table.find(kAccountCode);
  std::vector<uint8_t> keep(table.height());
  std::optional<size_t> previous;  // the row before, among the account rows
  for (size_t r = 0; r < table.height(); ++r) {
    if (!is_account_code(code.text(r))) continue;
    keep[r] = !previous || column_differs(code.text(r), code.text(*previous));
    previous = r;
  }
  return table.filter(keep);
}

Result<LedgerTable> sort_by_code(LedgerTable table) {
  auto order = table.sort_indices(std::vector<SortKey>{{std::string(kAccountCode)}});
  if (!order) return std::unexpected(order.error());
  return std::move(table).take_consuming(*order);
}

// The credit keywords first, then the debit ones, each keyword on the result of the
// ones before it.
Result<void> apply_direction_keywords(LedgerTable& table) {
  const Column& code = *table.find(kAccountCode);
  const Column& name = *table.find("科目名称");
  const Column& direction = *table.find("借贷方向");
  Directions dirs(table.height());
  for (size_t r = 0; r < table.height(); ++r) dirs[r] = direction.text(r);
  for (auto k : credit_direction_accounts) apply_direction_keyword(code, name, k, "贷", dirs);
  for (auto k : debit_direction_accounts) apply_direction_keyword(code, name, k, "借", dirs);
  TextColumnBuilder b(dirs.size());
  for (const auto& d : dirs) b.append(d);
  return table.add_column("借贷方向", b.finish());
}

}  // namespace

Result<LedgerTable> clean_balance(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing,
                                  BalanceStyle style) {
  const StyleColumns style_cols = style_columns(style);

  // The style's balance columns are read as amounts by the build already: no step
  // before the output reads them. Their presence is checked before any work.
  auto built = build_data_frame_with_amounts(data, columns, clearing, style_cols.amounts);
  if (!built) return built;
  LedgerTable table = std::move(*built);
  if (auto r = check_style_columns(table, style_cols.out, style); !r) return std::unexpected(r.error());

  auto accounts = keep_account_rows(table);
  if (!accounts) return accounts;
  auto sorted = sort_by_code(std::move(*accounts));
  if (!sorted) return sorted;
  table = std::move(*sorted);
  if (auto r = apply_direction_keywords(table); !r) return std::unexpected(r.error());

  // One row per code: the first of each run, now that equal codes are adjacent.
  auto unique = drop_adjacent_repeats(table);
  if (!unique) return unique;
  table = std::move(*unique);

  if (style == BalanceStyle::DirectionColumn && !table.has_column("期末方向")) {
    if (auto r = table.add_column("期末方向", *table.column("期初方向")); !r) return std::unexpected(r.error());
  }
  return table.select(style_cols.out);
}

}  // namespace varnetta::engine

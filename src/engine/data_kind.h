#pragma once
// The ledger vocabulary: the four kinds of ledger data, named by their sheet-type
// texts, and the balance styles, named by their `selectType` texts.
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnetta::engine {

enum class DataKind { balance, journal, auxiliary_balance, auxiliary_detail };

inline constexpr std::string_view kBalanceKindName = "科目余额表";
inline constexpr std::string_view kJournalKindName = "序时账";
inline constexpr std::string_view kAuxiliaryBalanceKindName = "辅助科目余额表";
inline constexpr std::string_view kAuxiliaryDetailKindName = "辅助明细账";

constexpr std::string_view data_kind_name(DataKind kind) {
  switch (kind) {
    case DataKind::balance: return kBalanceKindName;
    case DataKind::journal: return kJournalKindName;
    case DataKind::auxiliary_balance: return kAuxiliaryBalanceKindName;
    case DataKind::auxiliary_detail: return kAuxiliaryDetailKindName;
  }
  return {};
}

// Byte-for-byte comparison: any other text, "" included, is no kind.
constexpr std::optional<DataKind> data_kind_from_name(std::string_view name) {
  for (DataKind kind :
       {DataKind::balance, DataKind::journal, DataKind::auxiliary_balance, DataKind::auxiliary_detail}) {
    if (name == data_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

// Which balance columns the account and auxiliary balance tables carry, and so which
// output template they are written into.
enum class BalanceStyle : uint8_t { Signed, DirectionColumn, TwoColumns };

inline constexpr std::string_view kSignedStyle = "余额以正负反应借贷方向";
inline constexpr std::string_view kDirectionColumnStyle = "余额以借贷列反应方向";
inline constexpr std::string_view kTwoColumnsStyle = "余额分借贷两列";

constexpr std::string_view balance_style_text(BalanceStyle style) {
  switch (style) {
    case BalanceStyle::Signed: return kSignedStyle;
    case BalanceStyle::DirectionColumn: return kDirectionColumnStyle;
    case BalanceStyle::TwoColumns: return kTwoColumnsStyle;
  }
  return {};
}

// Byte-for-byte comparison: any other text, "" included, is no style.
constexpr std::optional<BalanceStyle> balance_style_of(std::string_view text) {
  for (BalanceStyle style : {BalanceStyle::Signed, BalanceStyle::DirectionColumn, BalanceStyle::TwoColumns}) {
    if (text == balance_style_text(style)) return style;
  }
  return std::nullopt;
}

}  // namespace varnetta::engine

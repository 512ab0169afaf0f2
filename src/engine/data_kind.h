#pragma once
// The four kinds of ledger data, named by their sheet-type texts.
#include <optional>
#include <string_view>

namespace varnetta::engine {

enum class DataKind { balance, chronological, auxiliary, subsidiary };

inline constexpr std::string_view kBalanceKindName = "科目余额表";
inline constexpr std::string_view kChronologicalKindName = "序时账";
inline constexpr std::string_view kAuxiliaryKindName = "辅助科目余额表";
inline constexpr std::string_view kSubsidiaryKindName = "辅助明细账";

constexpr std::string_view data_kind_name(DataKind kind) {
  switch (kind) {
    case DataKind::balance: return kBalanceKindName;
    case DataKind::chronological: return kChronologicalKindName;
    case DataKind::auxiliary: return kAuxiliaryKindName;
    case DataKind::subsidiary: return kSubsidiaryKindName;
  }
  return {};
}

// Byte-for-byte comparison: any other text, "" included, is no kind.
constexpr std::optional<DataKind> data_kind_from_name(std::string_view name) {
  for (DataKind kind : {DataKind::balance, DataKind::chronological, DataKind::auxiliary, DataKind::subsidiary}) {
    if (name == data_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

}  // namespace varnetta::engine

/*
 * Turns literal optional values into OwnedColumn storage for the sheet writers' ColumnView. Each
 * builder records presence in valid and stores 0, or no bytes, for an absent entry. A text column
 * keeps all its texts end to end in bytes, with offsets marking their bounds, so entry i spans
 * offsets[i] to offsets[i + 1].
 */
#pragma once
// Owning table columns built from literal values, viewed as the sheet writers read them.
// Shared by the writer tests and the sample workbook tool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/output/sheet_fill.h"

namespace varnetta::engine::output::testing {

struct OwnedColumn {
  ColumnView::Kind kind = ColumnView::Kind::Other;
  std::vector<uint8_t> valid;
  std::vector<double> floats;
  std::vector<int32_t> ints;
  std::string bytes;
  // Starts at 0, so n texts have n + 1 offsets.
  std::vector<uint64_t> offsets{0};
  size_t size = 0;

  ColumnView view() const {
    ColumnView v;
    v.kind = kind;
    v.size = size;
    v.valid = valid;
    v.floats = floats;
    v.ints = ints;
    v.text_bytes = bytes;
    v.text_offsets = offsets;
    return v;
  }
};

inline OwnedColumn texts(const std::vector<std::optional<std::string>>& values) {
  OwnedColumn c;
  c.kind = ColumnView::Kind::Text;
  for (const auto& v : values) {
    c.valid.push_back(v.has_value());
    c.bytes += v.value_or("");
    // An absent text adds no bytes, so its two offsets are equal.
    c.offsets.push_back(c.bytes.size());
  }
  c.size = values.size();
  return c;
}

inline OwnedColumn numbers(const std::vector<std::optional<double>>& values) {
  OwnedColumn c;
  c.kind = ColumnView::Kind::Float;
  for (const auto& v : values) {
    c.valid.push_back(v.has_value());
    c.floats.push_back(v.value_or(0));
  }
  c.size = values.size();
  return c;
}

inline OwnedColumn wholes(const std::vector<std::optional<int32_t>>& values) {
  OwnedColumn c;
  c.kind = ColumnView::Kind::Int;
  for (const auto& v : values) {
    c.valid.push_back(v.has_value());
    c.ints.push_back(v.value_or(0));
  }
  c.size = values.size();
  return c;
}

inline std::vector<ColumnView> views(const std::vector<OwnedColumn>& columns) {
  std::vector<ColumnView> out;
  for (const auto& c : columns) out.push_back(c.view());
  return out;
}

}  // namespace varnetta::engine::output::testing

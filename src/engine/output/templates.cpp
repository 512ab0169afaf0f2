/*
 * Finds the embedded .xlsx template whose style text matches the given balance style, by linear
 * search.
 */
#include "engine/output/templates.h"

namespace varnetta::engine::output {

std::optional<std::span<const std::byte>> template_for_style(BalanceStyle style) {
  for (const auto& t : embedded_templates())
    if (t.style == balance_style_text(style)) return t.bytes;
  return std::nullopt;
}

}  // namespace varnetta::engine::output

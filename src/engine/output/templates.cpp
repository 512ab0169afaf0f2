#include "engine/output/templates.h"

namespace varnetta::engine::output {

std::optional<std::span<const std::byte>> template_for_style(std::string_view style) {
  for (const auto& t : embedded_templates())
    if (t.style == style) return t.bytes;
  return std::nullopt;
}

}  // namespace varnetta::engine::output

#pragma once
// The three output templates compiled into the program, one per balance style.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/data_kind.h"

namespace varnetta::engine::output {

struct EmbeddedTemplate {
  std::string_view name;             // signed_template, dircol_template, twocol_template
  std::string_view style;            // the balance style text it serves
  std::span<const std::byte> bytes;  // a complete .xlsx package
};

const std::vector<EmbeddedTemplate>& embedded_templates();

// The template of a balance style; nothing only when the build left it out.
std::optional<std::span<const std::byte>> template_for_style(BalanceStyle style);

}  // namespace varnetta::engine::output

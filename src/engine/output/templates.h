#pragma once
// The three output templates compiled into the program, one per balance style.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnetta::engine::output {

struct EmbeddedTemplate {
  std::string_view name;   // signed_template, dircol_template, twocol_template
  std::string_view style;  // the balance style text it serves
  std::span<const std::byte> bytes;  // a complete .xlsx package
};

const std::vector<EmbeddedTemplate>& embedded_templates();

// The template of a balance style, compared byte for byte with the whole text; nothing
// when the text names none of the three styles.
std::optional<std::span<const std::byte>> template_for_style(std::string_view style);

}  // namespace varnetta::engine::output

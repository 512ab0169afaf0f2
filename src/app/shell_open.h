#pragma once
// Which targets a page may hand to the system's default handler.
#include <string_view>

namespace varnetta::app {

// The only targets given to the default handler: mail, telephone and web addresses
// whose first character after the scheme is a word character, followed by at least one
// more character.
inline constexpr std::string_view shell_open_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool shell_open_allowed(std::string_view target);

}  // namespace varnetta::app

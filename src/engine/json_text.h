#pragma once
// Writing JSON text by hand: the answers and events are built as text, and most of
// their size is strings, so the escaper is the one piece worth sharing.
#include <string>
#include <string_view>

namespace varnetta::engine {

// Appends `text` as a JSON string literal (quotes included). Bytes that are not valid
// UTF-8 become U+FFFD, so the result is always valid JSON whatever the input.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

bool is_valid_utf8(std::string_view text);

}  // namespace varnetta::engine

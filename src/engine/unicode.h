#pragma once
// Character rules of the cleanings: which characters count as numeric, which are
// trimmed, on UTF-8 texts.
#include <string>
#include <string_view>

namespace varnetta::engine {

// An ASCII digit, or a non-ASCII code point of general category Nd, Nl or No
// (full-width digits, circled numbers, Roman numerals, superscripts, fractions).
bool is_numeric_code_point(char32_t cp);

// The first and the last code point of a UTF-8 text (U+FFFD for a broken byte
// sequence); U+0000 for the empty text.
char32_t first_code_point(std::string_view text);
char32_t last_code_point(std::string_view text);

// Keeps the numeric characters, "-" and "."; drops every other character.
std::string keep_number_chars(std::string_view text);
// keep_number_chars into `out` (appended), without allocating per call.
void append_number_chars(std::string_view text, std::string& out);

// Strips ASCII spaces and ASCII double quotes, in any mix, from both ends.
std::string_view trim_spaces_and_quotes(std::string_view text);

}  // namespace varnetta::engine

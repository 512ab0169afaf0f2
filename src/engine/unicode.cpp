/*
 * Implements the character tests and trims used by the cleanings on UTF-8 text, decoding non-ASCII
 * code points with utf8proc and classifying them by general category. The shared decoder turns any
 * broken sequence into U+FFFD over a single byte, so every scan moves forward and never stalls on
 * bad input. Number extraction copies the original bytes of each accepted character instead of
 * re-encoding it.
 */
#include "engine/unicode.h"

#include <utf8proc.h>

namespace varnetta::engine {
namespace {

// Decodes the code point starting at `pos`; advances `len` bytes. A broken
// sequence reads as U+FFFD over one byte.
char32_t decode_at(std::string_view text, size_t pos, size_t& len) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  // utf8proc_iterate returns zero or a negative error code when it cannot decode a sequence;
  // consuming just one byte lets the caller try again at the next byte.
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_numeric_code_point(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

char32_t first_code_point(std::string_view text) {
  if (text.empty()) return 0;
  size_t len = 0;
  return decode_at(text, 0, len);
}

char32_t last_code_point(std::string_view text) {
  if (text.empty()) return 0;
  // Step back over at most three continuation bytes to the lead byte.
  size_t start = text.size() - 1;
  for (int i = 0; i < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start])); ++i) --start;
  size_t len = 0;
  char32_t cp = decode_at(text, start, len);
  // If decoding from the lead byte found does not end exactly at the text's end, the tail is
  // broken: for "a\x80", start steps back to the 'a', which decodes to one byte, so 1 != 2 and
  // U+FFFD is returned.
  if (start + len != text.size()) return 0xFFFD;
  return cp;
}

void append_number_chars(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII bytes never begin a multibyte sequence, so they are tested directly; "1,234.5" keeps
    // "1234.5".
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || c == '-' || c == '.') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    // Broken sequences are dropped, and an accepted code point is copied as its source bytes, so a
    // full-width digit keeps its three bytes.
    if (cp != 0xFFFD && is_numeric_code_point(cp)) out.append(text.substr(i, len));
    i += len;
  }
}

std::string keep_number_chars(std::string_view text) {
  std::string out;
  append_number_chars(text, out);
  return out;
}

std::string_view trim_spaces_and_quotes(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '"')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '"')) --e;
  return text.substr(b, e - b);
}

}  // namespace varnetta::engine

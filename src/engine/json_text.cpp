/*
 * Writes text as a quoted JSON string. Text that passes the UTF-8 check has only its quote,
 * backslash and control bytes escaped, with the bytes between them copied in runs. Any other text
 * is walked one sequence at a time. Each byte that starts no valid sequence becomes U+FFFD, and
 * valid sequences are copied unchanged.
 */
#include "engine/json_text.h"

#include <simdjson.h>

namespace varnetta::engine {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// JSON requires these bytes to be escaped inside a string: control bytes below 0x20, the quote and
// the backslash.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

// Escapes text already known to be valid UTF-8: only ASCII needs attention.
void append_valid(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    append_escaped_ascii(out, c);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  // A lead byte of C0 or C1 is left out because it could only start an overlong two-byte form.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, surrogates and code points above U+10FFFF. For
  // example, E0 80 80 decodes to 0 and returns 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_valid_utf8(text)) {
    append_valid(out, text);
  } else {
    size_t i = 0;
    while (i < text.size()) {
      size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        // U+FFFD encoded in UTF-8. Only the one bad byte is replaced, and scanning resumes at the
        // next byte.
        out += "\xEF\xBF\xBD";
        ++i;
      } else if (n == 1) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (needs_escape(c)) append_escaped_ascii(out, c);
        else out += static_cast<char>(c);
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
    }
  }
  out += '"';
}

}  // namespace varnetta::engine

/*
 * Parses JSON into simdjson documents and retries once when the parser rejects an integer too
 * large for 64 bits. parse_json_document parses the text as it is. Only on a number error does it
 * reparse a copy from widen_big_integers, in which each oversized integer carries ".0".
 * parse_json_array requires an array root and keeps the document beside the array.
 */
#include "engine/json_value.h"

#include <algorithm>
#include <string>

namespace varnetta::engine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the integer written with `digits` (no sign, no leading zeros) is beyond what
// the parser holds: above 2^64 - 1, or, negative, below -2^63.
bool beyond_64_bits(std::string_view digits, bool negative) {
  // Digit strings of the same length without leading zeros compare like numbers, so a length check
  // and then a string comparison are enough. The 21 digits of 123456789012345680000 are beyond the
  // limit, while -9223372036854775808 equals the negative limit and is not.
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

}  // namespace

std::optional<std::string> widen_big_integers(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this position is in `out` already
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      // An escape skips the backslash and the byte after it, so an escaped quote does not end the
      // string.
      if (c == '\\') i += 2;
      else {
        if (c == '"') in_string = false;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    // A number: outside strings, digits occur nowhere else in JSON.
    const bool negative = c == '-';
    const size_t digits_begin = i + (negative ? 1 : 0);
    size_t end = digits_begin;
    while (end < text.size() && is_digit(text[end])) ++end;
    const bool fraction_or_exponent = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
    if (!fraction_or_exponent && beyond_64_bits(text.substr(digits_begin, end - digits_begin), negative)) {
      // The text up to the end of the integer's digits is copied and ".0" added, so
      // 123456789012345680000 becomes 123456789012345680000.0; `copied` then marks where the next
      // copy starts.
      out.append(text.substr(copied, end - copied));
      out += ".0";
      copied = end;
    }
    // Skip the rest of the token (fraction, exponent) as well.
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                                 text[end] == '+' || text[end] == '-')) {
      ++end;
    }
    i = std::max(end, i + 1);
  }
  // `copied` stays 0 only when nothing was widened, since each widening moves it past at least one
  // digit.
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

simdjson::error_code parse_json_document(simdjson::dom::parser& parser, simdjson::dom::document& doc,
                                         simdjson::padded_string_view text, simdjson::dom::element& root) {
  auto err =
      parser.parse_into_document(doc, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false).get(root);
  // Any other outcome, success included, is returned as it is; only a number error earns a second
  // parse.
  if (err != simdjson::NUMBER_ERROR) return err;
  auto widened = widen_big_integers(text);
  if (!widened) return err;
  simdjson::padded_string padded(*widened);
  return parser.parse_into_document(doc, padded.u8data(), padded.size(), false).get(root);
}

Result<JsonArray> parse_json_array(std::string_view text) {
  // The document is allocated apart from the parser, so the array still points into live memory
  // after this function's parser is gone.
  auto doc = std::make_shared<simdjson::dom::document>();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto err = parse_json_document(parser, *doc, padded, root)) {
    return fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  simdjson::dom::array array;
  if (root.get_array().get(array)) return fail("invalid JSON: expected an array");
  return JsonArray{std::move(doc), array};
}

}  // namespace varnetta::engine

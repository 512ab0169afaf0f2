/*
 * Checks whether the server's published version equals the built-in one and answers a status code
 * through a callback. check_version fetches env.version_url within head and body size limits, and
 * judge maps the outcome. A received body is first turned into UTF-8, by a byte-order mark, then
 * the Content-Type charset through iconv, otherwise by repairing it as UTF-8. It is then parsed
 * into code, data and message, either as an object or as a three-element array. A data text that
 * differs gives kVersionDiffers and an equal one gives kVersionSameOrUnknown, both answered at
 * once; failed requests and unreadable answers are answered only after env.version_pause.
 */
#include "commands/version_check.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <simdjson.h>
#include <boost/asio/steady_timer.hpp>

#include "commands/version_client.h"

namespace varnetta::commands {
namespace {

// U+FFFD encoded as UTF-8, written in place of each piece of input that cannot be kept.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Lowercases ASCII letters only, without consulting the C locale, so bytes of other encodings pass
// through unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// Only spaces and tabs are trimmed; an all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The `charset` parameter of a Content-Type value, unquoted; empty when there is none.
std::string charset_of(std::string_view content_type) {
  // The media type before the first semicolon is skipped. Each pass drops text up to and including
  // a semicolon, then takes the parameter up to the next one; for example, `text/html;
  // Charset="GBK"` gives GBK. The first charset parameter wins, and parameters without '=' or with
  // another name are passed over.
  size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, semicolon));
    size_t equals = param.find('=');
    if (equals == std::string_view::npos || lower(trim(param.substr(0, equals))) != "charset") continue;
    std::string_view value = trim(param.substr(equals + 1));
    // Double quotes are removed only when both are present; a lone quote stays part of the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(trim(value));
  }
  return {};
}

// Only plain charset labels reach iconv: a label such as "latin1//TRANSLIT" from the
// server must not switch on conversion modes of its own.
bool plain_label(std::string_view label) {
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

// Valid UTF-8 passes unchanged; each maximal invalid piece becomes one U+FFFD (the
// usual rule, so a cut-off three-byte character gives one replacement, not two).
std::string repair_utf8(std::string_view in) {
  // Fast path: a body that is already valid is copied once, with no byte-by-byte scan.
  if (simdjson::validate_utf8(in.data(), in.size())) return std::string(in);
  std::string out;
  out.reserve(in.size() + 16);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t length = 0;
    // Only the second byte's range depends on the lead byte. It excludes overlong forms after E0
    // and F0, surrogates after ED, and values above U+10FFFF after F4; every later continuation
    // byte must be 80 to BF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, keep length 0, so
    // they are replaced one byte at a time.
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, low = 0xA0;
    else if (b == 0xED) length = 3, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, low = 0x90;
    else if (b == 0xF4) length = 4, high = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    // `good` counts the bytes of the sequence found valid so far, including the lead byte.
    size_t good = length == 0 ? 0 : 1;
    // Stops at the first byte out of range or at the end of the input; for example, E2 82 followed
    // by 41 leaves `good` at 2.
    while (good > 0 && good < length && i + good < in.size()) {
      unsigned char c = byte(i + good);
      bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // The valid prefix is consumed under a single replacement, so E2 82 41 gives U+FFFD and then
      // 'A'; a bad lead byte alone skips just one byte.
      i += std::max<size_t>(good, 1);
    }
  }
  return out;
}

// The size of the code unit that an invalid sequence is skipped by.
size_t unit_size(std::string_view label) {
  // Hyphens and underscores are dropped before comparing, so UTF-16LE, utf_16 and UCS-2 are all
  // recognised.
  std::string name = lower(label);
  std::erase(name, '-');
  std::erase(name, '_');
  if (name.starts_with("utf16") || name.starts_with("ucs2")) return 2;
  if (name.starts_with("utf32") || name.starts_with("ucs4")) return 4;
  // Every other label, multibyte charsets included, is stepped past one byte at a time.
  return 1;
}

// Each sequence that iconv refuses becomes U+FFFD and is skipped by one code unit; a
// sequence cut off by the end of the body becomes one U+FFFD.
std::string convert(iconv_t cd, std::string_view in, size_t unit) {
  std::string out;
  out.reserve(in.size() * 2);
  char* in_ptr = const_cast<char*>(in.data());  // iconv's signature; it only reads
  size_t in_left = in.size();
  std::array<char, 4096> buffer;
  bool flushing = false;  // input done: a null input makes a stateful charset write out
  // Each round converts into the 4 KiB buffer and appends whatever iconv wrote, even on failure,
  // so output produced before an error is kept.
  for (;;) {
    char* out_ptr = buffer.data();
    size_t out_left = buffer.size();
    size_t r =
        flushing ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left) : iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    int error = errno;
    out.append(buffer.data(), static_cast<size_t>(out_ptr - buffer.data()));
    bool failed = r == static_cast<size_t>(-1);
    // E2BIG only means the buffer filled; the same call is repeated from the pointers iconv has
    // already advanced, in the flush round as well.
    if (failed && error == E2BIG) continue;
    if (flushing) break;
    if (!failed) {
      // All input was accepted, so one more round with null input lets the charset write out any
      // shift sequence it still owes.
      flushing = true;
    } else {
      out += kReplacement;
      // For any error other than EILSEQ, including a sequence cut off at the end, `in_left` drops
      // to zero. The next call then succeeds on empty input and leads into the flush.
      size_t skip = error == EILSEQ ? std::min(unit, in_left) : in_left;
      in_ptr += skip;
      in_left -= skip;
    }
  }
  return out;
}

// `status` is the answer sent back; `paused` says whether it is held for the configured pause
// first.
struct Verdict {
  int status;
  bool paused;
};

// Request failures answer same-or-unknown, while body failures and answers that do not decode
// answer unreadable; all of these are paused. A decoded answer is judged by its data text alone
// against kBuiltInVersion, and answered without a pause; its code and message are not consulted.
Verdict judge(const HttpFetchResult& result) {
  switch (result.outcome) {
    case HttpFetchResult::Outcome::request_failed: return {kVersionSameOrUnknown, true};
    case HttpFetchResult::Outcome::body_failed: return {kVersionAnswerUnreadable, true};
    case HttpFetchResult::Outcome::received: break;
  }
  // Any standard exception thrown while decoding counts as an unreadable answer instead of
  // escaping into the fetch callback.
  try {
    auto answer = decode_response_data(decode_body_text(result.content_type, result.body));
    if (!answer) return {kVersionAnswerUnreadable, true};
    return {answer->data == kBuiltInVersion ? kVersionSameOrUnknown : kVersionDiffers, false};
  } catch (const std::exception&) {
    return {kVersionAnswerUnreadable, true};
  }
}

// Waits on a timer of `executor`, so the pause holds no thread.
void answer_after(TaskExecutor executor, std::chrono::milliseconds pause, int status, AnswerCallback done) {
  // The handler holds its own shared copy of the timer, which keeps the timer alive until the wait
  // completes. It answers whatever error code it gets, so a cancelled wait still answers.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, pause);
  timer->async_wait(
      [timer, status, done = std::move(done)](const boost::system::error_code&) { done(std::to_string(status)); });
}

}  // namespace

std::string decode_body_text(std::string_view content_type, std::string_view body) {
  // A UTF-8 byte-order mark overrides any declared charset and is stripped.
  if (body.starts_with("\xEF\xBB\xBF")) return repair_utf8(body.substr(3));
  std::string label;
  // A UTF-16 byte-order mark likewise overrides the header, is stripped, and picks the matching
  // byte order.
  if (body.starts_with("\xFF\xFE")) label = "UTF-16LE", body.remove_prefix(2);
  else if (body.starts_with("\xFE\xFF")) label = "UTF-16BE", body.remove_prefix(2);
  else label = charset_of(content_type);

  std::string name = lower(label);
  // No charset, a UTF-8 label in either spelling, or a label with characters outside the plain set
  // all fall back to repair as UTF-8.
  if (name.empty() || name == "utf-8" || name == "utf8" || !plain_label(label)) return repair_utf8(body);
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  // A label that iconv does not know is decoded as UTF-8 rather than failing the check.
  if (cd == reinterpret_cast<iconv_t>(-1)) return repair_utf8(body);
  // Closes the descriptor on every way out of this function, including a throw from convert.
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  return convert(cd, body, unit_size(label));
}

engine::Result<ResponseData> decode_response_data(std::string_view text) {
  // padded_string copies the text into the padded buffer that the simdjson parser needs.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto error = parser.parse(padded).get(root)) {
    return engine::fail(std::string("not JSON: ") + simdjson::error_message(error));
  }
  ResponseData out;
  // Accepts an integer from 0 to 255, whether simdjson parsed it as signed or unsigned. A float
  // such as 1.0, a boolean or a text fails, with the value quoted in minified form.
  auto read_code = [&](simdjson::dom::element value) -> engine::Result<void> {
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    if (value.type() == simdjson::dom::element_type::INT64 && !value.get_int64().get(signed_value) &&
        signed_value >= 0 && signed_value <= 255) {
      out.code = static_cast<std::uint8_t>(signed_value);
      return {};
    }
    if (value.type() == simdjson::dom::element_type::UINT64 && !value.get_uint64().get(unsigned_value) &&
        unsigned_value <= 255) {
      out.code = static_cast<std::uint8_t>(unsigned_value);
      return {};
    }
    return engine::fail("`code` is not an integer from 0 to 255: " + simdjson::minify(value));
  };
  auto read_text = [](simdjson::dom::element value, std::string_view name, std::string& into) -> engine::Result<void> {
    std::string_view text;
    if (value.get_string().get(text)) return engine::fail("`" + std::string(name) + "` is not a text");
    into = std::string(text);
    return {};
  };
  // Index 0 is code, 1 is data and 2 is message, matching both the `names` table and the positions
  // in the array form.
  auto read_member = [&](size_t index, simdjson::dom::element value) -> engine::Result<void> {
    if (index == 0) return read_code(value);
    if (index == 1) return read_text(value, "data", out.data);
    return read_text(value, "message", out.message);
  };
  constexpr std::array<std::string_view, 3> names = {"code", "data", "message"};

  // Object form: the three names may come in any order and other members are ignored, but each of
  // the three is required exactly once.
  if (simdjson::dom::object object; !root.get_object().get(object)) {
    std::array<bool, 3> seen{};
    for (auto field : object) {
      auto it = std::find(names.begin(), names.end(), field.key);
      if (it == names.end()) continue;
      size_t index = static_cast<size_t>(it - names.begin());
      // Two values for one member leave the answer ambiguous.
      if (seen[index]) return engine::fail("duplicate member `" + std::string(*it) + "`");
      seen[index] = true;
      if (auto read = read_member(index, field.value); !read) return std::unexpected(read.error());
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (!seen[i]) return engine::fail("missing member `" + std::string(names[i]) + "`");
    }
    return out;
  }
  // Array form: exactly three values, read by position, as in [0,"v",""].
  if (simdjson::dom::array array; !root.get_array().get(array)) {
    if (array.size() != names.size())
      return engine::fail("an array of " + std::to_string(array.size()) + " values, not 3");
    size_t index = 0;
    for (auto value : array) {
      if (auto read = read_member(index++, value); !read) return std::unexpected(read.error());
    }
    return out;
  }
  return engine::fail("neither an object nor an array");
}

void check_version(TaskExecutor executor, const CommandEnv& env, AnswerCallback done) {
  // The pause is copied out of `env`, so the fetch callback captures only the executor, the pause
  // and `done`.
  auto pause = env.version_pause;
  http_fetch(executor, env.version_url, {env.version_head_limit, env.version_body_limit},
             [executor, pause, done = std::move(done)](HttpFetchResult result) mutable {
               Verdict verdict = judge(result);
               if (verdict.paused) answer_after(executor, pause, verdict.status, std::move(done));
               else done(std::to_string(verdict.status));
             });
}

}  // namespace varnetta::commands

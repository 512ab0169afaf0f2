// Arbitrary bytes as the version server's body under a range of charsets: decoding must
// give valid UTF-8 (valid UTF-8 under a UTF-8 charset unchanged) and reading the answer
// must end in a value or an error, never crash, hang or read out of bounds.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/version_check.h"
#include "engine/json_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<std::string_view, 11> kContentTypes = {
    "",
    "application/json; charset=utf-8",
    "application/json; charset=gbk",
    "application/json; charset=utf-16le",
    "application/json; charset=UTF-16BE",
    "application/json; charset=latin1",
    "application/json; charset=shift_jis",
    "application/json; charset=iso-2022-jp",
    "application/json; charset=utf-32",
    "application/json; charset=big5",
    "application/json; charset=\"x-unknown\"",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnetta;
  if (size == 0) return 0;
  std::string_view content_type = kContentTypes[data[0] % kContentTypes.size()];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string text = commands::decode_body_text(content_type, body);
  check(engine::is_valid_utf8(text));
  bool utf8_charset = data[0] % kContentTypes.size() <= 1;
  bool marked = body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
  if (utf8_charset && !marked && engine::is_valid_utf8(body)) check(text == body);

  (void)commands::decode_response_data(text);
  return 0;
}

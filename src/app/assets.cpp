/*
 * Serves the embedded page files: a request path becomes a table path, the content type is chosen
 * by extension, and the stored bytes are inflated with Brotli into a buffer of exactly the
 * recorded size.
 */
#include "app/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace varnetta::app {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"xml", "application/xml"},
      {"pdf", "application/pdf"},
  }};
  constexpr std::string_view fallback = "application/octet-stream";
  // Only the last path segment counts, so a dot in a folder name is ignored: "/a.b/c" has no
  // extension and gets the fallback, as does a name ending in a dot.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return fallback;
  std::string ext(name.substr(dot + 1));
  // Only ASCII letters are lowered before a linear scan of the table, so "/app/Main.JS" yields
  // "js" and text/javascript.
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return fallback;
}

engine::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.plain_size, '\0');
  std::size_t decoded = asset.plain_size;
  // One extra byte of room would let an over-long stream show itself; the recorded
  // size is exact, so anything but a full fit is damage.
  BrotliDecoderResult r =
      BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // Both checks are needed: success alone would accept a stream that ended early and left the tail
  // of `out` as zero bytes.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size)
    return engine::fail("built-in file " + std::string(asset.path) + " cannot be decompressed");
  return out;
}

std::string asset_path_for_request(std::string_view request_path) {
  // A relative path gains a leading slash, e.g. "app.js" becomes "/app.js"; other paths pass
  // unchanged, because the table lookup is exact.
  if (request_path.empty() || request_path == "/") return "/index.html";
  if (request_path.front() != '/') return "/" + std::string(request_path);
  return std::string(request_path);
}

}  // namespace varnetta::app

#pragma once
// The page files compiled into the program: each stored Brotli-compressed and found
// through a perfect-hash index generated at build time (cmake/assets.cmake).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace varnetta::app {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  const unsigned char* data;
  std::size_t size;        // compressed
  std::size_t plain_size;  // after decompression
};

// A read-only table of built-in files with a constant-time exact lookup by path.
class AssetTable {
 public:
  using Lookup = const EmbeddedAsset* (*)(std::string_view path);

  constexpr AssetTable(std::span<const EmbeddedAsset> entries, Lookup lookup) : entries_(entries), lookup_(lookup) {}

  // nullptr when no file has exactly this path.
  const EmbeddedAsset* find(std::string_view path) const { return lookup_(path); }
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
  Lookup lookup_;
};

// The program's pages: the page build of ui/ when the source tree has one, otherwise
// the small stand-in pages of tests/app/pages.
const AssetTable& embedded_assets();

// The content type served for a path, by its extension (case-insensitive);
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view path);

// The file's plain bytes. Fails when the stored bytes are not a whole Brotli stream of
// the recorded size.
engine::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// Maps the path of a request onto a table path: "" and "/" mean "/index.html".
std::string asset_path_for_request(std::string_view request_path);

}  // namespace varnetta::app

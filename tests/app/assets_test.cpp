/*
 * Tests for the embedded page files: choosing a content type from a path's extension, mapping a
 * request path to an asset path, finding assets in the table by exact path, and decompressing
 * them. The table under test comes from fixture_assets, and one test checks it against every file
 * under VARNETTA_FIXTURE_PAGES, byte for byte and in count. The last test damages an asset's
 * length, expected size or bytes and expects decompress_asset to fail rather than hand back wrong
 * text.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/assets.h"

namespace varnetta::app {
const AssetTable& fixture_assets();
}

namespace {

using namespace varnetta::app;
namespace fs = std::filesystem;

// Binary mode keeps the file's bytes exactly as on disk, so the comparison with the decompressed
// asset is byte-exact.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matching ignores case (.MJS, .PNG) and looks only after the last dot of the final path segment.
// No dot, a trailing dot or an unknown extension falls back to application/octet-stream.
TEST(ContentType, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-28e81e9e.js", "text/javascript"},
      {"/assets/chunk.MJS", "text/javascript"},
      {"/assets/index-ebfdbf51.css", "text/css"},
      {"/vite.svg", "image/svg+xml"},
      {"/icons/a.PNG", "image/png"},
      {"/__event/3.json", "application/json"},
      {"/fonts/x.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/archive.tar.unknown", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},  // the dot is in a folder name
      {"", "application/octet-stream"},
  };
  // Streaming the path into the failure message names the case that failed.
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// Both the empty request and "/" map to the index page, and a path without a leading slash gets
// one.
TEST(RequestPath, RootMeansIndex) {
  EXPECT_EQ(asset_path_for_request(""), "/index.html");
  EXPECT_EQ(asset_path_for_request("/"), "/index.html");
  EXPECT_EQ(asset_path_for_request("/assets/a.js"), "/assets/a.js");
  EXPECT_EQ(asset_path_for_request("assets/a.js"), "/assets/a.js");
}

// Every file of the page folder is found by its exact path and comes back byte for byte.
TEST(AssetTable, HoldsEveryFileOfTheFolder) {
  const AssetTable& table = fixture_assets();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(VARNETTA_FIXTURE_PAGES)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key is a slash plus the folder-relative path in forward-slash form, so a file
    // assets/a.js under the folder is looked up as "/assets/a.js".
    std::string path = "/" + fs::relative(entry.path(), VARNETTA_FIXTURE_PAGES).generic_string();
    const EmbeddedAsset* asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, path);
    auto plain = decompress_asset(*asset);
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(*plain, read_file(entry.path())) << path;
  }
  // Only regular files are counted, so an equal size shows the table has no entries beyond the
  // folder's files.
  EXPECT_EQ(table.entries().size(), files);
}

TEST(AssetTable, FindsOnlyExactPaths) {
  const AssetTable& table = fixture_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  using namespace std::string_literals;
  // The misses cover a missing slash, a shorter, longer or case-changed name, a trailing slash, an
  // embedded NUL (the s suffix keeps it and the x after it), a folder, the empty and root paths,
  // and an event path. None goes through request mapping.
  for (std::string miss : {"index.html"s, "/index.htm"s, "/index.html/"s, "/INDEX.HTML"s, "/index.html\0x"s,
                           "/index.htmlx"s, "/assets"s, ""s, "/"s, "/__event/1"s})
    EXPECT_EQ(table.find(miss), nullptr) << miss;
}

TEST(AssetTable, DamagedBytesAreAnErrorNotGarbage) {
  const EmbeddedAsset* index = fixture_assets().find("/index.html");
  ASSERT_NE(index, nullptr);
  EmbeddedAsset truncated = *index;
  // Halving the compressed length hands decompress_asset only the first half of the stream.
  truncated.size /= 2;
  EXPECT_FALSE(decompress_asset(truncated));
  EmbeddedAsset wrong_size = *index;
  // The stream is intact, but the expected plain size is one byte too many, so only a size check
  // can catch it.
  wrong_size.plain_size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size));
  // The flipped bytes are a copy, so the shared table stays untouched; the copy must outlive the
  // decompress call that reads it.
  std::vector<unsigned char> garbage(index->data, index->data + index->size);
  for (auto& b : garbage) b ^= 0x5a;
  EmbeddedAsset flipped = *index;
  flipped.data = garbage.data();
  EXPECT_FALSE(decompress_asset(flipped));
}

}  // namespace

#pragma once
// The zip container of an .xlsx package: reading every entry of a small package held in
// memory, and writing entries whose deflate data is already made (so large parts can be
// compressed in parallel before they reach the file).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace varnetta::engine::output {

// Entry name -> uncompressed bytes. Stored and deflated entries are supported.
Result<std::map<std::string, std::string>> read_zip_entries(std::span<const std::byte> archive);

// Raw deflate data of one entry, possibly in several pieces that concatenate to one stream.
struct DeflatedEntry {
  std::vector<std::string_view> pieces;
  uint32_t crc = 0;
  uint64_t raw_size = 0;
};

// One whole-buffer raw deflate (level as zlib's), ending the stream; fails only when
// zlib cannot (no memory).
Result<std::string> deflate_whole(std::string_view data, int level = 6);

// Writes a zip archive to an open stdio stream. Archives beyond the 32-bit zip limits are
// refused rather than written corrupt.
class ZipWriter {
 public:
  explicit ZipWriter(std::FILE* out) : out_(out) {}
  Result<void> add(std::string_view name, const DeflatedEntry& entry);
  Result<void> add_bytes(std::string_view name, std::string_view data);
  Result<void> finish();

 private:
  struct Central {
    std::string name;
    uint32_t crc;
    uint64_t packed;
    uint64_t raw;
    uint64_t offset;
  };
  Result<void> put(std::string_view bytes);
  std::FILE* out_;
  uint64_t offset_ = 0;
  std::vector<Central> central_;
};

}  // namespace varnetta::engine::output

#pragma once
// Raw deflate of a long byte stream in independent chunks compressed in parallel
// (pigz style) with libdeflate: each chunk is a whole stream turned into one that ends as a
// sync flush does, so the chunks concatenate into one stream. Only the compressed chunks stay in
// memory, which keeps a sheet of any length small.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnetta::engine::output {

struct DeflatePiece {
  std::string packed;  // raw deflate, byte-aligned, not final
  uint32_t crc = 0;    // CRC-32 of the raw bytes
  uint64_t raw = 0;    // raw byte count
  bool ok = true;      // false when it could not be compressed (no memory): the part is lost
};

// Compresses one piece at a libdeflate level. A chunk sees nothing of the text before it:
// with chunks of a megabyte that costs a few bytes in each, and lets any thread take any chunk.
DeflatePiece deflate_piece(std::string_view data, int level);

// Frees the compressors kept between pieces; the next piece makes what it needs.
void drop_idle_compressors();

// Two bytes that end any sequence of sync-flushed pieces: an empty final fixed block.
inline constexpr std::string_view kDeflateEnd{"\x03\x00", 2};

uint32_t combine_crc(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

class DeflateStream {
 public:
  explicit DeflateStream(int level = 6, size_t chunk_size = size_t(1) << 20);
  DeflateStream(DeflateStream&&) noexcept = default;
  DeflateStream& operator=(DeflateStream&&) noexcept = default;
  ~DeflateStream();

  // Append raw bytes here, then call maybe_flush().
  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= chunk_size_) flush();
  }
  // Hands the buffered bytes to a compression task.
  void flush();
  // Flushes and waits until every chunk is compressed; pieces() are complete afterwards.
  void finish();
  const std::vector<DeflatePiece>& pieces() const;
  uint64_t raw_size() const { return raw_size_; }

 private:
  struct Shared;
  int level_;
  size_t chunk_size_;
  std::string buffer_;
  uint64_t raw_size_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnetta::engine::output

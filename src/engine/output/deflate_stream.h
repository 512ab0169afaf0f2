#pragma once
// Raw deflate of a long byte stream in independent chunks compressed in parallel
// (pigz style): each chunk is primed with the tail of the one before and ends with a sync
// flush, so the chunks concatenate into one stream. Only the compressed chunks stay in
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
  bool ok = true;      // false when zlib could not compress it (no memory): the part is lost
};

// Compresses one piece; `dictionary` is the text that precedes it (at most its last 32 KiB count).
DeflatePiece deflate_piece(std::string_view data, std::string_view dictionary, int level);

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
  std::string tail_;  // the last 32 KiB handed out, the next chunk's dictionary
  uint64_t raw_size_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnetta::engine::output

#include "engine/output/deflate_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <libdeflate.h>
#include <zlib.h>

namespace varnetta::engine::output {

namespace {
// The compression threads, one per hardware thread, started on first use and kept for the
// life of the process. Plain threads fed through a mutex, so that every hand-off of a chunk
// is one a race checker can follow.
class Compressors {
 public:
  static Compressors& instance() {
    // Never destroyed: its threads wait on it until the process ends.
    static Compressors* pool = new Compressors(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  explicit Compressors(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }
  [[noreturn]] void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

size_t max_in_flight() {
  static const size_t n = std::max(2u, std::thread::hardware_concurrency()) * 2;
  return n;
}
}  // namespace

namespace {

// Reads a deflate stream bit by bit, least significant bit first, as the format packs it.
// Past the end it reads zeros, which the caller notices as a stream that never ends.
class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}
  uint32_t peek(unsigned n) {
    while (count_ < n) {
      const uint64_t byte = next_ < bytes_.size() ? uint8_t(bytes_[next_]) : 0;
      ++next_;
      bits_ |= byte << count_;
      count_ += 8;
    }
    return uint32_t(bits_ & ((uint64_t(1) << n) - 1));
  }
  void skip(unsigned n) {
    peek(n);
    bits_ >>= n;
    count_ -= n;
    position_ += n;
  }
  uint32_t take(unsigned n) {
    const uint32_t value = n ? peek(n) : 0;
    if (n) skip(n);
    return value;
  }
  void align() { skip(unsigned((8 - position_ % 8) % 8)); }
  uint64_t position() const { return position_; }
  bool overrun() const { return position_ > uint64_t(bytes_.size()) * 8; }

 private:
  std::string_view bytes_;
  size_t next_ = 0;
  uint64_t bits_ = 0;
  unsigned count_ = 0;
  uint64_t position_ = 0;
};

// A canonical Huffman code as one table indexed by the next `bits` stream bits.
class HuffmanTable {
 public:
  // False when the lengths do not describe a usable code.
  bool build(const uint8_t* lengths, unsigned symbols) {
    unsigned count[16] = {};
    bits_ = 0;
    for (unsigned s = 0; s < symbols; ++s) {
      ++count[lengths[s]];
      bits_ = std::max<unsigned>(bits_, lengths[s]);
    }
    if (bits_ == 0) return true;  // no codes: fine as long as none is used
    unsigned next[16] = {}, code = 0;
    count[0] = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    entries_.assign(size_t(1) << bits_, 0);
    for (unsigned s = 0; s < symbols; ++s) {
      const unsigned len = lengths[s];
      if (!len) continue;
      unsigned c = next[len]++, reversed = 0;
      if (c >= (1u << len)) return false;  // over-subscribed
      for (unsigned i = 0; i < len; ++i) reversed |= ((c >> i) & 1) << (len - 1 - i);
      for (size_t at = reversed; at < entries_.size(); at += size_t(1) << len) entries_[at] = uint16_t(s << 4 | len);
    }
    return true;
  }
  // The next symbol; -1 for a bit pattern that is no code.
  int decode(BitReader& in) const {
    if (bits_ == 0) return -1;
    const uint16_t e = entries_[in.peek(bits_)];
    if ((e & 15) == 0) return -1;
    in.skip(e & 15);
    return e >> 4;
  }

 private:
  std::vector<uint16_t> entries_;
  unsigned bits_ = 0;
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Where, in bits, a whole deflate stream's last block starts and where the stream ends.
struct StreamEnd {
  uint64_t final_block = 0, end = 0;
};

// Walks the blocks of a complete deflate stream without producing its output: only the
// block boundaries are wanted, which the format does not record but in the codes.
std::optional<StreamEnd> find_stream_end(std::string_view packed) {
  BitReader in(packed);
  HuffmanTable literals, distances;
  for (;;) {
    StreamEnd found;
    found.final_block = in.position();
    const bool last = in.take(1);
    const unsigned type = in.take(2);
    if (type == 0) {
      in.align();
      const uint32_t length = in.take(16);
      if ((length ^ in.take(16)) != 0xFFFF) return std::nullopt;
      for (uint32_t i = 0; i < length; ++i) in.skip(8);
    } else if (type == 1 || type == 2) {
      uint8_t lengths[320] = {};
      unsigned literal_count = 288, distance_count = 32;
      if (type == 1) {
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        std::fill(lengths + 288, lengths + 320, 5);
      } else {
        literal_count = in.take(5) + 257;
        distance_count = in.take(5) + 1;
        const unsigned code_count = in.take(4) + 4;
        uint8_t code_lengths[19] = {};
        for (unsigned i = 0; i < code_count; ++i) code_lengths[kCodeLengthOrder[i]] = uint8_t(in.take(3));
        HuffmanTable code;
        if (!code.build(code_lengths, 19)) return std::nullopt;
        for (unsigned i = 0; i < literal_count + distance_count;) {
          const int sym = code.decode(in);
          if (sym < 0) return std::nullopt;
          unsigned repeat = 1;
          uint8_t value = uint8_t(sym);
          if (sym == 16) {
            if (i == 0) return std::nullopt;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
          } else if (sym == 17) {
            value = 0;
            repeat = 3 + in.take(3);
          } else if (sym == 18) {
            value = 0;
            repeat = 11 + in.take(7);
          }
          if (i + repeat > literal_count + distance_count) return std::nullopt;
          std::fill(lengths + i, lengths + i + repeat, value);
          i += repeat;
        }
      }
      if (!literals.build(lengths, literal_count) || !distances.build(lengths + literal_count, distance_count))
        return std::nullopt;
      for (;;) {
        const int sym = literals.decode(in);
        if (sym < 0 || sym > 285 || in.overrun()) return std::nullopt;
        if (sym < 256) continue;
        if (sym == 256) break;
        in.skip(kLengthExtra[sym - 257]);
        const int distance = distances.decode(in);
        if (distance < 0 || distance > 29) return std::nullopt;
        in.skip(kDistanceExtra[distance]);
      }
    } else {
      return std::nullopt;
    }
    if (in.overrun()) return std::nullopt;
    if (last) {
      found.end = in.position();
      return found;
    }
  }
}

// Turns a complete deflate stream into one that other streams can follow: its last block
// loses its "final" mark and an empty stored block brings the stream to a byte boundary,
// as a sync flush ends it.
bool end_as_sync_flush(std::string& packed) {
  auto end = find_stream_end(packed);
  if (!end) return false;
  packed[end->final_block / 8] &= char(~(1u << (end->final_block % 8)));
  // The stored block's three header bits are zero, like the padding that follows them.
  const uint64_t header_end = end->end + 3;
  packed.resize((header_end + 7) / 8);
  if (end->end % 8) packed[end->end / 8] &= char((1u << (end->end % 8)) - 1);
  else if (end->end / 8 < packed.size()) packed[end->end / 8] = 0;
  packed.append("\x00\x00\xFF\xFF", 4);
  return true;
}

// A compressor with the buffer it compresses into. Allocating one costs more than a small
// piece, so idle ones are kept for the next piece, on whatever thread that comes; their
// number is the most pieces ever compressed at once, not one per thread that ever
// compressed, and they are freed when no output is being written.
struct Compressor {
  int level = -1;
  libdeflate_compressor* c = nullptr;
  std::string scratch;
  ~Compressor() {
    if (c) libdeflate_free_compressor(c);
  }
};

class IdleCompressors {
 public:
  static IdleCompressors& instance() {
    // Never destroyed: compression threads may still return compressors while the process ends.
    static auto* idle = new IdleCompressors;
    return *idle;
  }
  std::unique_ptr<Compressor> take(int level) {
    std::unique_ptr<Compressor> found;
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->level == level) {
          found = std::move(*it);
          idle_.erase(it);
          break;
        }
      }
    }
    if (!found) {
      found = std::make_unique<Compressor>();
      found->c = libdeflate_alloc_compressor(level);
      found->level = level;
    }
    return found;
  }
  void give_back(std::unique_ptr<Compressor> compressor) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(compressor));
  }
  void drop() {
    std::vector<std::unique_ptr<Compressor>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Compressor>> idle_;
};

}  // namespace

DeflatePiece deflate_piece(std::string_view data, int level) {
  DeflatePiece piece;
  piece.raw = data.size();
  piece.crc = libdeflate_crc32(0, data.data(), data.size());
  std::unique_ptr<Compressor> compressor = IdleCompressors::instance().take(level);
  if (!compressor->c) {
    piece.ok = false;
    return piece;
  }
  // Compressed into a scratch buffer of the worst-case size and copied out at its real
  // size: a piece keeps only its bytes, so a long sheet's pieces stay a tenth of its XML.
  std::string& scratch = compressor->scratch;
  scratch.resize(libdeflate_deflate_compress_bound(compressor->c, data.size()) + 8);
  const size_t packed =
      libdeflate_deflate_compress(compressor->c, data.data(), data.size(), scratch.data(), scratch.size());
  piece.packed.assign(scratch.data(), packed);
  IdleCompressors::instance().give_back(std::move(compressor));
  piece.ok = packed != 0 && end_as_sync_flush(piece.packed);
  return piece;
}

void drop_idle_compressors() { IdleCompressors::instance().drop(); }

uint32_t combine_crc(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return uint32_t(crc32_combine64(crc_a, crc_b, z_off64_t(length_b)));
}

// Chunks wait in a queue that any compression thread, or the producer itself, takes from: a
// producer that outruns the pool compresses chunks instead of idling, and finish() does
// the same with whatever is still queued, so the writer keeps its thread busy even when
// other work crowds the pool.
struct DeflateStream::Shared {
  struct Job {
    std::string data;
    DeflatePiece* slot;
  };
  int level = 6;
  std::mutex mutex;
  std::condition_variable done;
  std::deque<Job> queue;
  size_t pending = 0;              // queued or being compressed
  std::deque<DeflatePiece> slots;  // stable addresses while jobs fill them
  std::vector<DeflatePiece> pieces;

  // Compresses one queued chunk; false when none was waiting.
  bool run_one() {
    Job job;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return false;
      job = std::move(queue.front());
      queue.pop_front();
    }
    DeflatePiece piece = deflate_piece(job.data, level);
    std::lock_guard lock(mutex);
    *job.slot = std::move(piece);
    --pending;
    done.notify_all();
    return true;
  }
};

DeflateStream::DeflateStream(int level, size_t chunk_size)
    : level_(level), chunk_size_(chunk_size), shared_(std::make_shared<Shared>()) {
  shared_->level = level;
  buffer_.reserve(chunk_size_ + 64 * 1024);
}

DeflateStream::~DeflateStream() {
  // Chunks nobody will read need not be compressed; running ones keep the state alive.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->pending -= shared_->queue.size();
  shared_->queue.clear();
}

void DeflateStream::flush() {
  if (buffer_.empty()) return;
  Shared& s = *shared_;
  Shared::Job job;
  raw_size_ += buffer_.size();
  job.data = std::move(buffer_);
  buffer_ = std::string();
  buffer_.reserve(chunk_size_ + 64 * 1024);
  {
    std::lock_guard lock(s.mutex);
    job.slot = &s.slots.emplace_back();
    s.queue.push_back(std::move(job));
    ++s.pending;
  }
  Compressors::instance().post([shared = shared_] { shared->run_one(); });
  // Bound the raw bytes waiting for compression when the producer outruns the pool.
  while (true) {
    {
      std::unique_lock lock(s.mutex);
      if (s.pending < max_in_flight()) return;
      if (s.queue.empty()) {
        s.done.wait(lock, [&] { return s.pending < max_in_flight(); });
        return;
      }
    }
    s.run_one();
  }
}

void DeflateStream::finish() {
  flush();
  Shared& s = *shared_;
  while (s.run_one()) {
  }
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return s.pending == 0; });
  while (!s.slots.empty()) {
    s.pieces.push_back(std::move(s.slots.front()));
    s.slots.pop_front();
  }
}

const std::vector<DeflatePiece>& DeflateStream::pieces() const { return shared_->pieces; }

}  // namespace varnetta::engine::output

#include "engine/output/deflate_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <oneapi/tbb/task_arena.h>
#include <zlib.h>

namespace varnetta::engine::output {

namespace {
constexpr size_t kWindow = 32 * 1024;

tbb::task_arena& arena() {
  static tbb::task_arena a;
  return a;
}

size_t max_in_flight() {
  static const size_t n = std::max(2u, std::thread::hardware_concurrency()) * 2;
  return n;
}
}  // namespace

DeflatePiece deflate_piece(std::string_view data, std::string_view dictionary, int level) {
  DeflatePiece piece;
  piece.raw = data.size();
  piece.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (!dictionary.empty()) {
    if (dictionary.size() > kWindow) dictionary = dictionary.substr(dictionary.size() - kWindow);
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size()));
  }
  piece.packed.resize(deflateBound(&z, uLong(data.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.packed.data());
  z.avail_out = uInt(piece.packed.size());
  deflate(&z, Z_SYNC_FLUSH);
  piece.packed.resize(z.total_out);
  deflateEnd(&z);
  return piece;
}

uint32_t combine_crc(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return uint32_t(crc32_combine64(crc_a, crc_b, z_off64_t(length_b)));
}

struct DeflateStream::Shared {
  std::mutex mutex;
  std::condition_variable done;
  size_t pending = 0;
  std::deque<DeflatePiece> slots;  // stable addresses while tasks fill them
  std::vector<DeflatePiece> pieces;
};

DeflateStream::DeflateStream(int level, size_t chunk_size)
    : level_(level), chunk_size_(chunk_size), shared_(std::make_shared<Shared>()) {
  buffer_.reserve(chunk_size_ + 64 * 1024);
}

DeflateStream::~DeflateStream() = default;  // running tasks keep the shared state alive

void DeflateStream::flush() {
  if (buffer_.empty()) return;
  auto shared = shared_;
  DeflatePiece* slot;
  {
    std::unique_lock lock(shared->mutex);
    // Bound the raw bytes waiting for compression when the producer outruns the pool.
    shared->done.wait(lock, [&] { return shared->pending < max_in_flight(); });
    ++shared->pending;
    slot = &shared->slots.emplace_back();
  }
  auto data = std::make_shared<std::string>(std::move(buffer_));
  auto dictionary = std::make_shared<std::string>(std::move(tail_));
  raw_size_ += data->size();
  tail_.assign(*data, data->size() - std::min(data->size(), kWindow));
  buffer_ = std::string();
  buffer_.reserve(chunk_size_ + 64 * 1024);
  int level = level_;
  arena().enqueue([shared, slot, data, dictionary, level] {
    DeflatePiece piece = deflate_piece(*data, *dictionary, level);
    std::lock_guard lock(shared->mutex);
    *slot = std::move(piece);
    --shared->pending;
    shared->done.notify_all();
  });
}

void DeflateStream::finish() {
  flush();
  std::unique_lock lock(shared_->mutex);
  shared_->done.wait(lock, [&] { return shared_->pending == 0; });
  while (!shared_->slots.empty()) {
    shared_->pieces.push_back(std::move(shared_->slots.front()));
    shared_->slots.pop_front();
  }
}

const std::vector<DeflatePiece>& DeflateStream::pieces() const { return shared_->pieces; }

}  // namespace varnetta::engine::output

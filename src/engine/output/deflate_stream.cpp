#include "engine/output/deflate_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <zlib.h>

namespace varnetta::engine::output {

namespace {
constexpr size_t kWindow = 32 * 1024;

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

DeflatePiece deflate_piece(std::string_view data, std::string_view dictionary, int level) {
  DeflatePiece piece;
  piece.raw = data.size();
  piece.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    piece.ok = false;
    return piece;
  }
  if (!dictionary.empty()) {
    if (dictionary.size() > kWindow) dictionary = dictionary.substr(dictionary.size() - kWindow);
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size()));
  }
  // Compressed into a scratch buffer of the worst-case size and copied out at its real
  // size: a piece keeps only its bytes, so a long sheet's pieces stay a tenth of its XML.
  thread_local std::string scratch;
  scratch.resize(deflateBound(&z, uLong(data.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(scratch.data());
  z.avail_out = uInt(scratch.size());
  piece.ok = deflate(&z, Z_SYNC_FLUSH) == Z_OK && z.avail_in == 0;
  piece.packed.assign(scratch.data(), z.total_out);
  deflateEnd(&z);
  return piece;
}

uint32_t combine_crc(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return uint32_t(crc32_combine64(crc_a, crc_b, z_off64_t(length_b)));
}

// Chunks wait in a queue that any compression thread, or the producer itself, takes from: a
// producer that outruns the pool compresses chunks instead of idling, and finish() does
// the same with whatever is still queued, so the writer keeps its thread busy even when
// other work crowds the pool.
struct DeflateStream::Shared {
  struct Job {
    std::string data, dictionary;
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
    DeflatePiece piece = deflate_piece(job.data, job.dictionary, level);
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
  job.dictionary = std::move(tail_);
  raw_size_ += buffer_.size();
  tail_.assign(buffer_, buffer_.size() - std::min(buffer_.size(), kWindow));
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

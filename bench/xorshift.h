#pragma once
// A small deterministic generator for benchmark data: the same seed gives the same rows.
#include <cstddef>
#include <cstdint>

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return size_t(next() % n); }
  double unit() { return double(next() >> 11) / double(1ull << 53); }
};

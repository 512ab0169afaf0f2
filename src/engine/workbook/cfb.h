#pragma once
// A reader of compound files (the container of .xls workbooks): a small file system of
// sectors, sector chains and a directory tree, held in memory.
//
// Every damaged structure (a chain that loops or leaves the file, a directory tree that
// loops, a stated size the sectors cannot hold) is a failure with a short reason; the
// memory used never exceeds a small multiple of the file's size.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace varnetta::engine::workbook {

class CompoundFile {
 public:
  // Makes bytes [offset, offset + n) of the file present in the span given to parse(),
  // which a caller may fill as sectors are needed rather than read the file whole;
  // false when they cannot be read.
  using Fetch = std::function<bool(uint64_t offset, size_t n)>;

  // Parses the header, the sector allocation tables and the directory of `bytes`, which
  // must outlive the object (as must `fetch`, when given). Failures carry the reason
  // alone, e.g. "truncated file".
  static Result<CompoundFile> parse(std::span<const uint8_t> bytes, const Fetch* fetch = nullptr);

  // Whether a stream of this name (compared ignoring ASCII case, as the format does)
  // lies directly below the root storage.
  bool has_root_stream(std::string_view name) const;

  // The contents of the stream of this name directly below the root storage.
  Result<std::vector<uint8_t>> read_root_stream(std::string_view name) const;

  // The same without a copy where possible: a view of the file's own bytes when the
  // stream's sectors follow one another in order, as writers usually place them; else a
  // view of `copy`, which receives the stream's bytes.
  Result<std::span<const uint8_t>> root_stream(std::string_view name, std::vector<uint8_t>& copy) const;

  // The same for a caller that owns the file's bytes and lets them be rearranged: a stream
  // whose sectors ascend (the usual case, with the allocation table's sectors in between)
  // is gathered in place rather than copied. The compound file's own sectors may be
  // overwritten, so nothing else may be read from this object afterwards.
  Result<std::span<const uint8_t>> take_root_stream(std::string_view name, std::span<uint8_t> file,
                                                    std::vector<uint8_t>& copy) const;

  // The first `max_bytes` (at most) of a root stream that lies in sectors of its own,
  // for a reader that needs only its start; a view of the file or of `copy`.
  Result<std::span<const uint8_t>> root_stream_prefix(std::string_view name, uint64_t max_bytes,
                                                      std::vector<uint8_t>& copy) const;
  // The stated size of a root stream.
  Result<uint64_t> root_stream_size(std::string_view name) const;

  // True when the bytes begin with the compound-file signature.
  static bool has_signature(std::span<const uint8_t> bytes);

 private:
  struct Entry {
    std::u16string name;
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t left = 0, right = 0, child = 0;
    uint32_t start = 0;
    uint64_t size = 0;
  };

  CompoundFile() = default;
  // The steps of parse(): where the allocation table lies, the table, the directory.
  Result<std::vector<uint32_t>> fat_sector_list(uint32_t fat_count, uint64_t file_sectors) const;
  Result<void> read_fat(const std::vector<uint32_t>& fat_sectors);
  Result<void> read_directory(uint32_t first_sector, bool size_is_32_bit);
  static Entry directory_entry(const uint8_t* e, bool size_is_32_bit);
  Result<std::vector<uint32_t>> chain(uint32_t start, const std::vector<uint32_t>& table, std::string_view what) const;
  const Entry* find_root_stream(std::string_view name) const;
  Result<std::span<const uint8_t>> stream(std::string_view name, std::vector<uint8_t>& copy, uint8_t* writable) const;
  Result<std::span<const uint8_t>> sector(uint32_t n, size_t need) const;
  // The chain's bytes: `size` of them, or all its sectors when no size is stated; a view of
  // the file where the sectors are contiguous, else of `copy`.
  Result<std::span<const uint8_t>> read_chain(uint32_t start, std::optional<uint64_t> size, std::vector<uint8_t>& copy,
                                              uint8_t* writable = nullptr) const;

  // Whether [offset, offset + n) is present, fetching it first when reading as needed.
  bool present(uint64_t offset, size_t n) const { return !fetch_ || (*fetch_)(offset, n); }

  std::span<const uint8_t> bytes_;
  const Fetch* fetch_ = nullptr;
  uint32_t sector_shift_ = 9;
  uint32_t mini_shift_ = 6;
  uint32_t mini_cutoff_ = 4096;
  std::vector<uint32_t> fat_;
  std::vector<Entry> entries_;
  uint32_t mini_fat_start_ = 0;
};

}  // namespace varnetta::engine::workbook

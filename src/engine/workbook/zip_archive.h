#pragma once
// Reads the parts of a zip package: the central directory once, then any part inflated
// whole into a buffer of its own. The file is read piecewise, so learning a workbook's
// sheet names costs the directory and one small part, not the whole file.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace varnetta::engine::workbook {

// An inflated part. `data` stays valid while the part (or a copy of `owner`) lives.
struct ZipPart {
  std::shared_ptr<const char[]> owner;
  std::string_view data;
};

class ZipArchive;

// A part read piece by piece, so a large part never needs one buffer of its full size.
// The size and checksum are verified when the end is reached.
class ZipStream {
 public:
  ZipStream(ZipStream&&) noexcept;
  ~ZipStream();
  // Fills up to `capacity` bytes; 0 means the part has ended (and checked out).
  Result<size_t> read(char* dst, size_t capacity);

 private:
  friend class ZipArchive;
  struct State;
  explicit ZipStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipArchive {
 public:
  // A part may not claim or inflate to more than this: 2 GiB, over twice the sheet part
  // of a journal of 1,000,000 lines by 20 columns, and the most one buffer of the
  // careful paths may take.
  static constexpr uint64_t MAX_PART_SIZE = uint64_t(2) << 30;

  static Result<ZipArchive> open_file(const std::string& path);
  // The bytes of a whole zip file held in memory.
  static Result<ZipArchive> open_memory(std::string bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Whether a part of that name exists (exact name first, then ignoring ASCII case,
  // as package part names are case-insensitive).
  bool contains(std::string_view name) const;
  // Inflates the named part, refused when it states more than `max_size` bytes; errors
  // name the part and what is wrong with it.
  Result<ZipPart> read(std::string_view name, uint64_t max_size = MAX_PART_SIZE) const;
  // Opens the named part for reading piece by piece; the archive must outlive the stream.
  Result<ZipStream> stream(std::string_view name) const;

  // Where the zip's bytes come from (a file read piecewise, or memory).
  struct Source;

 private:
  struct Entry {
    std::string name;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t header_offset = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
  };
  ZipArchive(std::unique_ptr<Source> source, std::vector<Entry> entries);
  // The checks shared by read() and stream(): the entry and where its data starts.
  Result<std::pair<const Entry*, uint64_t>> locate(std::string_view name) const;
  static Result<ZipArchive> open(std::unique_ptr<Source> source);
  // The central directory's entries, sorted by name.
  static Result<std::vector<Entry>> read_entries(const Source& source, uint64_t dir_offset, uint64_t dir_size,
                                                 uint64_t count);
  const Entry* find(std::string_view name) const;

  std::unique_ptr<Source> source_;
  std::vector<Entry> entries_;  // sorted by name
};

}  // namespace varnetta::engine::workbook

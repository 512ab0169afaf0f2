/*
 * Reads a whole zip package held in memory into a map from entry name to uncompressed bytes, and
 * writes a zip archive entry by entry to a stdio stream. Reading finds the
 * end-of-central-directory record, walks the central directory, follows each record to its local
 * header, copies or inflates the data and checks its CRC-32. Writing goes through ZipWriter: add
 * and add_bytes write a local header and then deflate data that is already made, and remember each
 * entry's name, checksum, sizes and offset in central_. finish must come after the last add, since
 * it builds the central directory and end record from that list. offset_ counts every byte put, so
 * it is always where the next header starts.
 */
#include "engine/output/zip_archive.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace varnetta::engine::output {
namespace {

// Zip stores every multi-byte number least significant byte first; for example, put16(s, 0x0021)
// appends 0x21 and then 0x00.
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// Window bits -15 select raw deflate with no zlib header, which is how zip stores data. A single
// Z_FINISH call writes into a buffer of exactly the declared size, so a stream that needs more
// room, or that ends short of that size, fails as damaged.
Result<std::string> inflate_raw(std::string_view in, uint64_t expected) {
  std::string out(expected, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return fail("zip: inflate init failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  uint64_t got = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || got != expected) return fail("zip: damaged entry data");
  return out;
}

// The largest value a 32-bit zip size or offset field can hold; this code writes no zip64 records
// for anything larger.
constexpr uint64_t kLimit32 = std::numeric_limits<uint32_t>::max();

}  // namespace

Result<std::map<std::string, std::string>> read_zip_entries(std::span<const std::byte> archive) {
  auto* data = reinterpret_cast<const unsigned char*>(archive.data());
  size_t size = archive.size();
  if (size < 22) return fail("zip: archive too short");
  // The end record sits in the last 22 bytes plus a comment of at most 65,535 bytes.
  size_t end = std::string::npos;
  // Scans backwards from the last place a 22-byte record fits. For a 100-byte archive the first
  // candidate is 78, and the scan stops once a candidate is more than 22+65535 bytes from the end.
  // The match nearest the end wins.
  for (size_t i = size - 22 + 1; i-- > 0 && size - i <= 22 + 65535;) {
    if (le32(data + i) == 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return fail("zip: no end of central directory");
  // The entry count, directory size and directory offset sit at offsets 10, 12 and 16 of the end
  // record; the whole directory must lie before that record.
  uint16_t count = le16(data + end + 10);
  uint32_t cd_size = le32(data + end + 12);
  uint32_t cd_off = le32(data + end + 16);
  if (uint64_t(cd_off) + cd_size > end) return fail("zip: central directory out of range");
  std::map<std::string, std::string> entries;
  size_t p = cd_off;
  for (uint16_t n = 0; n < count; ++n) {
    // Each central record has a 46-byte fixed part that begins with its signature; the cursor must
    // leave room for it before anything is read.
    if (p + 46 > end || le32(data + p) != 0x02014b50) return fail("zip: damaged central directory");
    uint16_t method = le16(data + p + 10);
    uint32_t crc = le32(data + p + 16);
    uint32_t packed = le32(data + p + 20);
    uint32_t raw = le32(data + p + 24);
    uint16_t name_len = le16(data + p + 28);
    uint16_t extra_len = le16(data + p + 30);
    uint16_t comment_len = le16(data + p + 32);
    uint32_t local = le32(data + p + 42);
    if (p + 46 + name_len > end) return fail("zip: damaged central directory");
    std::string name(reinterpret_cast<const char*>(data + p + 46), name_len);
    // Skips the name, extra field and comment to reach the next central record.
    p += 46 + size_t(name_len) + extra_len + comment_len;
    // Sizes come from the central record, but the data begins after the local header's own name
    // and extra lengths (offsets 26 and 28), which can differ from the central record's.
    if (uint64_t(local) + 30 > size || le32(data + local) != 0x04034b50) return fail("zip: damaged local header");
    uint64_t start = uint64_t(local) + 30 + le16(data + local + 26) + le16(data + local + 28);
    if (start + packed > size) return fail("zip: entry data out of range");
    std::string_view body(reinterpret_cast<const char*>(data + start), packed);
    // Only stored (0) and deflated (8) entries are read; a stored entry's two sizes must be equal,
    // and any other method fails the whole read.
    if (method == 0) {
      if (packed != raw) return fail("zip: damaged stored entry");
      entries[name] = std::string(body);
    } else if (method == 8) {
      auto inflated = inflate_raw(body, raw);
      if (!inflated) return std::unexpected(inflated.error());
      entries[name] = std::move(*inflated);
    } else {
      return fail("zip: unsupported compression method");
    }
    // The decoded bytes are checked against the directory's CRC-32; a later entry with a repeated
    // name replaces the earlier one in the map.
    const std::string& got = entries[name];
    if (uint32_t(crc32(0, reinterpret_cast<const Bytef*>(got.data()), uInt(got.size()))) != crc)
      return fail("zip: checksum mismatch in " + name);
  }
  return entries;
}

// The output is sized from deflateBound plus a margin so that one Z_FINISH call can complete the
// stream, and it is then trimmed to total_out.
Result<std::string> deflate_whole(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("zip: 压缩失败");
  std::string out(deflateBound(&z, uLong(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  if (!done) return fail("zip: 压缩失败");
  return out;
}

// Empty writes are skipped; offset_ grows only after a complete write, and a short write reports
// errno's text.
Result<void> ZipWriter::put(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) return fail(std::strerror(errno));
  offset_ += bytes.size();
  return {};
}

// Sizes, and a start beyond the 32-bit range, are refused before any byte is written. The local
// header records version 2.0, the UTF-8 name flag, method 8, a fixed timestamp and an empty extra
// field.
Result<void> ZipWriter::add(std::string_view name, const DeflatedEntry& entry) {
  uint64_t packed = 0;
  for (auto piece : entry.pieces) packed += piece.size();
  if (packed > kLimit32 || entry.raw_size > kLimit32 || offset_ > kLimit32)
    return fail("文件过大，超出了.xlsx文件的容量");
  std::string h;
  put32(h, 0x04034b50);
  put16(h, 20);
  put16(h, 1 << 11);  // names are UTF-8
  put16(h, 8);
  put16(h, 0);       // 00:00
  put16(h, 0x0021);  // 1980-01-01
  put32(h, entry.crc);
  put32(h, uint32_t(packed));
  put32(h, uint32_t(entry.raw_size));
  put16(h, uint16_t(name.size()));
  put16(h, 0);
  h.append(name);
  // The recorded offset is taken before put advances offset_, so it points at this entry's local
  // header.
  central_.push_back({std::string(name), entry.crc, packed, entry.raw_size, offset_});
  if (auto r = put(h); !r) return r;
  for (auto piece : entry.pieces)
    if (auto r = put(piece); !r) return r;
  return {};
}

// The CRC-32 is computed over the uncompressed bytes, as both headers require.
Result<void> ZipWriter::add_bytes(std::string_view name, std::string_view data) {
  auto packed = deflate_whole(data);
  if (!packed) return std::unexpected(packed.error());
  DeflatedEntry e;
  e.pieces.push_back(*packed);
  e.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  e.raw_size = data.size();
  return add(name, e);
}

// Each central record repeats its local header's fields and adds the header's offset. At 46 bytes
// plus the name, entries named "a.xml" and "b" make a directory of 46+5+46+1 = 98 bytes.
Result<void> ZipWriter::finish() {
  uint64_t cd_start = offset_;
  std::string cd;
  for (const auto& c : central_) {
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, 1 << 11);
    put16(cd, 8);
    put16(cd, 0);
    put16(cd, 0x0021);
    put32(cd, c.crc);
    put32(cd, uint32_t(c.packed));
    put32(cd, uint32_t(c.raw));
    put16(cd, uint16_t(c.name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, uint32_t(c.offset));
    cd.append(c.name);
  }
  // The end record holds a 32-bit directory offset and 16-bit entry counts, so more than 65,535
  // entries, or a directory that starts past that offset range, are refused.
  if (cd_start > kLimit32 || central_.size() > 0xffff) return fail("文件过大，超出了.xlsx文件的容量");
  auto cd_size = uint32_t(cd.size());
  // The end record holds disk numbers 0, the entry count twice (this disk and total), the
  // directory size and start, and an empty comment.
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, uint16_t(central_.size()));
  put16(cd, uint16_t(central_.size()));
  put32(cd, cd_size);
  put32(cd, uint32_t(cd_start));
  put16(cd, 0);
  return put(cd);
}

}  // namespace varnetta::engine::output

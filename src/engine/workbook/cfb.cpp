/*
 * Reads a compound document file from a byte span: a header, a sector allocation table, a
 * directory of entries, and streams stored as chains of sectors. parse checks the header, collects
 * the locations of the table's own sectors (from the header, then from a chain of extension
 * sectors), loads the table and then the directory, and requires entry 0 to be the root. Stream
 * lookups search only the root's direct children by name. A stream at or above the mini cutoff is
 * read through the main table; a smaller one is read from the mini stream that the root entry
 * owns, using a separate mini table. Each range passes the present() check before it is read.
 * Results are views into the file when the sectors are contiguous, are compacted in place when a
 * writable buffer is allowed, and otherwise are copied into a buffer the caller supplies.
 */
#include "engine/workbook/cfb.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/workbook/little_endian.h"

namespace varnetta::engine::workbook {
namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Table values that end a chain or mark an unused sector; kNoStream ends a directory link.
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
// Only this many table-sector locations fit in the header; larger files continue them in extension
// sectors.
constexpr size_t kHeaderDifatEntries = 109;
// A 512-byte sector holds four directory entries; a 4096-byte sector holds 32.
constexpr size_t kEntrySize = 128;

char16_t ascii_upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

// Each byte of b is compared with one UTF-16 unit, so a is matched against b read as Latin-1,
// ignoring case only for ASCII letters.
bool same_name(const std::u16string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(char16_t(uint8_t(b[i])))) return false;
  }
  return true;
}

}  // namespace

bool CompoundFile::has_signature(std::span<const uint8_t> bytes) {
  return bytes.size() >= sizeof kSignature && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
}

Result<std::span<const uint8_t>> CompoundFile::sector(uint32_t n, size_t need) const {
  // The header takes the first sector's space, so sector n starts one sector later: with shift 9,
  // sector 0 is at byte 512 and sector 3 at byte 2048.
  const uint64_t offset = (uint64_t(n) + 1) << sector_shift_;
  // The caller's `need` bytes must all lie inside the file. The returned span can be shorter than
  // a sector only for a partial last sector, and it is never shorter than `need`.
  if (offset >= bytes_.size() || bytes_.size() - offset < need) return fail("truncated file");
  const size_t avail = std::min<uint64_t>(uint64_t(1) << sector_shift_, bytes_.size() - offset);
  if (!present(offset, avail)) return fail("cannot read the file");
  return bytes_.subspan(offset, avail);
}

// A chain is at most as long as its table; a longer walk can only be a loop.
Result<std::vector<uint32_t>> CompoundFile::chain(uint32_t start, const std::vector<uint32_t>& table,
                                                  std::string_view what) const {
  std::vector<uint32_t> out;
  // A start of kEndOfChain gives an empty chain; the range check runs before table[n] is read in
  // the step.
  for (uint32_t n = start; n != kEndOfChain; n = table[n]) {
    if (n >= table.size()) return fail(std::string(what) + " chain points outside the file");
    if (out.size() >= table.size()) return fail(std::string(what) + " chain loops");
    out.push_back(n);
  }
  return out;
}

Result<CompoundFile> CompoundFile::parse(std::span<const uint8_t> bytes, const Fetch* fetch) {
  // The size is checked first, so a short file that has the signature gets the more specific
  // message.
  if (bytes.size() < 512) return fail(has_signature(bytes) ? "truncated file" : "not a compound document file");
  if (fetch && !(*fetch)(0, 512)) return fail("cannot read the file");
  if (!has_signature(bytes)) return fail("not a compound document file");
  const uint8_t* h = bytes.data();
  CompoundFile cf;
  cf.bytes_ = bytes;
  cf.fetch_ = fetch;
  const uint16_t major = le16(h + 0x1A);
  cf.sector_shift_ = le16(h + 0x1E);
  cf.mini_shift_ = le16(h + 0x20);
  // Only 512- and 4096-byte sectors are accepted, and a mini sector must be smaller than a sector,
  // because every later shift and per-sector count relies on this.
  if (le16(h + 0x1C) != 0xFFFE || (cf.sector_shift_ != 9 && cf.sector_shift_ != 12) || cf.mini_shift_ == 0 ||
      cf.mini_shift_ >= cf.sector_shift_) {
    return fail("damaged compound file header");
  }
  const bool size_is_32_bit = major < 4;  // older writers leave junk in the high half
  const size_t ss = size_t(1) << cf.sector_shift_;
  // Sectors the file can hold, counting a partial last one: no table may claim more.
  const uint64_t file_sectors = bytes.size() > ss ? (bytes.size() - ss + ss - 1) / ss : 0;
  const uint32_t fat_count = le32(h + 0x2C);
  const uint32_t first_dir = le32(h + 0x30);
  cf.mini_cutoff_ = le32(h + 0x38);
  cf.mini_fat_start_ = le32(h + 0x3C);
  // Every table sector is a distinct sector of the file, so a larger count is impossible; the
  // check also bounds the reserve below.
  if (fat_count > file_sectors) return fail("damaged sector allocation table");

  auto fat_sectors = cf.fat_sector_list(fat_count, file_sectors);
  if (!fat_sectors) return std::unexpected(fat_sectors.error());
  if (auto ok = cf.read_fat(*fat_sectors); !ok) return std::unexpected(ok.error());
  if (auto ok = cf.read_directory(first_dir, size_is_32_bit); !ok) return std::unexpected(ok.error());
  // Entry 0 must be the root storage, because lookups start from its child link and the mini
  // stream is its chain.
  if (cf.entries_.empty() || cf.entries_[0].type != 5) return fail("damaged directory");
  return cf;
}

// The locations of the allocation table's own sectors: the first ones in the header,
// the rest in a chain of extension sectors.
Result<std::vector<uint32_t>> CompoundFile::fat_sector_list(uint32_t fat_count, uint64_t file_sectors) const {
  const uint8_t* h = bytes_.data();
  const size_t ss = size_t(1) << sector_shift_;
  const size_t per_sector = ss / 4;
  std::vector<uint32_t> fat_sectors;
  fat_sectors.reserve(fat_count);
  // The header holds up to 109 locations at 0x4C; the loop stops early when fat_count is smaller.
  for (size_t i = 0; i < kHeaderDifatEntries && fat_sectors.size() < fat_count; ++i) {
    fat_sectors.push_back(le32(h + 0x4C + 4 * i));
  }
  uint32_t difat_next = le32(h + 0x44);
  // Each extension sector is a separate sector of the file, so more hops than file_sectors can
  // only mean a loop.
  for (uint64_t hops = 0; fat_sectors.size() < fat_count; ++hops) {
    if (difat_next == kEndOfChain || difat_next == kFreeSector) return fail("damaged sector allocation table");
    if (hops >= file_sectors) return fail("sector allocation table chain loops");
    auto s = sector(difat_next, ss);
    if (!s) return std::unexpected(s.error());
    // The last four bytes of an extension sector link to the next one, so a 512-byte sector adds
    // 127 locations, not 128.
    for (size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(le32(s->data() + 4 * i));
    }
    difat_next = le32(s->data() + ss - 4);
  }
  return fat_sectors;
}

Result<void> CompoundFile::read_fat(const std::vector<uint32_t>& fat_sectors) {
  const size_t ss = size_t(1) << sector_shift_;
  const size_t per_sector = ss / 4;
  fat_.reserve(fat_sectors.size() * per_sector);
  for (uint32_t n : fat_sectors) {
    auto s = sector(n, ss);
    if (!s) return std::unexpected(s.error());
    // Entry i names the sector that follows sector i in its chain; each 512-byte table sector adds
    // 128 entries.
    for (size_t i = 0; i < per_sector; ++i) fat_.push_back(le32(s->data() + 4 * i));
  }
  return {};
}

Result<void> CompoundFile::read_directory(uint32_t first_sector, bool size_is_32_bit) {
  const size_t ss = size_t(1) << sector_shift_;
  auto dir = chain(first_sector, fat_, "directory");
  if (!dir) return std::unexpected(dir.error());
  for (uint32_t n : *dir) {
    auto s = sector(n, ss);
    if (!s) return std::unexpected(s.error());
    // Entries are appended in file order, so the link values in the directory index entries_
    // directly.
    for (size_t off = 0; off + kEntrySize <= ss; off += kEntrySize) {
      entries_.push_back(directory_entry(s->data() + off, size_is_32_bit));
    }
  }
  return {};
}

CompoundFile::Entry CompoundFile::directory_entry(const uint8_t* e, bool size_is_32_bit) {
  Entry entry;
  // The stored length counts bytes including the two-byte terminator and is capped at the 64-byte
  // name field: a length of 12 gives five characters, and 0 or 1 gives an empty name.
  const size_t name_bytes = std::min<size_t>(le16(e + 0x40), 64);
  const size_t chars = name_bytes >= 2 ? name_bytes / 2 - 1 : 0;  // without the terminator
  for (size_t i = 0; i < chars; ++i) {
    entry.name.push_back(char16_t(le16(e + 2 * i)));
  }
  entry.type = e[0x42];
  entry.left = le32(e + 0x44);
  entry.right = le32(e + 0x48);
  entry.child = le32(e + 0x4C);
  entry.start = le32(e + 0x74);
  // With size_is_32_bit set, only the low four bytes of the size field are used.
  entry.size = size_is_32_bit ? le32(e + 0x78) : le64(e + 0x78);
  return entry;
}

// The root's children form a binary tree through the left and right links; a damaged
// tree may link back to itself, so each entry is visited once.
const CompoundFile::Entry* CompoundFile::find_root_stream(std::string_view name) const {
  std::vector<bool> seen(entries_.size());
  // Only the root's child and the left and right links are followed, never another storage's
  // child, so streams inside sub-storages are not found.
  std::vector<uint32_t> todo{entries_[0].child};
  while (!todo.empty()) {
    const uint32_t i = todo.back();
    todo.pop_back();
    if (i == kNoStream || i >= entries_.size() || seen[i]) continue;
    seen[i] = true;
    const Entry& e = entries_[i];
    // Type 2 marks a stream; an entry of any other type with a matching name is passed over, but
    // its links are still followed.
    if (e.type == 2 && same_name(e.name, name)) return &e;
    todo.push_back(e.left);
    todo.push_back(e.right);
  }
  return nullptr;
}

bool CompoundFile::has_root_stream(std::string_view name) const { return find_root_stream(name) != nullptr; }

Result<std::span<const uint8_t>> CompoundFile::read_chain(uint32_t start, std::optional<uint64_t> stated,
                                                          std::vector<uint8_t>& copy, uint8_t* writable) const {
  // A nullopt size does not compare equal to 0, so an unknown size still walks the chain.
  if (stated == 0) return std::span<const uint8_t>();
  auto sectors = chain(start, fat_, "stream");
  if (!sectors) return std::unexpected(sectors.error());
  const size_t ss = size_t(1) << sector_shift_;
  // With no stated size, as for the mini table, the stream is taken to be every sector of its
  // chain.
  const uint64_t size = stated.value_or(uint64_t(sectors->size()) * ss);
  if (uint64_t(sectors->size()) * ss < size) return fail("stream shorter than its stated size");
  if (size == 0) return std::span<const uint8_t>();  // an empty chain with no stated size
  // Rounds up: 1,300 bytes in 512-byte sectors need 3 sectors; chain sectors beyond those are
  // ignored.
  const size_t needed = size_t((size + ss - 1) / ss);
  bool contiguous = true;
  // Sectors such as 7, 8, 9 lie back to back in the file, so the stream is returned as one view
  // without copying.
  for (size_t i = 1; i < needed && contiguous; ++i) contiguous = (*sectors)[i] == (*sectors)[0] + i;
  if (contiguous) {
    const uint64_t offset = (uint64_t((*sectors)[0]) + 1) << sector_shift_;
    if (offset >= bytes_.size() || bytes_.size() - offset < size) return fail("truncated file");
    if (!present(offset, size_t(size))) return fail("cannot read the file");
    return bytes_.subspan(offset, size);
  }
  // In-place gathering needs a writable buffer and sector numbers that strictly rise; any other
  // order is copied.
  bool ascending = writable != nullptr;
  for (size_t i = 1; i < needed && ascending; ++i) ascending = (*sectors)[i] > (*sectors)[i - 1];
  if (ascending) {
    // Each sector moves to a place no later than its own, and only over sectors already
    // moved or not part of the stream, so one forward pass gathers it.
    const uint64_t base = (uint64_t((*sectors)[0]) + 1) << sector_shift_;
    // The stream spans this stretch of the file, with few sectors of other use between
    // its own: one read of all of it costs less than one per sector.
    const uint64_t last_end =
        std::min<uint64_t>((uint64_t((*sectors)[needed - 1]) + 2) << sector_shift_, bytes_.size());
    if (last_end > base && !present(base, size_t(last_end - base))) return fail("cannot read the file");
    size_t pos = 0;
    for (size_t i = 0; i < needed; ++i) {
      const size_t take = std::min<uint64_t>(ss, size - pos);
      auto s = sector((*sectors)[i], take);
      if (!s) return std::unexpected(s.error());
      // memmove because source and destination can overlap when a sector shifts down by less than
      // its length.
      std::memmove(writable + base + pos, s->data(), take);
      pos += take;
    }
    return bytes_.subspan(base, size);
  }
  // The result points into `copy`, so it is valid only while the caller keeps that buffer
  // unchanged.
  copy.resize(size);
  size_t pos = 0;
  for (size_t i = 0; i < needed; ++i) {
    const size_t take = std::min<uint64_t>(ss, size - pos);
    auto s = sector((*sectors)[i], take);
    if (!s) return std::unexpected(s.error());
    std::memcpy(copy.data() + pos, s->data(), take);
    pos += take;
  }
  return std::span<const uint8_t>(copy);
}

Result<uint64_t> CompoundFile::root_stream_size(std::string_view name) const {
  const Entry* e = find_root_stream(name);
  if (!e) return fail("no stream named " + std::string(name));
  return e->size;
}

Result<std::span<const uint8_t>> CompoundFile::root_stream_prefix(std::string_view name, uint64_t max_bytes,
                                                                  std::vector<uint8_t>& copy) const {
  const Entry* e = find_root_stream(name);
  if (!e) return fail("no stream named " + std::string(name));
  // A stream below the cutoff is stored in the mini stream, which has no main-table chain, so the
  // whole stream is read.
  if (e->size < mini_cutoff_) return stream(name, copy, nullptr);  // small: read whole anyway
  auto sectors = chain(e->start, fat_, "stream");
  if (!sectors) return std::unexpected(sectors.error());
  const size_t ss = size_t(1) << sector_shift_;
  if (uint64_t(sectors->size()) * ss < e->size) return fail("stream shorter than its stated size");
  // Because want is at most the stated size, which was checked against the chain's length, the
  // loop below never indexes past the chain.
  const uint64_t want = std::min(max_bytes, e->size);
  // The chain as a whole was checked above; only the sectors of the prefix are read.
  copy.resize(size_t(want));
  size_t pos = 0;
  for (size_t i = 0; pos < copy.size(); ++i) {
    const size_t take = std::min<uint64_t>(ss, copy.size() - pos);
    auto s = sector((*sectors)[i], take);
    if (!s) return std::unexpected(s.error());
    std::memcpy(copy.data() + pos, s->data(), take);
    pos += take;
  }
  return std::span<const uint8_t>(copy);
}

Result<std::vector<uint8_t>> CompoundFile::read_root_stream(std::string_view name) const {
  std::vector<uint8_t> copy;
  auto view = root_stream(name, copy);
  if (!view) return std::unexpected(view.error());
  // A view can point into the file bytes rather than into `copy`; copying it makes the returned
  // vector own the data in both cases.
  if (view->data() != copy.data()) copy.assign(view->begin(), view->end());
  return copy;
}

Result<std::span<const uint8_t>> CompoundFile::take_root_stream(std::string_view name, std::span<uint8_t> file,
                                                                std::vector<uint8_t>& copy) const {
  // Compaction in place is allowed only when `file` is the same memory the file was parsed from;
  // otherwise the read falls back to a view or a copy.
  const bool same = file.data() == bytes_.data() && file.size() == bytes_.size();
  return stream(name, copy, same ? file.data() : nullptr);
}

Result<std::span<const uint8_t>> CompoundFile::root_stream(std::string_view name, std::vector<uint8_t>& copy) const {
  return stream(name, copy, nullptr);
}

Result<std::span<const uint8_t>> CompoundFile::stream(std::string_view name, std::vector<uint8_t>& copy,
                                                      uint8_t* writable) const {
  const Entry* e = find_root_stream(name);
  if (!e) return fail("no stream named " + std::string(name));
  // A size equal to the cutoff is read from the main chain.
  if (e->size >= mini_cutoff_) return read_chain(e->start, e->size, copy, writable);

  // Small streams live in the mini stream, in sectors of their own with their own table.
  if (e->size == 0) return std::span<const uint8_t>();
  std::vector<uint8_t> mini_copy, table_copy;
  // The mini stream is the root entry's own main chain, read with the root's stated size.
  auto mini_stream = read_chain(entries_[0].start, entries_[0].size, mini_copy);
  if (!mini_stream) return std::unexpected(mini_stream.error());
  auto table_bytes = read_chain(mini_fat_start_, std::nullopt, table_copy);
  if (!table_bytes) return std::unexpected(table_bytes.error());
  std::vector<uint32_t> table(table_bytes->size() / 4);
  for (size_t i = 0; i < table.size(); ++i) table[i] = le32(table_bytes->data() + 4 * i);
  // Mini sector numbers index this table, not the main one.
  auto sectors = chain(e->start, table, "mini stream");
  if (!sectors) return std::unexpected(sectors.error());
  const size_t ms = size_t(1) << mini_shift_;
  if (uint64_t(sectors->size()) * ms < e->size) return fail("stream shorter than its stated size");
  copy.resize(e->size);
  size_t pos = 0;
  for (uint32_t n : *sectors) {
    // Chain sectors beyond the stated size are not read.
    if (pos == copy.size()) break;
    const size_t take = std::min<size_t>(ms, copy.size() - pos);
    // Offsets are relative to the mini stream: with a mini shift of 6, mini sector 5 starts at
    // byte 320.
    const uint64_t offset = uint64_t(n) << mini_shift_;
    if (offset + take > mini_stream->size()) return fail("mini stream chain points outside the file");
    std::memcpy(copy.data() + pos, mini_stream->data() + offset, take);
    pos += take;
  }
  return std::span<const uint8_t>(copy);
}

}  // namespace varnetta::engine::workbook

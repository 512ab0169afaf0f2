/*
 * Opens a zip package from a file or from bytes in memory and reads its parts. open refuses a
 * compound file, finds the end record in the file's last bytes, follows the zip64 records when a
 * field is saturated, and reads the central directory into entries sorted by name. locate checks
 * an entry and its local header and yields where its data begins. read then inflates the whole
 * part into one buffer with libdeflate, while stream returns a ZipStream that inflates it piece by
 * piece with isa-l; both check the stated size and the CRC-32. A ZipStream keeps a raw pointer to
 * the archive's source, so the archive must outlive it.
 */
#include "engine/workbook/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

namespace {

// Record signatures, compared with the values read by le32.
constexpr uint32_t LOCAL_SIG = 0x04034b50;
constexpr uint32_t CENTRAL_SIG = 0x02014b50;
constexpr uint32_t END_SIG = 0x06054b50;
constexpr uint32_t END64_LOCATOR_SIG = 0x07064b50;
constexpr uint32_t END64_SIG = 0x06064b50;
// Fixed length of the end-of-central-directory record, before its comment. MAX_COMMENT is the
// longest comment its 16-bit length field allows.
constexpr size_t END_SIZE = 22;
constexpr size_t MAX_COMMENT = 0xFFFF;
// Deflate cannot expand data by more than about 1032:1; a part claiming more is lying,
// and believing it would let a tiny file make us allocate gigabytes.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;
// A larger central directory is not a workbook.
constexpr uint64_t MAX_DIRECTORY = uint64_t(256) << 20;
// Bytes after an inflated part, zeroed, so scanners may look one byte past the end.
constexpr size_t TAIL = 16;

// Little-endian field readers: every multi-byte zip field is stored this way, whatever the host's
// byte order.
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// ASCII-only case folding for find's fallback; bytes outside A to Z, UTF-8 included, compare as
// they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Random-access bytes of the package. The archive owns one, and every part read goes through
// read_at.
struct ZipArchive::Source {
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly n bytes at offset; false when the range is outside the file or unreadable.
  virtual bool read_at(uint64_t offset, void* dst, size_t n) const = 0;
};

namespace {

// Owns fd and closes it when destroyed; length is the size recorded when the file was opened.
struct FileSource final : ZipArchive::Source {
  int fd = -1;
  uint64_t length = 0;
  ~FileSource() override {
    if (fd >= 0) ::close(fd);
  }
  uint64_t size() const override { return length; }
  bool read_at(uint64_t offset, void* dst, size_t n) const override {
    // The check compares n with length - offset rather than adding the two, so a huge offset
    // cannot wrap around.
    if (offset > length || n > length - offset) return false;
    return read_fully_at(fd, offset, dst, n);
  }
};

// Holds the whole package in a string; reads copy out of it.
struct MemorySource final : ZipArchive::Source {
  std::string bytes;
  uint64_t size() const override { return bytes.size(); }
  bool read_at(uint64_t offset, void* dst, size_t n) const override {
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(dst, bytes.data() + offset, n);
    return true;
  }
};

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<Source> source, std::vector<Entry> entries)
    : source_(std::move(source)), entries_(std::move(entries)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open_file(const std::string& path) {
  // open_regular_file gives the descriptor and the length, and the FileSource then owns them.
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  auto source = std::make_unique<FileSource>();
  source->fd = opened->first;
  source->length = opened->second;
  return open(std::move(source));
}

Result<ZipArchive> ZipArchive::open_memory(std::string bytes) {
  auto source = std::make_unique<MemorySource>();
  source->bytes = std::move(bytes);
  return open(std::move(source));
}

namespace {

// A compound file is what an .xls workbook (or an encrypted .xlsx) comes in: say so
// rather than that no directory was found.
Result<void> refuse_compound_file(const ZipArchive::Source& source) {
  unsigned char head[8] = {};
  // Only files of at least eight bytes are checked. A failed read here lets open go on to its
  // usual zip errors.
  if (source.size() >= 8 && source.read_at(0, head, 8)) {
    static constexpr unsigned char ole[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(head, ole, 8) == 0) {
      return fail("not a zip package but a compound file (an .xls workbook, or an encrypted one)");
    }
  }
  return {};
}

// Where the central directory lies and how many entries it states.
struct DirectoryPlace {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// A directory too large for the end record's fields is described by the zip64 end record,
// which the locator just before the end record points at.
Result<void> read_zip64_end(const ZipArchive::Source& source, uint64_t end_at, DirectoryPlace& place) {
  unsigned char locator[20];
  // The locator is the 20 bytes just before the end record. Its eight bytes at offset 8 give the
  // file position of the 56-byte zip64 end record, whose count, size and offset fields sit at 32,
  // 40 and 48.
  if (end_at < 20 || !source.read_at(end_at - 20, locator, 20) || le32(locator) != END64_LOCATOR_SIG) {
    return fail("damaged zip64 directory");
  }
  unsigned char end64[56];
  if (!source.read_at(le64(locator + 8), end64, 56) || le32(end64) != END64_SIG) {
    return fail("damaged zip64 directory");
  }
  place.count = le64(end64 + 32);
  place.size = le64(end64 + 40);
  place.offset = le64(end64 + 48);
  return {};
}

// Finds the end record in the file's last bytes (read into `tail`) and, through it, the
// central directory, checked against the file.
Result<DirectoryPlace> locate_directory(const ZipArchive::Source& source, std::vector<unsigned char>& tail) {
  const uint64_t file_size = source.size();
  if (file_size < END_SIZE) return fail("not a zip package (file too short)");
  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const size_t tail_size = size_t(std::min<uint64_t>(file_size, END_SIZE + MAX_COMMENT));
  tail.resize(tail_size);
  const uint64_t tail_start = file_size - tail_size;
  if (!source.read_at(tail_start, tail.data(), tail_size)) return fail("cannot read the file");
  size_t end_pos = std::string::npos;
  // Searches backward from the last place a whole record fits, so the record nearest the file's
  // end wins. Example: a 100-byte file gives a 100-byte tail, and the search starts at 78.
  for (size_t i = tail_size - END_SIZE + 1; i-- > 0;) {
    if (le32(&tail[i]) == END_SIG) {
      end_pos = i;
      break;
    }
  }
  if (end_pos == std::string::npos) return fail("not a zip package (no central directory)");
  const unsigned char* end = &tail[end_pos];
  // Entry count at offset 10, directory size at 12, directory offset at 16.
  DirectoryPlace place{le16(end + 10), le32(end + 12), le32(end + 16)};
  // A field at its all-ones maximum means the real value lies in the zip64 end record, which then
  // replaces all three.
  if (place.count == 0xFFFF || place.size == 0xFFFFFFFF || place.offset == 0xFFFFFFFF) {
    if (auto ok = read_zip64_end(source, tail_start + end_pos, place); !ok) return std::unexpected(ok.error());
  }
  // Both checks subtract rather than add, so values near 2^64 cannot wrap. MAX_DIRECTORY also caps
  // the buffer that read_entries allocates.
  if (place.size > MAX_DIRECTORY || place.offset > file_size || place.size > file_size - place.offset) {
    return fail("damaged central directory");
  }
  // Each central header takes at least 46 bytes, so a 460-byte directory holds at most 10 entries;
  // this also bounds the reserve in read_entries.
  if (place.count > place.size / 46) return fail("damaged central directory (entry count)");
  return place;
}

// Fields too large for the classic header live in the zip64 extra field, in order.
void read_zip64_extra(const unsigned char* extra, size_t extra_len, uint64_t& size, uint64_t& compressed,
                      uint64_t& header_offset) {
  // Walks id and length records, and a record running past the field ends the walk. The 0x0001
  // record holds only the values the classic header saturated, in the order size, compressed size,
  // header offset. So take reads eight bytes only for a field equal to 0xFFFFFFFF, and only while
  // that many are left.
  for (size_t x = 0; x + 4 <= extra_len;) {
    const uint16_t id = le16(extra + x), len = le16(extra + x + 2);
    if (x + 4 + len > extra_len) break;
    if (id == 0x0001) {
      const unsigned char* f = extra + x + 4;
      size_t left = len;
      auto take = [&](uint64_t& field) {
        if (field == 0xFFFFFFFF && left >= 8) {
          field = le64(f);
          f += 8;
          left -= 8;
        }
      };
      take(size);
      take(compressed);
      take(header_offset);
    }
    x += 4 + len;
  }
}

}  // namespace

Result<std::vector<ZipArchive::Entry>> ZipArchive::read_entries(const Source& source, uint64_t dir_offset,
                                                                uint64_t dir_size, uint64_t count) {
  std::vector<unsigned char> dir(size_t(dir_size) + 1);
  // The directory is read whole; locate_directory has already capped its size at MAX_DIRECTORY and
  // checked count against it.
  if (!source.read_at(dir_offset, dir.data(), size_t(dir_size))) return fail("cannot read the central directory");
  std::vector<Entry> entries;
  entries.reserve(size_t(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // pos never passes dir_size, so the subtraction cannot wrap. Each header must have 46 bytes
    // left and carry its signature.
    if (dir_size - pos < 46 || le32(&dir[pos]) != CENTRAL_SIG) return fail("damaged central directory");
    const unsigned char* h = &dir[pos];
    Entry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed = le32(h + 20);
    e.size = le32(h + 24);
    const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.header_offset = le32(h + 42);
    // The name, extra field and comment lengths must also fit in what is left.
    if (dir_size - pos - 46 < name_len + extra_len + comment_len) return fail("damaged central directory");
    e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // Backslashes become slashes and one leading slash is dropped, the same form in which find
    // looks names up.
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    if (!e.name.empty() && e.name[0] == '/') e.name.erase(0, 1);
    read_zip64_extra(h + 46 + name_len, extra_len, e.size, e.compressed, e.header_offset);
    pos += 46 + name_len + extra_len + comment_len;
    entries.push_back(std::move(e));
  }
  // Sorted by name so that find can use binary search.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

Result<ZipArchive> ZipArchive::open(std::unique_ptr<Source> source) {
  if (auto ok = refuse_compound_file(*source); !ok) return std::unexpected(ok.error());
  // Kept until the entries are read: freed before them, it leaves the heap laid out so
  // that a large sheet read afterwards keeps some 20 MiB more resident.
  std::vector<unsigned char> tail;
  auto place = locate_directory(*source, tail);
  if (!place) return std::unexpected(place.error());
  auto entries = read_entries(*source, place->offset, place->size, place->count);
  if (!entries) return std::unexpected(entries.error());
  return ZipArchive(std::move(source), std::move(*entries));
}

const ZipArchive::Entry* ZipArchive::find(std::string_view name) const {
  // A leading slash in the request is dropped to match the stored names. An exact match comes from
  // binary search; failing that, every entry is compared ignoring ASCII case, and the first such
  // entry in name order is returned.
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != entries_.end() && it->name == name) return &*it;
  for (const Entry& e : entries_) {
    if (iequals(e.name, name)) return &e;
  }
  return nullptr;
}

bool ZipArchive::contains(std::string_view name) const { return find(name) != nullptr; }

// Checks shared by read and stream, in order: presence, encryption (flag bit 0), method 0 (stored)
// or 8 (deflate), the stated size against MAX_PART_SIZE, and whether that size is plausible.
Result<std::pair<const ZipArchive::Entry*, uint64_t>> ZipArchive::locate(std::string_view name) const {
  const Entry* e = find(name);
  const std::string part(name);
  if (!e) return fail("missing part " + part);
  if (e->flags & 1) return fail("part " + part + " is encrypted");
  if (e->method != 0 && e->method != 8) {
    return fail("part " + part + " uses unsupported compression method " + std::to_string(e->method));
  }
  if (e->size > MAX_PART_SIZE) return fail("part " + part + " is too large (" + std::to_string(e->size) + " bytes)");
  // A stored part must be exactly as long as its data. A deflated one may claim at most 1032 times
  // its compressed size plus 1024; for example, 1000 compressed bytes allow at most 1033024.
  if ((e->method == 0 && e->compressed != e->size) ||
      (e->method == 8 && e->size > e->compressed * MAX_DEFLATE_RATIO + 1024)) {
    return fail("part " + part + " states an impossible size");
  }
  unsigned char local[30];
  if (!source_->read_at(e->header_offset, local, 30) || le32(local) != LOCAL_SIG) {
    return fail("part " + part + " is damaged (local header)");
  }
  // Data begins after the 30-byte local header and that header's own name and extra lengths (at 26
  // and 28). These can differ from the central directory's, so they are read here.
  const uint64_t data_offset = e->header_offset + 30 + le16(local + 26) + le16(local + 28);
  // Checked by subtraction, so the compressed data must lie wholly inside the file.
  if (data_offset > source_->size() || e->compressed > source_->size() - data_offset) {
    return fail("part " + part + " is damaged (truncated)");
  }
  return std::pair{e, data_offset};
}

// max_size lets a caller set a tighter bound than MAX_PART_SIZE for this one part.
Result<ZipPart> ZipArchive::read(std::string_view name, uint64_t max_size) const {
  auto located = locate(name);
  if (!located) return std::unexpected(located.error());
  const auto [e, data_offset] = *located;
  const std::string part(name);
  // The stated size is checked now and the inflated size against it below, so a part is
  // refused before its buffer is taken.
  if (e->size > max_size) {
    return fail("part " + part + " is too large (" + std::to_string(e->size) + " bytes, at most " +
                std::to_string(max_size) + ")");
  }
  std::shared_ptr<char[]> out;
  std::unique_ptr<char[]> packed;
  try {
    // The output gets TAIL extra bytes, zeroed by the memset below; packed holds the compressed
    // bytes and is allocated for deflate only.
    out = std::shared_ptr<char[]>(new char[size_t(e->size) + TAIL]);
    if (e->method == 8) packed.reset(new char[size_t(e->compressed) + 1]);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for part " + part);
  }
  std::memset(out.get() + e->size, 0, TAIL);
  if (e->method == 0) {
    if (!source_->read_at(data_offset, out.get(), size_t(e->size))) return fail("cannot read part " + part);
  } else {
    if (!source_->read_at(data_offset, packed.get(), size_t(e->compressed))) return fail("cannot read part " + part);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return fail("not enough memory for part " + part);
    size_t actual = 0;
    // The output room is exactly the stated size. Data that inflates past it stops with
    // insufficient space rather than writing beyond, and a shorter result fails the actual check.
    const libdeflate_result r =
        libdeflate_deflate_decompress(d, packed.get(), size_t(e->compressed), out.get(), size_t(e->size), &actual);
    libdeflate_free_decompressor(d);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return fail("part " + part + " inflates beyond its stated size");
    if (r != LIBDEFLATE_SUCCESS || actual != e->size) return fail("part " + part + " is damaged (bad deflate data)");
  }
  // Stored and deflated parts alike must match the directory's CRC-32.
  if (libdeflate_crc32(0, out.get(), size_t(e->size)) != e->crc) return fail("part " + part + " is damaged (checksum)");
  ZipPart result;
  result.data = std::string_view(out.get(), size_t(e->size));
  // data views the buffer that owner keeps alive, so the view stays valid while any copy of the
  // ZipPart exists.
  result.owner = std::move(out);
  return result;
}

// Progress of one streamed part: next_in and left_in walk the compressed data in the file,
// produced and crc cover the output so far, and ended makes every later read return 0.
struct ZipStream::State {
  const ZipArchive::Source* source = nullptr;
  std::string part;
  uint64_t next_in = 0;  // file offset of the next compressed byte
  uint64_t left_in = 0;  // compressed bytes not yet read from the file
  uint64_t size = 0;     // what the directory states
  uint64_t produced = 0;
  uint32_t expected_crc = 0;
  uint32_t crc = 0;
  bool deflate = false;
  bool ended = false;
  // The sheet part is the bulk of a read, and this inflater, which also keeps the
  // checksum as it goes, streams it about twice as fast as the common one.
  std::unique_ptr<inflate_state> inflater;
  std::vector<unsigned char> in;

  // Runs once no more output comes. The total must equal the stated size and the running CRC the
  // stated one; only then is the end reported as 0.
  Result<size_t> finish() {
    if (produced != size) return fail("part " + part + " is damaged (shorter than stated)");
    if (crc != expected_crc) return fail("part " + part + " is damaged (checksum)");
    ended = true;
    return size_t(0);
  }
};

ZipStream::ZipStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipStream::ZipStream(ZipStream&&) noexcept = default;
ZipStream::~ZipStream() = default;

// Returns the bytes written to dst, or 0 once the part is done and checked. A stored part is
// copied straight from the source. A deflated one is inflated until dst is full or the deflate
// stream ends, refilling the input buffer from the file whenever it runs dry.
Result<size_t> ZipStream::read(char* dst, size_t capacity) {
  State& s = *state_;
  if (s.ended || capacity == 0) return size_t(0);
  if (!s.deflate) {
    const size_t n = size_t(std::min<uint64_t>(capacity, s.left_in));
    if (n == 0) return s.finish();
    if (!s.source->read_at(s.next_in, dst, n)) return fail("cannot read part " + s.part);
    s.next_in += n;
    s.left_in -= n;
    s.produced += n;
    s.crc = libdeflate_crc32(s.crc, dst, n);
    return n;
  }
  inflate_state& z = *s.inflater;
  z.next_out = reinterpret_cast<uint8_t*>(dst);
  // The inflater counts output in 32 bits, so one call asks for at most 1 GiB.
  z.avail_out = uint32_t(std::min<size_t>(capacity, 1u << 30));
  while (z.avail_out > 0 && z.block_state != ISAL_BLOCK_FINISH) {
    if (z.avail_in == 0 && s.left_in > 0) {
      const size_t n = size_t(std::min<uint64_t>(s.in.size(), s.left_in));
      if (!s.source->read_at(s.next_in, s.in.data(), n)) return fail("cannot read part " + s.part);
      s.next_in += n;
      s.left_in -= n;
      z.next_in = s.in.data();
      z.avail_in = uint32_t(n);
    }
    const uint8_t* out_before = z.next_out;
    const uint32_t in_before = z.avail_in;
    if (isal_inflate(&z) != ISAL_DECOMP_OK) return fail("part " + s.part + " is damaged (bad deflate data)");
    // A call that neither consumed input nor produced output, with no file input left, means the
    // data stopped before the stream's end; without this check the loop would spin forever.
    if (z.block_state != ISAL_BLOCK_FINISH && z.next_out == out_before && z.avail_in == in_before && s.left_in == 0) {
      return fail("part " + s.part + " is damaged (truncated deflate data)");
    }
  }
  const size_t n = size_t(reinterpret_cast<char*>(z.next_out) - dst);
  s.produced += n;
  // The output is counted after each call and checked against the stated size, so a part that
  // inflates past that size is refused here.
  if (s.produced > s.size) return fail("part " + s.part + " inflates beyond its stated size");
  // The inflater keeps the CRC-32 of all output so far, so its value is copied rather than folded
  // in here.
  s.crc = z.crc;
  // No output means the deflate stream already finished on an earlier call, so the totals are
  // checked now.
  if (n == 0) return s.finish();
  return n;
}

// Sets up reading from the start of the part's data. For deflate, the input buffer holds up to 1
// MiB of compressed data, or less for a smaller part.
Result<ZipStream> ZipArchive::stream(std::string_view name) const {
  auto located = locate(name);
  if (!located) return std::unexpected(located.error());
  const auto [e, data_offset] = *located;
  auto state = std::make_unique<ZipStream::State>();
  state->source = source_.get();
  state->part = std::string(name);
  state->next_in = data_offset;
  state->left_in = e->compressed;
  state->size = e->size;
  state->expected_crc = e->crc;
  state->deflate = e->method == 8;
  if (state->deflate) {
    state->in.resize(size_t(std::min<uint64_t>(e->compressed, 1u << 20)) + 1);
    state->inflater = std::make_unique<inflate_state>();
    isal_inflate_init(state->inflater.get());
    state->inflater->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, with the CRC-32 zip uses
  }
  return ZipStream(std::move(state));
}

}  // namespace varnetta::engine::workbook

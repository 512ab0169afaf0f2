#include "engine/workbook/xls_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <unistd.h>

#include "engine/workbook/cfb.h"
#include "engine/workbook/little_endian.h"
#include "engine/workbook/number_format.h"

namespace varnetta::engine::workbook {
namespace {

constexpr std::string_view kFailure = "Failed to open .xls file: ";
constexpr std::string_view kUnsupported = "unsupported BIFF version";

// The grid of a BIFF8 sheet is 65,536 rows by 256 columns. Some writers go past 256
// columns; a used range may, as long as it is no larger than the full grid, which keeps
// a damaged column number from asking for billions of cells.
constexpr uint64_t kMaxCells = uint64_t(65536) * 256;

// Files are read as their sectors are needed, into an image of the file's size; no
// workbook is anywhere near this size.
constexpr uint64_t kMaxFileBytes = uint64_t(2) << 30;

// The listing reads this much of the workbook stream first, and more only while the
// first sheet's name lies further on.
constexpr uint64_t kListingPrefix = 64 * 1024;

enum : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
  // Beginnings of the BIFF2, BIFF3 and BIFF4 formats, which kept no compound file.
  kBofBiff2 = 0x0009,
  kBofBiff3 = 0x0209,
  kBofBiff4 = 0x0409,
};
constexpr uint16_t kBiff8 = 0x0600;

double f64(const uint8_t* p) { return std::bit_cast<double>(le64(p)); }

std::unexpected<EngineError> failure(std::string_view reason) {
  return fail(std::string(kFailure) + std::string(reason));
}

// RK: a compressed number, either a 30-bit integer or the top 30 bits of a double, and
// possibly a hundredth of that.
double rk_value(uint32_t rk) {
  double v = (rk & 2) ? double(int32_t(rk) >> 2) : std::bit_cast<double>(uint64_t(rk & 0xFFFFFFFCu) << 32);
  return (rk & 1) ? v / 100 : v;
}

std::string_view error_text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";  // the value was still being fetched
    default: return "#UNKNOWN!";
  }
}

// ---- text ------------------------------------------------------------------------------

void put_code_point(std::string& out, uint32_t cp) {
  char b[4];
  if (cp < 0x80) {
    out.push_back(char(cp));
    return;
  }
  if (cp < 0x800) {
    b[0] = char(0xC0 | (cp >> 6));
    b[1] = char(0x80 | (cp & 0x3F));
    out.append(b, 2);
  } else if (cp < 0x10000) {
    b[0] = char(0xE0 | (cp >> 12));
    b[1] = char(0x80 | ((cp >> 6) & 0x3F));
    b[2] = char(0x80 | (cp & 0x3F));
    out.append(b, 3);
  } else {
    b[0] = char(0xF0 | (cp >> 18));
    b[1] = char(0x80 | ((cp >> 12) & 0x3F));
    b[2] = char(0x80 | ((cp >> 6) & 0x3F));
    b[3] = char(0x80 | (cp & 0x3F));
    out.append(b, 4);
  }
}

// Characters arrive as UTF-16 units or as "compressed" single bytes (the units' low
// halves, i.e. Latin-1), and a string may switch between the two where a record ends,
// even between the halves of a surrogate pair.
class TextDecoder {
 public:
  explicit TextDecoder(std::string& out) : out_(out) {}
  ~TextDecoder() { finish(); }

  void latin1(const uint8_t* p, size_t n) {
    finish();
    size_t i = 0;
    while (i < n) {
      size_t ascii = i;
      while (ascii < n && p[ascii] < 0x80) ++ascii;
      out_.append(reinterpret_cast<const char*>(p + i), ascii - i);
      if (ascii < n) put_code_point(out_, p[ascii++]);
      i = ascii;
    }
  }

  void utf16(const uint8_t* p, size_t units) {
    for (size_t i = 0; i < units; ++i) unit(le16(p + 2 * i));
  }

  void finish() {
    if (high_) put_code_point(out_, 0xFFFD);
    high_ = 0;
  }

 private:
  void unit(uint16_t u) {
    if (u >= 0xDC00 && u <= 0xDFFF) {
      if (high_) {
        put_code_point(out_, 0x10000 + ((uint32_t(high_) - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
      } else {
        put_code_point(out_, 0xFFFD);
      }
      return;
    }
    finish();
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else {
      put_code_point(out_, u);
    }
  }

  std::string& out_;
  uint16_t high_ = 0;
};

using Piece = std::span<const uint8_t>;

// A record's data and that of the CONTINUE records after it, read as one sequence.
// Characters split at a piece's end continue after a repeated option byte that states
// their width anew; all other data runs on unchanged.
class Pieces {
 public:
  // `skip` bytes of the first piece are left out (a cell record's row, column and format).
  explicit Pieces(const std::vector<Piece>& pieces, size_t skip = 0) : pieces_(pieces), offset_(skip) {}

  bool at_end() {
    settle();
    return index_ == pieces_.size();
  }

  bool read8(uint8_t& v) {
    settle();
    if (index_ == pieces_.size()) return false;
    v = pieces_[index_][offset_++];
    return true;
  }
  bool read16(uint16_t& v) {
    uint8_t a, b;
    if (!read8(a) || !read8(b)) return false;
    v = uint16_t(a | (b << 8));
    return true;
  }
  bool read32(uint32_t& v) {
    uint16_t a, b;
    if (!read16(a) || !read16(b)) return false;
    v = uint32_t(a) | (uint32_t(b) << 16);
    return true;
  }

  bool skip(uint64_t n) {
    while (n) {
      settle();
      if (index_ == pieces_.size()) return false;
      const size_t take = std::min<uint64_t>(n, pieces_[index_].size() - offset_);
      offset_ += take;
      n -= take;
    }
    return true;
  }

  // `raw`: the characters run on into the next piece without a repeated option byte.
  bool chars(size_t count, bool wide, std::string& out, bool raw = false) {
    TextDecoder decoder(out);
    while (count) {
      if (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
        ++index_;
        offset_ = 0;
        if (raw) continue;
        uint8_t option;
        if (!read8(option)) return false;
        wide = option & 1;
        continue;
      }
      if (index_ >= pieces_.size()) return false;
      const Piece& p = pieces_[index_];
      const size_t avail = p.size() - offset_;
      const size_t n = std::min(count, wide ? avail / 2 : avail);
      if (n == 0) {
        // Half a UTF-16 unit before the piece's end: only a raw run may go on from there.
        uint16_t unit;
        if (!raw || !read16(unit)) return false;
        const uint8_t bytes[2] = {uint8_t(unit), uint8_t(unit >> 8)};
        decoder.utf16(bytes, 1);
        --count;
        continue;
      }
      if (wide) {
        decoder.utf16(p.data() + offset_, n);
        offset_ += 2 * n;
      } else {
        decoder.latin1(p.data() + offset_, n);
        offset_ += n;
      }
      count -= n;
    }
    return true;
  }

  // Bytes left from the current position on.
  uint64_t remaining() const {
    uint64_t n = 0;
    for (size_t i = index_; i < pieces_.size(); ++i) n += pieces_[i].size();
    return n - (index_ < pieces_.size() ? offset_ : 0);
  }

  // A string with a 16-bit length and an option byte.
  bool unicode_string(std::string& out) {
    uint16_t count;
    uint8_t option;
    return read16(count) && read8(option) && chars(count, option & 1, out);
  }

  // The same, as the last thing in a record (STRING, LABEL). Most writers repeat the
  // option byte in each CONTINUE; gnumeric runs the characters on unchanged, splitting
  // UTF-16 units where the record ends. Without repeated option bytes the characters
  // fill the rest of the record exactly, which tells the two apart.
  bool unicode_string_to_end(std::string& out) {
    uint16_t count;
    uint8_t option;
    if (!read16(count) || !read8(option)) return false;
    const bool wide = option & 1;
    const bool raw = pieces_.size() > 1 && remaining() == uint64_t(count) * (wide ? 2 : 1);
    return chars(count, wide, out, raw);
  }

 private:
  // Moves past finished pieces (but never inside `chars`, where a piece's end matters).
  void settle() {
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }

  const std::vector<Piece>& pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

// ---- records ---------------------------------------------------------------------------

struct Record {
  uint16_t op = 0;
  Piece data;
};

class RecordStream {
 public:
  enum Step { Ok, End, Truncated };

  RecordStream(std::span<const uint8_t> stream, size_t pos) : s_(stream), pos_(pos) {}

  Step next(Record& r) {
    if (pos_ == s_.size()) return End;
    if (s_.size() - pos_ < 4) return Truncated;
    const uint16_t len = le16(s_.data() + pos_ + 2);
    if (s_.size() - pos_ - 4 < len) return Truncated;
    r.op = le16(s_.data() + pos_);
    r.data = s_.subspan(pos_ + 4, len);
    pos_ += 4 + size_t(len);
    return Ok;
  }

  // The record's data followed by that of the CONTINUE records after it.
  const std::vector<Piece>& with_continues(const Record& r) {
    pieces_.clear();
    pieces_.push_back(r.data);
    while (s_.size() - pos_ >= 4 && le16(s_.data() + pos_) == kContinue) {
      const uint16_t len = le16(s_.data() + pos_ + 2);
      if (s_.size() - pos_ - 4 < len) break;  // the next call to `next` reports it
      pieces_.push_back(s_.subspan(pos_ + 4, len));
      pos_ += 4 + size_t(len);
    }
    return pieces_;
  }

 private:
  std::span<const uint8_t> s_;
  size_t pos_;
  std::vector<Piece> pieces_;
};

// Whether a BOF record starts BIFF8; older BIFF versions are not read.
bool is_biff8_bof(const Record& r) { return r.op == kBof && r.data.size() >= 4 && le16(r.data.data()) == kBiff8; }

bool is_older_bof(const Record& r) {
  return r.op == kBofBiff2 || r.op == kBofBiff3 || r.op == kBofBiff4 || (r.op == kBof && r.data.size() >= 2);
}

// Texts of one sheet that are not shared strings, in blocks that never move, so cells can
// point into them while the sheet is still being read.
class TextArena {
 public:
  std::string_view add(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > kBlock / 4) {
      blocks_.push_back(std::make_unique<char[]>(s.size()));
      std::memcpy(blocks_.back().get(), s.data(), s.size());
      return {blocks_.back().get(), s.size()};
    }
    if (left_ < s.size()) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      next_ = blocks_.back().get();
      left_ = kBlock;
    }
    char* at = next_;
    std::memcpy(at, s.data(), s.size());
    next_ += s.size();
    left_ -= s.size();
    return {at, s.size()};
  }
  bool empty() const { return blocks_.empty(); }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

struct SharedStrings {
  std::string text;  // all strings back to back
  std::vector<std::string_view> views;
  std::vector<uint8_t> flags;  // text_flags of each
};

struct PlacedCell {
  uint32_t row;
  uint32_t col;
  RawCell cell;
};

struct SheetEntry {
  uint32_t offset;  // of its BOF record in the stream
  uint8_t type;     // 0 worksheet, 1 macro sheet, 2 chart, 6 module
};

// ---- the workbook ----------------------------------------------------------------------

// The file's bytes at their offsets, in zero pages that cost nothing until written:
// what a read needs (the header, the allocation tables, the directory, the workbook
// stream) is read into place when first asked for, the rest never.
class FileImage {
 public:
  // An image of `size` bytes: from the file `fd` (taken over) as needed, or, without a
  // descriptor, filled by the caller.
  FileImage(size_t size, int fd)
      : data_(static_cast<uint8_t*>(page_memory::allocate(std::max<size_t>(size, 1)))), size_(size), fd_(fd) {
    if (fd_ >= 0) loaded_.resize((size + kBlock - 1) / kBlock);
  }
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;
  ~FileImage() {
    page_memory::release(data_, std::max<size_t>(size_, 1));
    close_file();
  }

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> bytes() { return {data_, size_}; }

  // Reads what of [offset, offset + n) is not there yet.
  bool fetch(uint64_t offset, size_t n) {
    if (fd_ < 0) return true;
    if (offset > size_ || n > size_ - offset) return false;
    for (uint64_t block = offset / kBlock; block * kBlock < offset + n; ++block) {
      if (loaded_[block]) continue;
      // Read a run of missing blocks at once, and a little beyond: the next sector
      // asked for is most often the one after.
      uint64_t last = block;
      const uint64_t until = std::min<uint64_t>(offset + n + kReadAhead, size_);
      while ((last + 1) * kBlock < until && !loaded_[last + 1]) ++last;
      const uint64_t from = block * kBlock;
      const uint64_t to = std::min<uint64_t>((last + 1) * kBlock, size_);
      if (!read_fully_at(fd_, from, data_ + from, size_t(to - from))) return false;
      for (uint64_t b = block; b <= last; ++b) loaded_[b] = true;
      block = last;
    }
    return true;
  }

  // Everything the reader needs is in memory now.
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr uint64_t kBlock = 512;  // the smallest sector
  static constexpr uint64_t kReadAhead = 64 * 1024;

  uint8_t* data_;
  size_t size_;
  int fd_;
  std::vector<bool> loaded_;
};

class SheetFiller;

class XlsWorkbook final : public WorkbookReader {
 public:
  // With `first_sheet_only`, just enough is read to name the first sheet.
  static Result<std::unique_ptr<WorkbookReader>> open(std::unique_ptr<FileImage> file, bool first_sheet_only);

  const std::vector<std::string>& sheet_names() const override { return names_; }
  Result<RawSheet> read_sheet(std::string_view name) override;

 private:
  Result<void> read_globals(bool first_sheet_only);
  Result<void> read_shared_strings(const std::vector<Piece>& pieces);
  RawCell number_cell(double v, uint16_t xf) const;
  friend class SheetFiller;
  template <class F>
  Result<void> for_each_sheet_record(uint32_t offset, F&& f) const;

  // The workbook stream: a view of `file_` where its sectors ascend (gathered in place), else
  // of `copy_`.
  std::unique_ptr<FileImage> file_;
  std::vector<uint8_t> copy_;
  std::span<const uint8_t> stream_;
  std::vector<std::string> names_;
  std::vector<SheetEntry> sheets_;
  bool date1904_ = false;
  std::vector<NumberFormatKind> xf_kinds_;
  std::shared_ptr<SharedStrings> sst_ = std::make_shared<SharedStrings>();
};

Result<std::unique_ptr<WorkbookReader>> XlsWorkbook::open(std::unique_ptr<FileImage> file, bool first_sheet_only) {
  const CompoundFile::Fetch fetch = [&file](uint64_t offset, size_t n) { return file->fetch(offset, n); };
  const std::span<const uint8_t> all = file->bytes();
  if (!file->fetch(0, std::min<size_t>(all.size(), 512))) return failure("cannot read the file");
  if (!CompoundFile::has_signature(all)) {
    // BIFF2 to BIFF4 files are a bare record stream; its first record tells.
    const size_t head = std::min<size_t>(all.size(), 4 + 0xFFFF);
    if (!file->fetch(0, head)) return failure("cannot read the file");
    RecordStream rs(all.first(head), 0);
    Record r;
    if (rs.next(r) == RecordStream::Ok && is_older_bof(r)) return failure(kUnsupported);
    return failure("not an .xls workbook");
  }
  auto cf = CompoundFile::parse(all, &fetch);
  if (!cf) return failure(cf.error().text);
  // BIFF5 and BIFF7 workbooks keep their records in "Book" instead.
  if (!cf->has_root_stream("Workbook")) {
    return failure(cf->has_root_stream("Book") ? kUnsupported : "no workbook stream");
  }
  auto wb = std::make_unique<XlsWorkbook>();
  if (first_sheet_only) {
    auto full = cf->root_stream_size("Workbook");
    if (!full) return failure(full.error().text);
    for (uint64_t prefix = kListingPrefix;; prefix *= 8) {
      auto stream = cf->root_stream_prefix("Workbook", prefix, wb->copy_);
      if (!stream) return failure(stream.error().text);
      wb->stream_ = *stream;
      wb->names_.clear();
      wb->sheets_.clear();
      auto ok = wb->read_globals(true);
      // A record cut off where the prefix ends: read on.
      if (ok || wb->stream_.size() >= *full) {
        if (!ok) return std::unexpected(ok.error());
        return std::unique_ptr<WorkbookReader>(std::move(wb));
      }
    }
  }
  auto stream = cf->take_root_stream("Workbook", file->bytes(), wb->copy_);
  if (!stream) return failure(stream.error().text);
  wb->stream_ = *stream;
  file->close_file();
  if (wb->copy_.empty()) {
    wb->file_ = std::move(file);
  }  // else the file is no longer needed and goes here
  if (auto ok = wb->read_globals(false); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<WorkbookReader>(std::move(wb));
}

Result<void> XlsWorkbook::read_globals(bool first_sheet_only) {
  RecordStream rs(stream_, 0);
  Record r;
  if (rs.next(r) != RecordStream::Ok) return failure("damaged workbook stream");
  if (!is_biff8_bof(r)) return failure(is_older_bof(r) ? kUnsupported : "damaged workbook stream");

  std::unordered_map<uint16_t, std::string> formats;
  std::vector<uint16_t> xf_formats;
  for (;;) {
    const auto step = rs.next(r);
    // Without its EOF record the list of sheets or the shared strings may be cut short.
    if (step != RecordStream::Ok) return failure("truncated workbook stream");
    if (r.op == kEof) break;
    const uint8_t* d = r.data.data();
    const size_t n = r.data.size();
    if (first_sheet_only && r.op != kFilePass && r.op != kBoundSheet) continue;
    switch (r.op) {
      case kFilePass:
        return failure("the workbook is encrypted");
      case kDateMode:
        if (n >= 2) date1904_ = le16(d) != 0;
        break;
      case kXf:
        if (n >= 4) xf_formats.push_back(le16(d + 2));
        break;
      case kFormat: {
        const auto& pieces = rs.with_continues(r);
        Pieces p(pieces);
        uint16_t id;
        std::string code;
        if (p.read16(id) && p.unicode_string_to_end(code)) formats[id] = std::move(code);
        break;
      }
      case kBoundSheet: {
        if (n < 8) return failure("damaged sheet list");
        Pieces p(rs.with_continues(r), 8);
        std::string name;
        if (!p.chars(d[6], d[7] & 1, name)) return failure("damaged sheet list");
        sheets_.push_back({le32(d), d[5]});
        names_.push_back(std::move(name));
        if (first_sheet_only) return {};
        break;
      }
      case kSst:
        if (auto ok = read_shared_strings(rs.with_continues(r)); !ok) return ok;
        break;
      default:
        break;
    }
  }

  xf_kinds_.reserve(xf_formats.size());
  for (uint16_t id : xf_formats) {
    auto it = formats.find(id);
    xf_kinds_.push_back(it != formats.end() ? classify_format_code(it->second) : classify_builtin_format(id));
  }
  return {};
}

Result<void> XlsWorkbook::read_shared_strings(const std::vector<Piece>& pieces) {
  Pieces p(pieces);
  uint32_t total, unique;
  if (!p.read32(total) || !p.read32(unique)) return failure("damaged shared string table");
  size_t bytes = 0;
  for (const Piece& piece : pieces) bytes += piece.size();
  std::string& text = sst_->text;
  // UTF-8 takes at most twice the bytes (two for a Latin-1 byte, three for a UTF-16
  // unit); pages reserved but never written cost nothing, a regrowth copies everything.
  text.reserve(2 * bytes);
  // Offsets first: `text` may still move while it grows.
  std::vector<size_t> ends;
  ends.reserve(std::min<size_t>(unique, bytes / 3));
  for (uint32_t i = 0; i < unique && !p.at_end(); ++i) {
    uint16_t count;
    uint8_t option;
    uint16_t runs = 0;
    uint32_t phonetic = 0;
    if (!p.read16(count) || !p.read8(option) || ((option & 8) && !p.read16(runs)) || ((option & 4) && !p.read32(phonetic)) ||
        !p.chars(count, option & 1, text) || !p.skip(uint64_t(runs) * 4) || !p.skip(phonetic)) {
      return failure("damaged shared string table");
    }
    ends.push_back(text.size());
  }
  sst_->views.reserve(ends.size());
  sst_->flags.reserve(ends.size());
  size_t begin = 0;
  for (size_t end : ends) {
    sst_->views.emplace_back(text.data() + begin, end - begin);
    sst_->flags.push_back(text_flags_of(sst_->views.back()));
    begin = end;
  }
  return {};
}

RawCell XlsWorkbook::number_cell(double v, uint16_t xf) const {
  RawCell c;
  const NumberFormatKind kind = xf < xf_kinds_.size() ? xf_kinds_[xf] : NumberFormatKind::Number;
  if (kind == NumberFormatKind::Date) {
    c.kind = RawKind::Date;
    c.number = date1904_ ? v + 1462 : v;
  } else if (kind == NumberFormatKind::Duration) {
    c.kind = RawKind::Duration;
    c.number = v;
  } else if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    c.kind = RawKind::Integer;
    c.integer = int64_t(v);
  } else {
    c.kind = RawKind::Float;
    c.number = v;
  }
  return c;
}

// Calls `f(records, record)` for each record at the sheet's own level. Embedded charts bring
// their own BOF ... EOF inside the sheet, with cell-like records of their own.
template <class F>
Result<void> XlsWorkbook::for_each_sheet_record(uint32_t offset, F&& f) const {
  if (offset >= stream_.size()) return failure("damaged sheet list");
  RecordStream rs(stream_, offset);
  Record r;
  if (rs.next(r) != RecordStream::Ok || !is_biff8_bof(r)) return failure("damaged sheet");
  for (int depth = 1; depth > 0;) {
    const auto step = rs.next(r);
    if (step != RecordStream::Ok) return failure("truncated sheet");  // cells may be missing
    if (r.op == kBof) {
      ++depth;
    } else if (r.op == kEof) {
      --depth;
    } else if (depth == 1) {
      if (auto ok = f(rs, r); !ok) return ok;
    }
  }
  return {};
}

// Where a sheet's value records sit, from a first walk over them, so that the second walk
// can put each cell straight into the grid: cheaper than collecting them on the side.
struct UsedRange {
  uint32_t top = UINT32_MAX, left = UINT32_MAX, bottom = 0, right = 0;
  uint64_t values = 0;

  bool empty() const { return top == UINT32_MAX; }
  uint64_t rows() const { return uint64_t(bottom) - top + 1; }
  uint64_t cols() const { return uint64_t(right) - left + 1; }
  void extend(uint32_t row, uint32_t col) {
    top = std::min(top, row), bottom = std::max(bottom, row);
    left = std::min(left, col), right = std::max(right, col);
    ++values;
  }
  void add(const Record& r) {
    const uint8_t* d = r.data.data();
    const size_t n = r.data.size();
    switch (r.op) {
      case kNumber:
      case kRk:
      case kLabelSst:
      case kLabel:
      case kRString:
      case kBoolErr:
      case kFormula:
        if (n >= 4) extend(le16(d), le16(d + 2));
        break;
      case kMulRk:
        if (n >= 12) {
          extend(le16(d), le16(d + 2));
          extend(le16(d), le16(d + 2) + uint32_t((n - 6) / 6) - 1);
          values += (n - 6) / 6 - 2;
        }
        break;
      default:
        break;
    }
  }
};

// The second walk: each value record's cells put into the sheet's grid.
class SheetFiller {
 public:
  SheetFiller(const XlsWorkbook& book, RawSheet& sheet, const UsedRange& range)
      : book_(book), sst_(*book.sst_), sheet_(sheet), range_(range) {}

  Result<void> record(RecordStream& rs, const Record& r);
  // Places a formula still waiting for its text and keeps what the cells' texts point at.
  void finish() {
    flush_pending();
    sheet_.storage.push_back(book_.sst_);
    if (!arena_->empty()) sheet_.storage.push_back(arena_);
  }

 private:
  void place(uint32_t row, uint32_t col, const RawCell& c) {
    if (row >= range_.top && row <= range_.bottom && col >= range_.left && col <= range_.right)
      sheet_.cells[size_t(row - range_.top) * sheet_.cols + (col - range_.left)] = c;
  }
  RawCell text_cell(std::string_view s) {
    RawCell c;
    c.kind = RawKind::Text;
    c.set_text(arena_->add(s), text_flags_of(s));
    return c;
  }
  void flush_pending() {
    if (string_pending_) place(pending_.row, pending_.col, pending_.cell);  // its STRING went missing
    string_pending_ = false;
  }
  Result<void> formula(const uint8_t* d);
  static RawCell bool_err_cell(const uint8_t* d);

  const XlsWorkbook& book_;
  const SharedStrings& sst_;
  RawSheet& sheet_;
  const UsedRange& range_;
  std::shared_ptr<TextArena> arena_ = std::make_shared<TextArena>();
  std::string scratch_;
  // A formula's string result arrives in the STRING record after it.
  bool string_pending_ = false;
  PlacedCell pending_{};
};

RawCell SheetFiller::bool_err_cell(const uint8_t* d) {
  RawCell c;
  if (d[7]) {
    c.kind = RawKind::Error;
    c.set_text(error_text(d[6]), text_flags::PLAIN);
  } else {
    c.kind = RawKind::Boolean;
    c.boolean = d[6] != 0;
  }
  return c;
}

// A formula's cached result: a number, or by its type byte a text (in the STRING record
// that follows), a boolean, an error or an empty text.
Result<void> SheetFiller::formula(const uint8_t* d) {
  const uint32_t row = le16(d), col = le16(d + 2);
  if (le16(d + 12) != 0xFFFF) {
    place(row, col, book_.number_cell(f64(d + 6), le16(d + 4)));
    return {};
  }
  RawCell c;
  switch (d[6]) {
    case 0:
      string_pending_ = true;
      pending_ = {row, col, text_cell({})};
      break;
    case 1:
      c.kind = RawKind::Boolean;
      c.boolean = d[8] != 0;
      place(row, col, c);
      break;
    case 2:
      c.kind = RawKind::Error;
      c.set_text(error_text(d[8]), text_flags::PLAIN);
      place(row, col, c);
      break;
    case 3:
      place(row, col, text_cell({}));
      break;
    default:
      return failure("damaged cell record");
  }
  return {};
}

Result<void> SheetFiller::record(RecordStream& rs, const Record& r) {
  const uint8_t* d = r.data.data();
  const size_t n = r.data.size();
  // The smallest body of each value record; the STRING record is read as it comes.
  size_t least = 0;
  switch (r.op) {
    case kNumber: case kFormula: least = 14; break;
    case kRk: case kLabelSst: least = 10; break;
    case kBoolErr: least = 8; break;
    case kMulRk: case kLabel: case kRString: least = 6; break;
    case kString: break;
    default: return {};
  }
  if (r.op != kString) {
    if (n < least) return failure("damaged cell record");
    flush_pending();
  }
  switch (r.op) {
    case kNumber:
      place(le16(d), le16(d + 2), book_.number_cell(f64(d + 6), le16(d + 4)));
      break;
    case kRk:
      place(le16(d), le16(d + 2), book_.number_cell(rk_value(le32(d + 6)), le16(d + 4)));
      break;
    case kMulRk:
      for (size_t i = 0, count = (n - 6) / 6; i < count; ++i) {
        const uint8_t* e = d + 4 + 6 * i;
        place(le16(d), le16(d + 2) + uint32_t(i), book_.number_cell(rk_value(le32(e + 2)), le16(e)));
      }
      break;
    case kLabelSst: {
      const uint32_t index = le32(d + 6);
      if (index >= sst_.views.size()) return failure("shared string index out of range");
      RawCell c;
      c.kind = RawKind::Text;
      c.set_text(sst_.views[index], sst_.flags[index]);
      place(le16(d), le16(d + 2), c);
      break;
    }
    case kLabel:
    case kRString: {
      Pieces p(rs.with_continues(r), 6);
      scratch_.clear();
      if (!(r.op == kLabel ? p.unicode_string_to_end(scratch_) : p.unicode_string(scratch_)))
        return failure("damaged cell record");
      place(le16(d), le16(d + 2), text_cell(scratch_));
      break;
    }
    case kBoolErr:
      place(le16(d), le16(d + 2), bool_err_cell(d));
      break;
    case kFormula:
      return formula(d);
    case kString: {
      if (!string_pending_) break;
      Pieces p(rs.with_continues(r));
      scratch_.clear();
      if (!p.unicode_string_to_end(scratch_)) return failure("damaged cell record");
      pending_.cell = text_cell(scratch_);
      flush_pending();
      break;
    }
  }
  return {};
}

Result<RawSheet> XlsWorkbook::read_sheet(std::string_view name) {
  auto found = std::find(names_.begin(), names_.end(), name);
  if (found == names_.end()) return failure("no sheet named " + std::string(name));
  const SheetEntry& entry = sheets_[found - names_.begin()];
  RawSheet sheet;
  if (entry.type == 2 || entry.type == 6) return sheet;  // charts and code modules hold no cells

  UsedRange range;
  auto ranged = for_each_sheet_record(entry.offset, [&](RecordStream&, const Record& r) -> Result<void> {
    range.add(r);
    return {};
  });
  if (!ranged) return std::unexpected(ranged.error());
  if (range.empty()) return sheet;
  const uint64_t rows = range.rows(), cols = range.cols();
  if (rows * cols > kMaxCells) return failure("sheet too large");
  if (auto fits = check_used_range(rows, cols, range.values); !fits) return failure(fits.error().text);
  sheet.first_row = range.top;
  sheet.first_col = range.left;
  sheet.rows = uint32_t(rows);
  sheet.cols = uint32_t(cols);
  sheet.cells.resize(rows * cols);

  SheetFiller filler(*this, sheet, range);
  auto filled = for_each_sheet_record(
      entry.offset, [&](RecordStream& rs, const Record& r) -> Result<void> { return filler.record(rs, r); });
  if (!filled) return std::unexpected(filled.error());
  filler.finish();
  return sheet;
}

Result<std::unique_ptr<WorkbookReader>> open_xls_file(const std::string& path, bool first_sheet_only) {
  auto opened = open_regular_file(path);
  if (!opened) return failure(opened.error().text);
  const auto [fd, size] = *opened;
  if (size > kMaxFileBytes) {
    ::close(fd);
    return failure("file too large");
  }
  std::unique_ptr<FileImage> file;
  try {
    file = std::make_unique<FileImage>(size_t(size), fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return failure("not enough memory");
  }
  try {
    return XlsWorkbook::open(std::move(file), first_sheet_only);
  } catch (const std::bad_alloc&) {
    return failure("not enough memory");
  }
}

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_xls_bytes(std::span<const uint8_t> bytes) {
  try {
    auto file = std::make_unique<FileImage>(bytes.size(), -1);
    if (!bytes.empty()) std::memcpy(file->data(), bytes.data(), bytes.size());
    return XlsWorkbook::open(std::move(file), false);
  } catch (const std::bad_alloc&) {
    return failure("not enough memory");
  }
}

Result<std::unique_ptr<WorkbookReader>> open_xls(const std::string& path) { return open_xls_file(path, false); }

Result<std::unique_ptr<WorkbookReader>> open_xls_for_listing(const std::string& path) {
  return open_xls_file(path, true);
}

}  // namespace varnetta::engine::workbook

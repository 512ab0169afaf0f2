#include "engine/workbook/xls_reader.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <unistd.h>

#include "engine/workbook/cfb.h"
#include "engine/workbook/little_endian.h"
#include "engine/workbook/number_format.h"
#include "engine/workbook/xls_workbook.h"

namespace varnetta::engine::workbook::xls {

using namespace biff;

namespace {

// Files are read as their sectors are needed, into an image of the file's size; no
// workbook is anywhere near this size.
constexpr uint64_t kMaxFileBytes = uint64_t(2) << 30;

// The listing reads this much of the workbook stream first, and more only while the
// first sheet's name lies further on.
constexpr uint64_t kListingPrefix = 64 * 1024;

}  // namespace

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

XlsWorkbook::~XlsWorkbook() = default;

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
      case kFilePass: return failure("the workbook is encrypted");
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
      default: break;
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
    if (!p.read16(count) || !p.read8(option) || ((option & 8) && !p.read16(runs)) ||
        ((option & 4) && !p.read32(phonetic)) || !p.chars(count, option & 1, text) || !p.skip(uint64_t(runs) * 4) ||
        !p.skip(phonetic)) {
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

namespace {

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

}  // namespace varnetta::engine::workbook::xls

namespace varnetta::engine::workbook {

using xls::failure;
using xls::FileImage;
using xls::open_xls_file;
using xls::XlsWorkbook;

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

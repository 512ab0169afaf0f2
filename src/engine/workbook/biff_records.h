#pragma once
// The record layer of BIFF8, the .xls workbook stream: records and the CONTINUE records
// that carry on their data, the texts inside them (Latin-1 or UTF-16, switching where a
// record ends) and the small encodings of cell values (RK numbers, error codes).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/workbook/little_endian.h"

namespace varnetta::engine::workbook::biff {

// Record identifiers.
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
inline constexpr uint16_t kBiff8 = 0x0600;

// RK: a compressed number, either a 30-bit integer or the top 30 bits of a double, and
// possibly a hundredth of that.
inline double rk_value(uint32_t rk) {
  double v = (rk & 2) ? double(int32_t(rk) >> 2) : std::bit_cast<double>(uint64_t(rk & 0xFFFFFFFCu) << 32);
  return (rk & 1) ? v / 100 : v;
}

inline std::string_view error_text(uint8_t code) {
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

inline void put_code_point(std::string& out, uint32_t cp) {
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
inline bool is_biff8_bof(const Record& r) {
  return r.op == kBof && r.data.size() >= 4 && le16(r.data.data()) == kBiff8;
}

inline bool is_older_bof(const Record& r) {
  return r.op == kBofBiff2 || r.op == kBofBiff3 || r.op == kBofBiff4 || (r.op == kBof && r.data.size() >= 2);
}

}  // namespace varnetta::engine::workbook::biff

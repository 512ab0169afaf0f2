// One .xls sheet read: a first walk over its records finds the used range, a second puts
// each value record's cells into the grid.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/workbook/little_endian.h"
#include "engine/workbook/xls_workbook.h"

namespace varnetta::engine::workbook::xls {

using namespace biff;

namespace {

// The grid of a BIFF8 sheet is 65,536 rows by 256 columns. Some writers go past 256
// columns; a used range may, as long as it is no larger than the full grid, which keeps
// a damaged column number from asking for billions of cells.
constexpr uint64_t kMaxCells = uint64_t(65536) * 256;

double f64(const uint8_t* p) { return std::bit_cast<double>(le64(p)); }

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

struct PlacedCell {
  uint32_t row;
  uint32_t col;
  RawCell cell;
};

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
      default: break;
    }
  }
};

// The second walk: each value record's cells put into the sheet's grid.
class SheetFiller {
 public:
  SheetFiller(const XlsWorkbook& book, RawSheet& sheet, const UsedRange& range)
      : book_(book), sst_(*book.shared_strings()), sheet_(sheet), range_(range) {}

  Result<void> record(RecordStream& rs, const Record& r);
  // Places a formula still waiting for its text and keeps what the cells' texts point at.
  void finish() {
    flush_pending();
    sheet_.storage.push_back(book_.shared_strings());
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
  Result<void> text_record(RecordStream& rs, const Record& r);
  Result<void> string_result(RecordStream& rs, const Record& r);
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
    case 3: place(row, col, text_cell({})); break;
    default: return failure("damaged cell record");
  }
  return {};
}

// The smallest body of each value record; 0 for the records that hold no cells.
size_t least_body(uint16_t op) {
  switch (op) {
    case kNumber:
    case kFormula: return 14;
    case kRk:
    case kLabelSst: return 10;
    case kBoolErr: return 8;
    case kMulRk:
    case kLabel:
    case kRString: return 6;
    default: return 0;
  }
}

Result<void> SheetFiller::record(RecordStream& rs, const Record& r) {
  if (r.op == kString) return string_result(rs, r);  // read as it comes
  const size_t least = least_body(r.op);
  if (least == 0) return {};
  const uint8_t* d = r.data.data();
  const size_t n = r.data.size();
  if (n < least) return failure("damaged cell record");
  flush_pending();
  const uint32_t row = le16(d), col = le16(d + 2);
  switch (r.op) {
    case kNumber: place(row, col, book_.number_cell(f64(d + 6), le16(d + 4))); break;
    case kRk: place(row, col, book_.number_cell(rk_value(le32(d + 6)), le16(d + 4))); break;
    case kMulRk:
      for (size_t i = 0, count = (n - 6) / 6; i < count; ++i) {
        const uint8_t* e = d + 4 + 6 * i;
        place(row, col + uint32_t(i), book_.number_cell(rk_value(le32(e + 2)), le16(e)));
      }
      break;
    case kLabelSst: {
      const uint32_t index = le32(d + 6);
      if (index >= sst_.views.size()) return failure("shared string index out of range");
      RawCell c;
      c.kind = RawKind::Text;
      c.set_text(sst_.views[index], sst_.flags[index]);
      place(row, col, c);
      break;
    }
    case kLabel:
    case kRString: return text_record(rs, r);
    case kBoolErr: place(row, col, bool_err_cell(d)); break;
    case kFormula: return formula(d);
  }
  return {};
}

// LABEL and RSTRING: a text in the record itself, which may run on into CONTINUE records.
Result<void> SheetFiller::text_record(RecordStream& rs, const Record& r) {
  Pieces p(rs.with_continues(r), 6);
  scratch_.clear();
  if (!(r.op == kLabel ? p.unicode_string_to_end(scratch_) : p.unicode_string(scratch_)))
    return failure("damaged cell record");
  place(le16(r.data.data()), le16(r.data.data() + 2), text_cell(scratch_));
  return {};
}

// STRING: the text result of the formula before it.
Result<void> SheetFiller::string_result(RecordStream& rs, const Record& r) {
  if (!string_pending_) return {};
  Pieces p(rs.with_continues(r));
  scratch_.clear();
  if (!p.unicode_string_to_end(scratch_)) return failure("damaged cell record");
  pending_.cell = text_cell(scratch_);
  flush_pending();
  return {};
}

}  // namespace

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

}  // namespace varnetta::engine::workbook::xls

#include "engine/workbook/xlsx_sheet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "engine/workbook/xlsx_segment.h"
#include "engine/workbook/xlsx_xml.h"

namespace varnetta::engine::workbook {

namespace {

// Rewrites a part holding comments, CDATA sections or processing instructions into plain
// tags and escaped text, which the fast path reads.
Result<std::string> plain_markup(std::string_view xml) {
  XmlScanner scanner(xml);
  XmlToken t;
  std::string out;
  out.reserve(xml.size());
  while (scanner.next(t)) {
    switch (t.kind) {
      case XmlToken::Start:
        out += '<';
        out += t.name;
        out += t.attrs;
        out += t.self_closing ? "/>" : ">";
        break;
      case XmlToken::End:
        out += "</";
        out += t.name;
        out += '>';
        break;
      case XmlToken::Text: out += t.text; break;
      case XmlToken::CData:
        for (char c : t.text) {
          if (c == '&') out += "&amp;";
          else if (c == '<') out += "&lt;";
          else out += c;
        }
        break;
    }
  }
  if (!scanner.error().empty()) return fail(scanner.error());
  return out;
}

// Where the cells start: just past <sheetData ...>, or nullptr when not (yet) seen.
// `empty` is set for <sheetData/>.
const char* cells_start(const char* begin, const char* end, bool& empty) {
  for (const char* p = begin; p < end;) {
    p = static_cast<const char*>(memmem(p, size_t(end - p), "sheetData", 9));
    if (!p) return nullptr;
    const char* lt = p - 1;
    while (lt > begin && *lt != '<' && *lt != ':' && !is_xml_space(*lt) && *lt != '/' && *lt != '>') --lt;
    if (lt >= begin && *lt == ':') {
      while (lt > begin && *lt != '<' && !is_xml_space(*lt) && *lt != '>') --lt;
    }
    if (lt >= begin && *lt == '<') {
      XmlTag tag;
      if (!read_tag(lt, end, tag)) return nullptr;  // the tag continues in the next piece
      if (!tag.closing) {
        empty = tag.self_closing;
        return tag.after;
      }
    }
    p += 9;
  }
  return nullptr;
}

// Whether the prolog before the cells holds anything but the XML declaration that needs
// the careful path (a DOCTYPE, a comment).
bool prolog_needs_rewrite(std::string_view prolog) {
  size_t from = 0;
  if (prolog.substr(0, 64).find("<?xml") != std::string_view::npos) {
    const size_t close = prolog.find("?>");
    if (close != std::string_view::npos) from = close + 2;
  }
  const std::string_view rest = prolog.substr(from);
  return rest.find("<!") != std::string_view::npos || rest.find("<?") != std::string_view::npos;
}

// Bytes per piece handed to one parsing task.
constexpr size_t PIECE_BYTES = size_t(4) << 20;
// Bytes of XML one row may take (and the part's head before its cells). A ledger row is a
// few kilobytes; 64 MiB holds 16,384 cells of 4 KB each. The piece grows by doubling
// while a row does not fit, so it stops here rather than hold a gigabyte-long row.
constexpr size_t MAX_ROW_BYTES = size_t(64) << 20;

}  // namespace

Result<size_t> fill_piece(const PartReader& read, char* buffer, size_t size, size_t capacity, bool& at_end) {
  while (size < capacity) {
    auto got = read(buffer + size, capacity - size);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      at_end = true;
      break;
    }
    size += *got;
  }
  return size;
}

struct ScannedCells {
  std::vector<std::unique_ptr<Segment>> segments;
};

namespace {

// What a scan does after a step: parse the piece's cells, read the next piece (the piece
// grew, or its rows went to a task), or stop reading.
enum class Next { parse, read_on, stop };

// One scan of a part: the piece being filled, the bytes carried over from the last, and
// the pool of buffers the parsing tasks hand back. Tasks point into the scan, so it must
// be drained before it goes, whatever the outcome.
class WorksheetScan {
 public:
  WorksheetScan(const PartReader& read, const SheetParseContext& context, ScannedCells& cells)
      : read_(read), context_(context), segments_(cells.segments) {}

  Result<void> run();
  void drain() { group_.wait(); }
  // The part's prolog holds markup that needs the careful path.
  bool needs_rewrite() const { return needs_rewrite_; }

 private:
  void take_buffer();
  Result<std::pair<const char*, const char*>> read_piece();
  Result<Next> enter_cells(const char* begin, const char* end, const char*& cells);
  Result<void> read_to_end();
  Result<Next> grow_piece(const char* keep, const char* end, std::string_view too_long);
  Result<Next> cut_and_parse(const char* cells, const char* end);
  void parse(const char* cells, const char* cut);

  const PartReader& read_;
  const SheetParseContext& context_;
  std::vector<std::unique_ptr<Segment>>& segments_;
  bool needs_rewrite_ = false;

  const bool parallel_ = tbb::this_task_arena::max_concurrency() > 1;
  const size_t max_in_flight_ = size_t(std::max(2, tbb::this_task_arena::max_concurrency() * 2));
  std::mutex pool_mutex_;
  std::condition_variable pool_ready_;
  std::vector<std::unique_ptr<char[]>> free_buffers_;
  size_t in_flight_ = 0;

  std::string carry_;      // the bytes after the last cut, carried into the next piece
  bool in_cells_ = false;  // <sheetData> has been seen
  bool at_end_ = false;
  size_t capacity_ = PIECE_BYTES;
  std::unique_ptr<char[]> buffer_;
  // Set once a piece needs the careful path or is damaged: what follows would be read
  // for nothing.
  std::atomic<bool> settled_{false};
  tbb::task_group group_;  // last, so that it is waited for before the rest goes
};

Result<void> WorksheetScan::run() {
  while (!at_end_ && !settled_.load(std::memory_order_relaxed)) {
    auto piece = read_piece();
    if (!piece) return std::unexpected(piece.error());
    const auto [begin, end] = *piece;
    const char* cells = begin;
    if (!in_cells_) {
      auto next = enter_cells(begin, end, cells);
      if (!next) return std::unexpected(next.error());
      if (*next == Next::stop) break;
      if (*next == Next::read_on) continue;
    }
    auto next = cut_and_parse(cells, end);
    if (!next) return std::unexpected(next.error());
    if (*next == Next::stop) break;
  }
  return {};
}

// Waits until fewer pieces are in flight than the pool allows, then takes a buffer for
// the next piece (a returned one when the piece has its usual size).
void WorksheetScan::take_buffer() {
  std::unique_lock lock(pool_mutex_);
  pool_ready_.wait(lock, [&] { return in_flight_ < max_in_flight_; });
  if (buffer_) return;
  if (!free_buffers_.empty() && capacity_ == PIECE_BYTES) {
    buffer_ = std::move(free_buffers_.back());
    free_buffers_.pop_back();
  } else {
    buffer_.reset(new char[capacity_ + 16]);
  }
}

// The next piece: the bytes carried over, then as many of the part's as fit.
Result<std::pair<const char*, const char*>> WorksheetScan::read_piece() {
  take_buffer();
  std::memcpy(buffer_.get(), carry_.data(), carry_.size());
  auto filled = fill_piece(read_, buffer_.get(), carry_.size(), capacity_, at_end_);
  if (!filled) return std::unexpected(filled.error());
  const char* begin = buffer_.get();
  return std::pair{begin, begin + *filled};
}

// Finds where the cells begin in a piece that starts before them.
Result<Next> WorksheetScan::enter_cells(const char* begin, const char* end, const char*& cells) {
  bool empty = false;
  cells = cells_start(begin, end, empty);
  if (!cells) {
    if (at_end_) return Next::stop;                               // no cells at all (a chart sheet)
    return grow_piece(begin, end, "no cells within the first ");  // a long prolog
  }
  if (prolog_needs_rewrite(std::string_view(begin, size_t(cells - begin)))) {
    needs_rewrite_ = true;
    return Next::stop;
  }
  in_cells_ = true;
  if (!empty) return Next::parse;
  // Nothing to parse; read on only to check the part's size and checksum.
  if (auto checked = read_to_end(); !checked) return std::unexpected(checked.error());
  return Next::stop;
}

Result<void> WorksheetScan::read_to_end() {
  while (!at_end_) {
    auto got = read_(buffer_.get(), capacity_);
    if (!got) return std::unexpected(got.error());
    at_end_ = *got == 0;
  }
  return {};
}

// What must be whole in one piece is not: read on with a piece twice as large, keeping
// the bytes from `keep` on, up to the bound.
Result<Next> WorksheetScan::grow_piece(const char* keep, const char* end, std::string_view too_long) {
  if (capacity_ >= MAX_ROW_BYTES) return fail(std::string(too_long) + std::to_string(MAX_ROW_BYTES) + " bytes");
  capacity_ *= 2;
  carry_.assign(keep, size_t(end - keep));
  buffer_.reset();
  return Next::read_on;
}

// Cuts the piece before its last <row> tag, parses the rows before the cut and carries the
// rest over; at the part's end the whole piece is parsed.
Result<Next> WorksheetScan::cut_and_parse(const char* cells, const char* end) {
  const char* cut = at_end_ ? end : last_start_tag(cells, end, "row");
  if (at_end_ && cut == cells) return Next::stop;
  if (!cut || cut == cells) return grow_piece(cells, end, "a row longer than ");  // one row longer than a piece
  carry_.assign(cut, size_t(end - cut));
  parse(cells, cut);
  capacity_ = PIECE_BYTES;
  return Next::read_on;
}

// Parses [cells, cut) into a segment of its own: on a task, which hands the piece's buffer
// back to the pool, or here when there is one thread.
void WorksheetScan::parse(const char* cells, const char* cut) {
  segments_.push_back(std::make_unique<Segment>());
  Segment* seg = segments_.back().get();
  seg->cells.reserve(size_t(cut - cells) / 24);  // about the densest a cell is written
  auto parse = [&context = context_, &settled = settled_, seg, cells, cut] {
    parse_segment(context, *seg, cells, cut);
    if (seg->needs_rewrite || !seg->error.empty()) settled = true;
  };
  if (!parallel_) {
    parse();
    if (capacity_ != PIECE_BYTES) buffer_.reset();
    return;
  }
  {
    std::lock_guard lock(pool_mutex_);
    ++in_flight_;
  }
  char* held = buffer_.release();
  const bool reusable = capacity_ == PIECE_BYTES;
  group_.run([this, parse, held, reusable] {
    parse();
    std::lock_guard lock(pool_mutex_);
    if (reusable) free_buffers_.emplace_back(held);
    else delete[] held;
    --in_flight_;
    pool_ready_.notify_one();
  });
}

// The segments that hold cells: pieces after the one holding </sheetData> are not cells.
std::span<const std::unique_ptr<Segment>> cell_segments(const std::vector<std::unique_ptr<Segment>>& all) {
  size_t used = 0;
  while (used < all.size() && !all[used]->ended) ++used;
  if (used < all.size()) ++used;
  return std::span(all).first(used);
}

// The rows and columns the cells span, once every row has its number.
struct CellSpan {
  uint32_t min_row = std::numeric_limits<uint32_t>::max(), max_row = 0;
  uint32_t min_col = std::numeric_limits<uint32_t>::max(), max_col = 0;
  bool ordered = true;  // every segment's rows come after the previous segment's
  bool empty() const { return min_row > max_row; }
};

// Numbers the rows that carried no number of their own, counting on from the rows before
// them, and finds the span of the cells.
Result<CellSpan> number_rows(std::span<const std::unique_ptr<Segment>> segments) {
  CellSpan span;
  int64_t last = -1;
  int64_t previous_max = -1;
  for (const auto& each : segments) {
    Segment& seg = *each;
    if (!seg.error.empty()) return fail(seg.error);
    int64_t seg_min = std::numeric_limits<int64_t>::max(), seg_max = -1;
    for (SegRow& row : seg.rows) {
      if (row.relative) {
        const int64_t absolute = last + 1 + row.row;
        if (absolute >= MAX_ROWS) return fail("row number out of range");
        row.row = uint32_t(absolute);
        row.relative = false;
      }
      span.min_row = std::min(span.min_row, row.row);
      span.max_row = std::max(span.max_row, row.row);
      seg_min = std::min<int64_t>(seg_min, row.row);
      seg_max = std::max<int64_t>(seg_max, row.row);
    }
    if (!seg.rows.empty()) {
      span.min_col = std::min(span.min_col, seg.min_col);
      span.max_col = std::max(span.max_col, seg.max_col);
      if (seg_min <= previous_max) span.ordered = false;
      previous_max = std::max(previous_max, seg_max);
    }
    if (seg.have_absolute) last = seg.last_absolute;
    else last += seg.relative_rows;
  }
  return span;
}

// Sizes the sheet's range to the span, refused when it is too large or too sparse.
Result<void> lay_out_range(RawSheet& sheet, const CellSpan& span, std::span<const std::unique_ptr<Segment>> segments,
                           const SheetParseContext& context) {
  sheet.first_row = span.min_row;
  sheet.first_col = span.min_col;
  sheet.rows = span.max_row - span.min_row + 1;
  sheet.cols = span.max_col - span.min_col + 1;
  if (uint64_t(sheet.rows) * sheet.cols > context.max_range_cells) {
    return fail("the used range is too large (" + std::to_string(sheet.rows) + " rows by " +
                std::to_string(sheet.cols) + " columns)");
  }
  // Cells written twice count twice here: the bound only needs to see a sparse range.
  uint64_t values = 0;
  for (const auto& seg : segments) values += seg->cells.size();
  if (auto fits = check_used_range(sheet.rows, sheet.cols, values); !fits) return std::unexpected(fits.error());
  sheet.cells.resize(size_t(sheet.rows) * sheet.cols);
  return {};
}

// Puts segments' cells into the laid-out range, resolving shared strings. Each segment's
// cells go as soon as they are placed, so the parsed cells and the range are not wholly
// held together. Segments may be placed at once on several threads.
class CellPlacer {
 public:
  CellPlacer(RawSheet& sheet, const SheetParseContext& context) : sheet_(sheet), shared_(context.shared_strings) {
    flags_ = context.shared_flags;
    if (flags_ && shared_ && flags_->size() != shared_->size()) flags_ = nullptr;
  }

  void place(Segment& seg) {
    const std::vector<std::string_view>* shared = shared_;
    const std::vector<uint8_t>* flags = flags_;
    const uint32_t first_row = sheet_.first_row, first_col = sheet_.first_col, cols = sheet_.cols;
    for (const SegRow& row : seg.rows) {
      RawCell* line = &sheet_.cells[size_t(row.row - first_row) * cols];
      for (uint32_t k = row.begin; k < row.end; ++k) {
        const SegCell& from = seg.cells[k];
        RawCell& to = line[from.col - first_col];
        to = RawCell();
        if (from.kind == SHARED_INDEX) {
          if (!shared || from.index >= shared->size()) {
            bad_index_ = true;
            continue;
          }
          to.kind = RawKind::Text;
          to.set_text((*shared)[from.index], flags ? (*flags)[from.index] : 0);
          continue;
        }
        // A text's pointer and size, or the value, come over as they are.
        to.kind = RawKind(from.kind);
        to.flags = from.flags;
        to.size = from.size;
        to.integer = from.integer;
      }
    }
    decltype(seg.cells)().swap(seg.cells);
    std::vector<SegRow>().swap(seg.rows);
  }

  // A shared-string cell pointed past the shared strings.
  bool bad_index() const { return bad_index_; }

 private:
  RawSheet& sheet_;
  const std::vector<std::string_view>* shared_;
  const std::vector<uint8_t>* flags_;
  std::atomic<bool> bad_index_{false};
};

}  // namespace

Result<ScannedSheet> scan_worksheet(const PartReader& read, const SheetParseContext& context) {
  ScannedSheet result;
  result.cells = std::make_shared<ScannedCells>();
  WorksheetScan scan(read, context, *result.cells);
  auto scanned = scan.run();
  scan.drain();
  if (!scanned) return std::unexpected(scanned.error());
  if (scan.needs_rewrite()) {
    result.needs_rewrite = true;
    return result;
  }
  for (const auto& seg : result.cells->segments) {
    if (seg->needs_rewrite) result.needs_rewrite = true;
    if (seg->needs_rewrite || seg->ended) break;
  }
  return result;
}

Result<RawSheet> place_cells(ScannedSheet& scanned, const SheetParseContext& context) {
  RawSheet sheet;
  if (!scanned.cells) return sheet;
  const auto segments = cell_segments(scanned.cells->segments);
  auto span = number_rows(segments);
  if (!span) return std::unexpected(span.error());
  if (span->empty()) return sheet;  // no cell holds a value
  if (auto laid = lay_out_range(sheet, *span, segments, context); !laid) return std::unexpected(laid.error());
  CellPlacer placer(sheet, context);
  if (span->ordered) {
    tbb::parallel_for(size_t(0), segments.size(), [&](size_t i) { placer.place(*segments[i]); });
  } else {
    for (const auto& seg : segments) placer.place(*seg);
  }
  if (placer.bad_index()) return fail("shared string index out of range");
  for (const auto& seg : segments) sheet.storage.push_back(std::move(seg->arena));
  return sheet;
}

Result<RawSheet> parse_worksheet(std::string_view xml, const SheetParseContext& context) {
  std::string plain;
  for (int pass = 0; pass < 2; ++pass) {
    std::string_view rest = xml;
    PartReader read = [&rest](char* dst, size_t capacity) -> Result<size_t> {
      const size_t n = std::min(capacity, rest.size());
      std::memcpy(dst, rest.data(), n);
      rest.remove_prefix(n);
      return n;
    };
    auto scanned = scan_worksheet(read, context);
    if (!scanned) return std::unexpected(scanned.error());
    if (!scanned->needs_rewrite) return place_cells(*scanned, context);
    if (pass == 1) return fail("unsupported markup among the cells");
    auto rewritten = plain_markup(xml);
    if (!rewritten) return std::unexpected(rewritten.error());
    plain = std::move(*rewritten);
    xml = plain;
  }
  return fail("unsupported markup among the cells");
}

}  // namespace varnetta::engine::workbook

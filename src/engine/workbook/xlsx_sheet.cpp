#include "engine/workbook/xlsx_sheet.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "engine/workbook/xlsx_xml.h"

namespace varnetta::engine::workbook {

namespace {

constexpr uint32_t MAX_ROWS = 1048576;
constexpr uint32_t MAX_COLS = 16384;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Texts of the error codes, kept static so error cells need no storage of their own.
std::string_view intern_error(std::string_view code, TextArena& arena) {
  // A value still being fetched is stored as #GETTING_DATA; both readers report it as #DATA!.
  if (code == "#GETTING_DATA") return "#DATA!";
  static constexpr std::string_view known[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!",
                                               "#REF!",   "#VALUE!", "#DATA!", "#SPILL!", "#CALC!"};
  for (std::string_view k : known) {
    if (k == code) return k;
  }
  return arena.store(code);
}

// A parsed cell before the used range is known: 16 bytes. Shared-string cells keep their
// index until the shared strings (read meanwhile) are at hand.
constexpr uint8_t SHARED_INDEX = 0xFF;
struct SegCell {
  uint16_t col;
  uint8_t kind;  // a RawKind, or SHARED_INDEX
  uint8_t flags;  // text_flags of a text
  uint32_t size;  // text length
  union {
    bool boolean;
    int64_t integer;
    double number;
    const char* text;
    uint64_t index;
  };
};
static_assert(sizeof(SegCell) == 16);

struct SegRow {
  uint32_t row;  // absolute 0-based, or the count of rows since the segment began when `relative`
  uint32_t begin, end;  // cells of this row in Segment::cells
  bool relative;
};

struct Segment {
  std::vector<SegRow> rows;
  std::vector<SegCell, PageAllocator<SegCell>> cells;
  std::shared_ptr<TextArena> arena = std::make_shared<TextArena>();
  bool have_absolute = false;  // a row with a number has been seen
  uint32_t last_absolute = 0;
  uint32_t relative_rows = 0;  // rows seen before the first numbered one
  uint32_t min_col = UINT32_MAX, max_col = 0;
  bool ended = false;          // </sheetData> was in this segment
  bool needs_rewrite = false;  // comments, CDATA or processing instructions among the cells
  std::string error;
};

// "AB12" gives column 27 (0-based); false when there are no column letters.
bool parse_column(std::string_view ref, uint32_t& col) {
  uint32_t c = 0;
  size_t i = 0;
  for (; i < ref.size() && i < 4; ++i) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + uint32_t(ch - 'A' + 1);
  }
  if (i == 0) return false;
  col = c - 1;
  return true;
}

bool parse_u32(std::string_view s, uint32_t& v) {
  s = trim_ascii(s);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

class SegmentParser {
 public:
  SegmentParser(const SheetParseContext& ctx, Segment& seg) : ctx_(ctx), seg_(seg) {}

  void run(const char* p, const char* end) {
    while (p < end) {
      p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
      if (!p) return;
      if (p + 1 < end && (p[1] == '!' || p[1] == '?')) {
        seg_.needs_rewrite = true;
        return;
      }
      XmlTag tag;
      if (!read_tag(p, end, tag)) return fail("unterminated tag");
      p = tag.after;
      if (tag.closing) {
        if (tag.name == "sheetData") {
          seg_.ended = true;
          return;
        }
        continue;
      }
      if (tag.name == "row") {
        start_row(tag);
      } else if (tag.name == "c") {
        if (!in_row_) return fail("cell outside a row");
        p = cell(tag, p, end);
        if (!p || seg_.needs_rewrite) return;
      }
    }
  }

 private:
  void fail(std::string what) {
    if (seg_.error.empty()) seg_.error = std::move(what);
  }

  void start_row(const XmlTag& tag) {
    close_row();
    in_row_ = true;
    next_col_ = 0;
    uint32_t number = 0;
    const auto r = find_attr(tag.attrs, "r");
    if (r && parse_u32(*r, number) && number >= 1) {
      if (number > MAX_ROWS) return fail("row number out of range");
      seg_.have_absolute = true;
      seg_.last_absolute = number - 1;
      row_ = number - 1;
      relative_ = false;
    } else if (seg_.have_absolute) {
      if (seg_.last_absolute + 1 >= MAX_ROWS) return fail("row number out of range");
      row_ = ++seg_.last_absolute;
      relative_ = false;
    } else {
      row_ = seg_.relative_rows++;
      relative_ = true;
    }
    row_begin_ = uint32_t(seg_.cells.size());
  }

  void close_row() {
    if (in_row_ && seg_.cells.size() > row_begin_) {
      seg_.rows.push_back(SegRow{row_, row_begin_, uint32_t(seg_.cells.size()), relative_});
    }
    in_row_ = false;
  }

 public:
  void finish() { close_row(); }

 private:
  // Parses one <c> element whose start tag ends at p; returns where parsing goes on.
  const char* cell(const XmlTag& tag, const char* p, const char* end) {
    std::string_view ref, type, style;
    for_each_attr(tag.attrs, [&](std::string_view n, std::string_view v) {
      if (n == "r") ref = v;
      else if (n == "t") type = v;
      else if (n == "s") style = v;
    });
    uint32_t col = next_col_;
    if (!ref.empty()) parse_column(ref, col);
    if (col >= MAX_COLS) {
      fail("column out of range");
      return nullptr;
    }
    next_col_ = col + 1;
    if (tag.self_closing) return p;

    std::string_view value;
    bool have_value = false;
    pieces_.clear();
    bool in_is = false;
    while (true) {
      p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
      if (!p) {
        fail("unterminated cell");
        return nullptr;
      }
      if (p + 1 < end && (p[1] == '!' || p[1] == '?')) {
        seg_.needs_rewrite = true;
        return p;
      }
      XmlTag t;
      if (!read_tag(p, end, t)) {
        fail("unterminated tag");
        return nullptr;
      }
      p = t.after;
      if (t.closing) {
        if (t.name == "c") break;
        if (t.name == "is") in_is = false;
        continue;
      }
      if (t.name == "v") {
        have_value = true;
        if (t.self_closing) {
          value = {};
          continue;
        }
        const char* lt = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
        if (!lt) {
          fail("unterminated value");
          return nullptr;
        }
        value = std::string_view(p, size_t(lt - p));
        p = lt;
      } else if (t.name == "is") {
        in_is = !t.self_closing;
        have_value = true;
      } else if (in_is && t.name == "t" && !t.self_closing) {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
        if (!lt) {
          fail("unterminated text");
          return nullptr;
        }
        pieces_.emplace_back(p, size_t(lt - p));
        p = lt;
      } else if (t.name == "rPh" && !t.self_closing) {
        // Phonetic guides are reading aids, not part of the text.
        p = skip_to_end(p, end, "rPh");
        if (!p) return nullptr;
      }
    }
    store(col, type, style, value, have_value, in_is || !pieces_.empty() || type == "inlineStr");
    return p;
  }

  const char* skip_to_end(const char* p, const char* end, std::string_view name) {
    while (true) {
      p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
      XmlTag t;
      if (!p || !read_tag(p, end, t)) {
        fail("unterminated element");
        return nullptr;
      }
      p = t.after;
      if (t.closing && t.name == name) return p;
    }
  }

  std::string_view text_of(std::string_view raw) {
    if (raw.find_first_of("&_") == std::string_view::npos) return seg_.arena->store(raw);
    char* dst = seg_.arena->alloc(raw.size());
    const size_t n = unescape_into(dst, raw, true);
    seg_.arena->shrink_last(raw.size() - n);
    return std::string_view(dst, n);
  }

  std::string_view joined_pieces() {
    if (pieces_.size() == 1) return text_of(pieces_[0]);
    size_t total = 0;
    for (auto piece : pieces_) total += piece.size();
    char* dst = seg_.arena->alloc(total);
    size_t n = 0;
    for (auto piece : pieces_) n += unescape_into(dst + n, piece, true);
    seg_.arena->shrink_last(total - n);
    return std::string_view(dst, n);
  }

  void push(uint32_t col, const RawCell& c) {
    SegCell cell;
    cell.col = uint16_t(col);
    seg_.min_col = std::min(seg_.min_col, col);
    seg_.max_col = std::max(seg_.max_col, col);
    cell.kind = uint8_t(c.kind);
    cell.flags = 0;
    cell.size = c.size;
    switch (c.kind) {
      case RawKind::Text:
      case RawKind::DateIso:
      case RawKind::DurationIso:
      case RawKind::Error:
        if (c.size > read_limits::MAX_CELL_TEXT) {
          return fail("a cell's text is longer than " + std::to_string(read_limits::MAX_CELL_TEXT) + " bytes");
        }
        cell.text = c.data;
        cell.flags = text_flags_of(c.text());
        break;
      default:
        cell.integer = c.integer;
    }
    seg_.cells.push_back(cell);
  }

  void store(uint32_t col, std::string_view type, std::string_view style, std::string_view value, bool have_value,
             bool inline_string) {
    RawCell c;
    if (type == "inlineStr" || (inline_string && type.empty())) {
      if (!have_value) return;
      c.kind = RawKind::Text;
      c.set_text(pieces_.empty() ? text_of(value) : joined_pieces());
      return push(col, c);
    }
    if (!have_value) return;  // a formula without a stored result, or a formatted blank
    if (type.empty() || type == "n") {
      const std::string_view v = trim_ascii(value);
      if (v.empty()) return;
      NumberFormatKind kind = NumberFormatKind::Number;
      uint32_t xf = 0;
      if (!style.empty() && parse_u32(style, xf) && ctx_.cell_formats && xf < ctx_.cell_formats->size()) {
        kind = (*ctx_.cell_formats)[xf];
      }
      if (kind == NumberFormatKind::Number) {
        int64_t i = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
        if (ec == std::errc() && ptr == v.data() + v.size()) {
          c.kind = RawKind::Integer;
          c.integer = i;
          return push(col, c);
        }
      }
      double d = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      if (ec != std::errc() || ptr != v.data() + v.size()) {
        // Not a number after all; keep what the file holds rather than lose it.
        c.kind = RawKind::Text;
        c.set_text(text_of(value));
        return push(col, c);
      }
      if (kind == NumberFormatKind::Date) {
        c.kind = RawKind::Date;
        c.number = ctx_.date1904 ? d + 1462 : d;
      } else if (kind == NumberFormatKind::Duration) {
        c.kind = RawKind::Duration;
        c.number = d;
      } else {
        c.kind = RawKind::Float;
        c.number = d;
      }
      return push(col, c);
    }
    if (type == "s") {
      uint32_t index = 0;
      if (!parse_u32(value, index)) return fail("shared string index out of range");
      SegCell cell;
      cell.col = uint16_t(col);
      seg_.min_col = std::min(seg_.min_col, col);
      seg_.max_col = std::max(seg_.max_col, col);
      cell.kind = SHARED_INDEX;
      cell.flags = 0;
      cell.size = 0;
      cell.index = index;
      seg_.cells.push_back(cell);
      return;
    }
    if (type == "str") {
      c.kind = RawKind::Text;
      c.set_text(text_of(value));
      return push(col, c);
    }
    if (type == "b") {
      const std::string_view v = trim_ascii(value);
      c.kind = RawKind::Boolean;
      c.boolean = !(v == "0" || v == "false" || v.empty());
      return push(col, c);
    }
    if (type == "e") {
      c.kind = RawKind::Error;
      c.set_text(intern_error(trim_ascii(unescaped(value)), *seg_.arena));
      return push(col, c);
    }
    if (type == "d") {
      c.kind = RawKind::DateIso;
      c.set_text(text_of(value));
      return push(col, c);
    }
    c.kind = RawKind::Text;  // a type we do not know: keep the stored text
    c.set_text(text_of(value));
    push(col, c);
  }

  const SheetParseContext& ctx_;
  Segment& seg_;
  bool in_row_ = false;
  bool relative_ = false;
  uint32_t row_ = 0;
  uint32_t row_begin_ = 0;
  uint32_t next_col_ = 0;
  std::vector<std::string_view> pieces_;
};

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
      case XmlToken::Text:
        out += t.text;
        break;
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

Result<ScannedSheet> scan_worksheet(const PartReader& read, const SheetParseContext& context) {
  ScannedSheet result;
  result.cells = std::make_shared<ScannedCells>();
  auto& segments = result.cells->segments;

  const bool parallel = tbb::this_task_arena::max_concurrency() > 1;
  const size_t max_in_flight = size_t(std::max(2, tbb::this_task_arena::max_concurrency() * 2));
  std::mutex pool_mutex;
  std::condition_variable pool_ready;
  std::vector<std::unique_ptr<char[]>> free_buffers;
  size_t in_flight = 0;
  tbb::task_group group;
  auto drain = [&] { group.wait(); };

  std::string carry;      // the bytes after the last cut, carried into the next piece
  bool in_cells = false;  // <sheetData> has been seen
  bool at_end = false;
  size_t capacity = PIECE_BYTES;
  std::unique_ptr<char[]> buffer;
  // Set once a piece needs the careful path or is damaged: what follows would be read
  // for nothing.
  std::atomic<bool> settled{false};
  while (!at_end && !settled.load(std::memory_order_relaxed)) {
    {
      std::unique_lock lock(pool_mutex);
      pool_ready.wait(lock, [&] { return in_flight < max_in_flight; });
      if (!buffer) {
        if (!free_buffers.empty() && capacity == PIECE_BYTES) {
          buffer = std::move(free_buffers.back());
          free_buffers.pop_back();
        } else {
          buffer.reset(new char[capacity + 16]);
        }
      }
    }
    std::memcpy(buffer.get(), carry.data(), carry.size());
    auto filled = fill_piece(read, buffer.get(), carry.size(), capacity, at_end);
    if (!filled) {
      drain();
      return std::unexpected(filled.error());
    }
    const size_t size = *filled;
    const char* begin = buffer.get();
    const char* end = begin + size;
    const char* cells = begin;
    if (!in_cells) {
      bool empty = false;
      cells = cells_start(begin, end, empty);
      if (!cells) {
        if (at_end) break;  // no cells at all (a chart sheet)
        if (capacity >= MAX_ROW_BYTES) {
          drain();
          return fail("no cells within the first " + std::to_string(MAX_ROW_BYTES) + " bytes");
        }
        capacity *= 2;  // a long prolog: read on with a larger piece
        carry.assign(begin, size);
        buffer.reset();
        continue;
      }
      if (prolog_needs_rewrite(std::string_view(begin, size_t(cells - begin)))) {
        drain();
        result.needs_rewrite = true;
        return result;
      }
      in_cells = true;
      if (empty) {
        // Nothing to parse; read on only to check the part's size and checksum.
        while (!at_end) {
          auto got = read(buffer.get(), capacity);
          if (!got) {
            drain();
            return std::unexpected(got.error());
          }
          at_end = *got == 0;
        }
        break;
      }
    }
    const char* cut = at_end ? end : last_start_tag(cells, end, "row");
    if (at_end && cut == cells) break;
    if (!cut || cut == cells) {
      // One row longer than a piece: read on with a larger piece, up to the bound.
      if (capacity >= MAX_ROW_BYTES) {
        drain();
        return fail("a row longer than " + std::to_string(MAX_ROW_BYTES) + " bytes");
      }
      capacity *= 2;
      carry.assign(cells, size_t(end - cells));
      in_cells = true;
      buffer.reset();
      continue;
    }
    carry.assign(cut, size_t(end - cut));
    segments.push_back(std::make_unique<Segment>());
    Segment* seg = segments.back().get();
    seg->cells.reserve(size_t(cut - cells) / 24);  // about the densest a cell is written
    auto parse = [&context, &settled, seg, cells, cut] {
      SegmentParser parser(context, *seg);
      parser.run(cells, cut);
      parser.finish();
      if (seg->needs_rewrite || !seg->error.empty()) settled = true;
    };
    if (parallel) {
      {
        std::lock_guard lock(pool_mutex);
        ++in_flight;
      }
      char* held = buffer.release();
      const bool reusable = capacity == PIECE_BYTES;
      group.run([&, parse, held, reusable] {
        parse();
        std::lock_guard lock(pool_mutex);
        if (reusable) free_buffers.emplace_back(held);
        else delete[] held;
        --in_flight;
        pool_ready.notify_one();
      });
    } else {
      parse();
      if (capacity != PIECE_BYTES) buffer.reset();
    }
    capacity = PIECE_BYTES;
    in_cells = true;
  }
  drain();
  for (const auto& seg : segments) {
    if (seg->needs_rewrite) result.needs_rewrite = true;
    if (seg->needs_rewrite || seg->ended) break;
  }
  return result;
}

Result<RawSheet> place_cells(ScannedSheet& scanned, const SheetParseContext& context) {
  RawSheet sheet;
  if (!scanned.cells) return sheet;
  auto& all = scanned.cells->segments;
  // Pieces after the one holding </sheetData> are not cells.
  size_t used = 0;
  while (used < all.size() && !all[used]->ended) ++used;
  if (used < all.size()) ++used;

  // Number the rows that carried no number of their own, and find the used range.
  int64_t last = -1;
  uint32_t min_row = std::numeric_limits<uint32_t>::max(), max_row = 0;
  uint32_t min_col = std::numeric_limits<uint32_t>::max(), max_col = 0;
  bool ordered = true;  // every segment's rows come after the previous segment's
  int64_t previous_max = -1;
  for (size_t s = 0; s < used; ++s) {
    Segment& seg = *all[s];
    if (!seg.error.empty()) return fail(seg.error);
    int64_t seg_min = std::numeric_limits<int64_t>::max(), seg_max = -1;
    for (SegRow& row : seg.rows) {
      if (row.relative) {
        const int64_t absolute = last + 1 + row.row;
        if (absolute >= MAX_ROWS) return fail("row number out of range");
        row.row = uint32_t(absolute);
        row.relative = false;
      }
      min_row = std::min(min_row, row.row);
      max_row = std::max(max_row, row.row);
      seg_min = std::min<int64_t>(seg_min, row.row);
      seg_max = std::max<int64_t>(seg_max, row.row);
    }
    if (!seg.rows.empty()) {
      min_col = std::min(min_col, seg.min_col);
      max_col = std::max(max_col, seg.max_col);
    }
    if (!seg.rows.empty()) {
      if (seg_min <= previous_max) ordered = false;
      previous_max = std::max(previous_max, seg_max);
    }
    if (seg.have_absolute) last = seg.last_absolute;
    else last += seg.relative_rows;
  }
  if (min_row > max_row) return sheet;  // no cell holds a value

  sheet.first_row = min_row;
  sheet.first_col = min_col;
  sheet.rows = max_row - min_row + 1;
  sheet.cols = max_col - min_col + 1;
  if (uint64_t(sheet.rows) * sheet.cols > context.max_range_cells) {
    return fail("the used range is too large (" + std::to_string(sheet.rows) + " rows by " +
                std::to_string(sheet.cols) + " columns)");
  }
  // Cells written twice count twice here: the bound only needs to see a sparse range.
  uint64_t values = 0;
  for (size_t s = 0; s < used; ++s) values += all[s]->cells.size();
  if (auto fits = check_used_range(sheet.rows, sheet.cols, values); !fits) return std::unexpected(fits.error());
  sheet.cells.resize(size_t(sheet.rows) * sheet.cols);
  const std::vector<std::string_view>* shared = context.shared_strings;
  const std::vector<uint8_t>* flags = context.shared_flags;
  if (flags && shared && flags->size() != shared->size()) flags = nullptr;
  std::atomic<bool> bad_index{false};
  // Each segment's cells go as soon as they are placed, so the parsed cells and the
  // range are not wholly held together.
  auto place = [&](Segment& seg) {
    for (const SegRow& row : seg.rows) {
      RawCell* line = &sheet.cells[size_t(row.row - min_row) * sheet.cols];
      for (uint32_t k = row.begin; k < row.end; ++k) {
        const SegCell& from = seg.cells[k];
        RawCell& to = line[from.col - min_col];
        to = RawCell();
        if (from.kind == SHARED_INDEX) {
          if (!shared || from.index >= shared->size()) {
            bad_index = true;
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
  };
  if (ordered) {
    tbb::parallel_for(size_t(0), used, [&](size_t i) { place(*all[i]); });
  } else {
    for (size_t i = 0; i < used; ++i) place(*all[i]);
  }
  if (bad_index) return fail("shared string index out of range");
  for (size_t i = 0; i < used; ++i) sheet.storage.push_back(std::move(all[i]->arena));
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

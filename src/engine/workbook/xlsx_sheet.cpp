#include "engine/workbook/xlsx_sheet.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <tbb/parallel_for.h>

#include "engine/workbook/xlsx_xml.h"

namespace varnetta::engine::workbook {

namespace {

constexpr uint32_t MAX_ROWS = 1048576;
constexpr uint32_t MAX_COLS = 16384;
// Rows are cut into pieces of about this many bytes and parsed in parallel.
constexpr size_t SEGMENT_BYTES = size_t(2) << 20;
constexpr size_t MAX_SEGMENTS = 512;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Texts of the error codes, kept static so error cells need no storage of their own.
std::string_view intern_error(std::string_view code, TextArena& arena) {
  static constexpr std::string_view known[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!",
                                               "#REF!",   "#VALUE!", "#DATA!", "#GETTING_DATA", "#SPILL!", "#CALC!"};
  for (std::string_view k : known) {
    if (k == code) return k;
  }
  return arena.store(code);
}

struct SegCell {
  uint32_t col;
  RawCell cell;
};

struct SegRow {
  uint32_t row;  // absolute 0-based, or the count of rows since the segment began when `relative`
  uint32_t begin, end;  // cells of this row in Segment::cells
  bool relative;
};

struct Segment {
  std::vector<SegRow> rows;
  std::vector<SegCell> cells;
  std::shared_ptr<TextArena> arena = std::make_shared<TextArena>();
  bool have_absolute = false;  // a row with a number has been seen
  uint32_t last_absolute = 0;
  uint32_t relative_rows = 0;  // rows seen before the first numbered one
  std::string error;
};

// A tag at p ('<' at p[0]): its local name, whether it closes, where it ends.
struct Tag {
  std::string_view name;
  std::string_view attrs;
  bool closing = false;
  bool self_closing = false;
  const char* after = nullptr;  // one past '>'
};

bool read_tag(const char* p, const char* end, Tag& tag) {
  const char* q = p + 1;
  tag.closing = q < end && *q == '/';
  if (tag.closing) ++q;
  const char* name_start = q;
  while (q < end && !is_space(*q) && *q != '>' && *q != '/') ++q;
  tag.name = local_name(std::string_view(name_start, size_t(q - name_start)));
  const char* attrs_start = q;
  char quote = 0;
  for (; q < end; ++q) {
    const char c = *q;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (q >= end) return false;
  tag.self_closing = !tag.closing && q > attrs_start && q[-1] == '/';
  tag.attrs = std::string_view(attrs_start, size_t(q - attrs_start - (tag.self_closing ? 1 : 0)));
  tag.after = q + 1;
  return true;
}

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
      Tag tag;
      if (!read_tag(p, end, tag)) return fail("unterminated tag");
      p = tag.after;
      if (tag.closing) continue;
      if (tag.name == "row") {
        start_row(tag);
      } else if (tag.name == "c") {
        if (!in_row_) return fail("cell outside a row");
        p = cell(tag, p, end);
        if (!p) return;
      }
    }
  }

 private:
  void fail(const char* what) {
    if (seg_.error.empty()) seg_.error = what;
  }

  void start_row(const Tag& tag) {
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
  const char* cell(const Tag& tag, const char* p, const char* end) {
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
      Tag t;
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
      Tag t;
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

  void push(uint32_t col, const RawCell& c) { seg_.cells.push_back(SegCell{col, c}); }

  void store(uint32_t col, std::string_view type, std::string_view style, std::string_view value, bool have_value,
             bool inline_string) {
    RawCell c;
    if (type == "inlineStr" || (inline_string && type.empty())) {
      if (!have_value) return;
      c.kind = RawKind::Text;
      c.text = pieces_.empty() ? text_of(value) : joined_pieces();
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
        c.text = text_of(value);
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
      if (!parse_u32(value, index) || !ctx_.shared_strings || index >= ctx_.shared_strings->size()) {
        return fail("shared string index out of range");
      }
      c.kind = RawKind::Text;
      c.text = (*ctx_.shared_strings)[index];
      return push(col, c);
    }
    if (type == "str") {
      c.kind = RawKind::Text;
      c.text = text_of(value);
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
      c.text = intern_error(trim_ascii(unescaped(value)), *seg_.arena);
      return push(col, c);
    }
    if (type == "d") {
      c.kind = RawKind::DateIso;
      c.text = text_of(value);
      return push(col, c);
    }
    c.kind = RawKind::Text;  // a type we do not know: keep the stored text
    c.text = text_of(value);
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

// Start of the tag at p if it is a <row> start tag.
bool is_row_start(const char* p, const char* end) {
  const char* q = p + 1;
  const char* name_start = q;
  while (q < end && !is_space(*q) && *q != '>' && *q != '/') ++q;
  return q > name_start && local_name(std::string_view(name_start, size_t(q - name_start))) == "row";
}

const char* next_row_start(const char* p, const char* end) {
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
    if (!p) return end;
    if (is_row_start(p, end)) return p;
    ++p;
  }
  return end;
}

// Rewrites a part holding comments, CDATA sections or processing instructions into plain
// tags and escaped text, so the fast path may cut it anywhere before a '<'.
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

}  // namespace

Result<RawSheet> parse_worksheet(std::string_view xml, const SheetParseContext& context) {
  std::string plain;
  size_t body = 0;  // past the XML declaration, which every part starts with
  if (xml.substr(0, 64).find("<?xml") != std::string_view::npos) {
    const size_t close = xml.find("?>");
    if (close != std::string_view::npos) body = close + 2;
  }
  const std::string_view rest = xml.substr(body);
  if (memmem(rest.data(), rest.size(), "<!", 2) || memmem(rest.data(), rest.size(), "<?", 2)) {
    auto rewritten = plain_markup(xml);
    if (!rewritten) return std::unexpected(rewritten.error());
    plain = std::move(*rewritten);
    xml = plain;
  }
  RawSheet sheet;
  // The cells live between <sheetData> and </sheetData>; sheets without one (chart
  // sheets) have no cells.
  const char* begin = xml.data();
  const char* end = xml.data() + xml.size();
  const char* data_begin = nullptr;
  for (const char* p = begin; p < end;) {
    p = static_cast<const char*>(memmem(p, size_t(end - p), "sheetData", 9));
    if (!p) break;
    const char* lt = p - 1;
    while (lt > begin && *lt != '<' && *lt != ':' && !is_space(*lt) && *lt != '/') --lt;
    if (*lt == ':') {
      while (lt > begin && *lt != '<') --lt;
    }
    if (lt >= begin && *lt == '<') {
      Tag tag;
      if (!read_tag(lt, end, tag)) return fail("unterminated tag");
      if (tag.self_closing) return sheet;
      data_begin = tag.after;
      break;
    }
    p += 9;
  }
  if (!data_begin) return sheet;
  const char* data_end = end;
  {
    const std::string_view rest(data_begin, size_t(end - data_begin));
    for (size_t at = rest.rfind("sheetData>"); at != std::string_view::npos && at > 0;
         at = rest.rfind("sheetData>", at - 1)) {
      const size_t lt = rest.rfind('<', at);
      if (lt != std::string_view::npos && lt + 1 < at && rest[lt + 1] == '/') {
        data_end = data_begin + lt;
        break;
      }
    }
  }

  // Cut the cell data before <row> tags and parse the pieces in parallel.
  const size_t data_size = size_t(data_end - data_begin);
  const size_t wanted = std::clamp<size_t>(data_size / SEGMENT_BYTES, 1, MAX_SEGMENTS);
  std::vector<const char*> cuts{data_begin};
  for (size_t i = 1; i < wanted; ++i) {
    const char* at = next_row_start(std::max(cuts.back(), data_begin + data_size * i / wanted), data_end);
    if (at > cuts.back() && at < data_end) cuts.push_back(at);
  }
  cuts.push_back(data_end);
  std::vector<Segment> segments(cuts.size() - 1);
  tbb::parallel_for(size_t(0), segments.size(), [&](size_t i) {
    SegmentParser parser(context, segments[i]);
    parser.run(cuts[i], cuts[i + 1]);
    parser.finish();
  });

  // Number the rows that carried no number of their own, and find the used range.
  int64_t last = -1;
  uint32_t min_row = std::numeric_limits<uint32_t>::max(), max_row = 0;
  uint32_t min_col = std::numeric_limits<uint32_t>::max(), max_col = 0;
  bool ordered = true;  // every segment's rows come after the previous segment's
  int64_t previous_max = -1;
  for (Segment& seg : segments) {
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
      for (uint32_t k = row.begin; k < row.end; ++k) {
        min_col = std::min(min_col, seg.cells[k].col);
        max_col = std::max(max_col, seg.cells[k].col);
      }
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
  sheet.cells.resize(size_t(sheet.rows) * sheet.cols);
  auto place = [&](const Segment& seg) {
    for (const SegRow& row : seg.rows) {
      RawCell* line = &sheet.cells[size_t(row.row - min_row) * sheet.cols];
      for (uint32_t k = row.begin; k < row.end; ++k) line[seg.cells[k].col - min_col] = seg.cells[k].cell;
    }
  };
  if (ordered) {
    tbb::parallel_for(size_t(0), segments.size(), [&](size_t i) { place(segments[i]); });
  } else {
    for (const Segment& seg : segments) place(seg);
  }
  for (Segment& seg : segments) sheet.storage.push_back(std::move(seg.arena));
  return sheet;
}

}  // namespace varnetta::engine::workbook

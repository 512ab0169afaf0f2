/*
 * Parses one piece of a worksheet's cell XML into compact row and cell records, without a general
 * XML parser: it jumps from '<' to '<' with memchr and reads one tag at a time. parse_segment
 * builds a SegmentParser, runs it over the bytes, then finishes it so the last open row is
 * recorded. For each cell the parser works out the column, gathers the children (a <v> value or
 * inline <t> pieces) and turns them into a typed SegCell whose text lives in the segment's arena.
 * Comments, CDATA and processing instructions stop the parse and set needs_rewrite. Damage leaves
 * its first message in seg.error.
 */
#include "engine/workbook/xlsx_segment.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace varnetta::engine::workbook {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Texts of the error codes, kept static so error cells need no storage of their own.
std::string_view intern_error(std::string_view code, TextArena& arena) {
  // A value still being fetched is stored as #GETTING_DATA; both readers report it as #DATA!.
  if (code == "#GETTING_DATA") return "#DATA!";
  // Known codes return views of static literals; any other code is copied into the arena, so the
  // view lives as long as the segment.
  static constexpr std::string_view known[] = {"#DIV/0!", "#N/A",    "#NAME?", "#NULL!",  "#NUM!",
                                               "#REF!",   "#VALUE!", "#DATA!", "#SPILL!", "#CALC!"};
  for (std::string_view k : known) {
    if (k == code) return k;
  }
  return arena.store(code);
}

// "AB12" gives column 27 (0-based); false when there are no column letters.
bool parse_column(std::string_view ref, uint32_t& col) {
  uint32_t c = 0;
  size_t i = 0;
  // At most four letters are read, folded to upper case, each a base-26 digit counted from 1: "AB"
  // gives 1*26+2 = 28, so col becomes 27. Values past the grid are rejected by the caller.
  for (; i < ref.size() && i < 4; ++i) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + uint32_t(ch - 'A' + 1);
  }
  // Without letters col is left untouched, so the caller keeps its running column.
  if (i == 0) return false;
  col = c - 1;
  return true;
}

bool parse_u32(std::string_view s, uint32_t& v) {
  s = trim_ascii(s);
  // Requiring ptr at the end makes "12x" fail rather than give 12; a sign or an overflow also
  // fails.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

class SegmentParser {
 public:
  SegmentParser(const SheetParseContext& ctx, Segment& seg) : ctx_(ctx), seg_(seg) {}

  // Text between tags is skipped here; values are read inside cell(). Bytes with no further '<'
  // simply end the run.
  void run(const char* p, const char* end) {
    while (p < end) {
      p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
      if (!p) return;
      // "<!" or "<?" opens a comment, CDATA or processing instruction, which this path cannot
      // read; the segment is abandoned so the part can be rewritten into plain markup and scanned
      // again.
      if (p + 1 < end && (p[1] == '!' || p[1] == '?')) {
        seg_.needs_rewrite = true;
        return;
      }
      XmlTag tag;
      if (!read_tag(p, end, tag)) return fail("unterminated tag");
      p = tag.after;
      if (tag.closing) {
        // Other closing tags, </row> among them, are ignored: a row closes only when the next one
        // starts or finish() runs.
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
        // nullptr means damage, already recorded by fail.
        p = cell(tag, p, end);
        if (!p || seg_.needs_rewrite) return;
      }
    }
  }

 private:
  void fail(std::string what) {
    // Only the first error is kept.
    if (seg_.error.empty()) seg_.error = std::move(what);
  }

  void start_row(const XmlTag& tag) {
    // Closing the previous row here means a missing </row> does no harm.
    close_row();
    in_row_ = true;
    next_col_ = 0;
    uint32_t number = 0;
    const auto r = find_attr(tag.attrs, "r");
    // An explicit 1-based r becomes 0-based and the base for later unnumbered rows: r="5" then an
    // unnumbered row give rows 4 and 5. Before any numbered row, rows are counted from the
    // segment's start, and number_rows makes them absolute later.
    if (r && parse_u32(*r, number) && number >= 1) {
      if (number > MAX_ROWS) return fail("row number out of range");
      seg_.have_absolute = true;
      seg_.last_absolute = number - 1;
      row_ = number - 1;
      relative_ = false;
    } else if (seg_.have_absolute) {
      // Checked before the increment so the row cannot pass the grid.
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
    // Rows with no stored cell are not recorded, so they never widen the span.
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
    // A cell without r follows the previous cell of its row; with r, only the reference's letters
    // count and its row digits are ignored.
    uint32_t col = next_col_;
    if (!ref.empty()) parse_column(ref, col);
    if (col >= MAX_COLS) {
      fail("column out of range");
      return nullptr;
    }
    next_col_ = col + 1;
    // A self-closing <c/> holds no value but still advances the column.
    if (tag.self_closing) return p;

    CellContent content;
    p = cell_content(p, end, content);
    if (!p || seg_.needs_rewrite) return p;
    // Collected <t> pieces, an unclosed <is> or the inlineStr type mark the cell as inline text;
    // store uses that mark only when the cell has no type of its own.
    store(col, type, style, content.value, content.have_value,
          content.in_is || !pieces_.empty() || type == "inlineStr");
    return p;
  }

  // What a cell's children hold: its <v> value, or an inline text (in pieces_).
  struct CellContent {
    // Raw bytes in the input, still escaped.
    std::string_view value;
    // Set by <v> or <is>, even empty ones; store drops cells where it stays false.
    bool have_value = false;
    // True only between <is> and </is>; only then are <t> texts collected.
    bool in_is = false;
  };

  // Reads the children of a <c> element up to its end tag; returns where parsing goes on,
  // nullptr on damage. Markup that needs the careful path stops it short.
  const char* cell_content(const char* p, const char* end, CellContent& content) {
    // pieces_ holds one cell's texts and is reused for every cell.
    pieces_.clear();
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
        if (t.name == "c") return p;
        if (t.name == "is") content.in_is = false;
        continue;
      }
      if (t.name == "v") {
        content.have_value = true;
        if (t.self_closing) {
          content.value = {};
          continue;
        }
        // The value runs to the next '<' and is unescaped only when stored.
        const char* lt = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
        if (!lt) {
          fail("unterminated value");
          return nullptr;
        }
        content.value = std::string_view(p, size_t(lt - p));
        p = lt;
      } else if (t.name == "is") {
        // A self-closing <is/> gives an empty inline text.
        content.in_is = !t.self_closing;
        content.have_value = true;
      } else if (content.in_is && t.name == "t" && !t.self_closing) {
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
  }

  // Ends at the first closing tag with this name, however deeply it is nested.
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
    // Text without '&' or '_' is copied as is; otherwise it is unescaped into an arena block sized
    // for the raw text, and the unused tail is handed back.
    if (raw.find_first_of("&_") == std::string_view::npos) return seg_.arena->store(raw);
    char* dst = seg_.arena->alloc(raw.size());
    const size_t n = unescape_into(dst, raw, true);
    seg_.arena->shrink_last(raw.size() - n);
    return std::string_view(dst, n);
  }

  std::string_view joined_pieces() {
    // A single piece goes through text_of, which skips unescaping when it can.
    if (pieces_.size() == 1) return text_of(pieces_[0]);
    size_t total = 0;
    for (auto piece : pieces_) total += piece.size();
    // One block for all pieces, sized by their raw lengths and trimmed to what unescape_into
    // wrote.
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
        // An over-long text records an error and the cell is dropped.
        if (c.size > read_limits::MAX_CELL_TEXT) {
          return fail("a cell's text is longer than " + std::to_string(read_limits::MAX_CELL_TEXT) + " bytes");
        }
        cell.text = c.data;
        cell.flags = text_flags_of(c.text());
        break;
      // Booleans, integers and doubles are copied through the 8-byte integer member, bit for bit.
      default: cell.integer = c.integer;
    }
    seg_.cells.push_back(cell);
  }

  // A number, typed by its cell's number format; a value that is no number stays text.
  void store_number(uint32_t col, std::string_view style, std::string_view value) {
    RawCell c;
    const std::string_view v = trim_ascii(value);
    if (v.empty()) return;
    NumberFormatKind kind = NumberFormatKind::Number;
    uint32_t xf = 0;
    // A missing, unparsable or out-of-range style index leaves the plain Number kind.
    if (!style.empty() && parse_u32(style, xf) && ctx_.cell_formats && xf < ctx_.cell_formats->size()) {
      kind = (*ctx_.cell_formats)[xf];
    }
    // Only plain-number cells try an integer first: "42" becomes Integer 42, while "42.5" or "1e3"
    // falls through to a double. Date and duration cells always take the double path.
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
      // With the 1904 date system, 1462 days are added to bring the serial onto the 1900 system; 0
      // becomes 1462.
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

  // A shared string's index, resolved once the shared strings are read.
  void store_shared(uint32_t col, std::string_view value) {
    uint32_t index = 0;
    // Only a non-numeric index fails here; the range is checked when cells are placed.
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
  }

  void store(uint32_t col, std::string_view type, std::string_view style, std::string_view value, bool have_value,
             bool inline_string) {
    RawCell c;
    // A cell with a type other than inlineStr is read by that type even if it held <is>.
    if (type == "inlineStr" || (inline_string && type.empty())) {
      if (!have_value) return;
      c.kind = RawKind::Text;
      c.set_text(pieces_.empty() ? text_of(value) : joined_pieces());
      return push(col, c);
    }
    if (!have_value) return;  // a formula without a stored result, or a formatted blank
    if (type.empty() || type == "n") return store_number(col, style, value);
    if (type == "s") return store_shared(col, value);
    if (type == "str") {
      c.kind = RawKind::Text;
      c.set_text(text_of(value));
      return push(col, c);
    }
    if (type == "b") {
      const std::string_view v = trim_ascii(value);
      c.kind = RawKind::Boolean;
      // Only "0", "false" and empty read as false; "1", "TRUE" or any other text reads as true.
      c.boolean = !(v == "0" || v == "false" || v.empty());
      return push(col, c);
    }
    if (type == "e") {
      c.kind = RawKind::Error;
      // The code is unescaped and trimmed before matching, so a padded "#N/A" still maps to the
      // static text.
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
  // Whether row_ counts from the segment's start rather than from the sheet's top.
  bool relative_ = false;
  uint32_t row_ = 0;
  uint32_t row_begin_ = 0;
  // Column given to a cell without r; reset to 0 at each row.
  uint32_t next_col_ = 0;
  // Views into the input buffer, unescaped only when joined.
  std::vector<std::string_view> pieces_;
};

}  // namespace

// finish records the row still open when the bytes run out, which run never closes itself.
void parse_segment(const SheetParseContext& context, Segment& seg, const char* begin, const char* end) {
  SegmentParser parser(context, seg);
  parser.run(begin, end);
  parser.finish();
}

}  // namespace varnetta::engine::workbook

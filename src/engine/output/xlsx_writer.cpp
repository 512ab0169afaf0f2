/*
 * Writes sheet rows and cells as SpreadsheetML text into each sheet's deflate stream as they
 * arrive. It also keeps the workbook-wide state they share: the shared string table, derived cell
 * styles, and the external workbooks that formulas name. Each sheet expects calls in the order
 * begin_row, cell setters in rising column order, then end_row, with rows rising past the
 * template's own. Breaking that order only sets out_of_order_, which save checks. Texts pass
 * through append_xml_text, and formulas through storage_formula, which replaces external paths
 * with book numbers.
 */
#include "engine/output/xlsx_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/output/xlsx_internals.h"

namespace varnetta::engine::output {

using namespace xlsx_internals;

void append_xml_text(std::string& out, std::string_view s) {
  // Printable ASCII other than & < > _ is copied in runs. `run` marks the start of the pending
  // unescaped run, and flush copies it before each replacement is appended.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '_') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // The lead byte gives the length: 110xxxxx means 2, 1110xxxx means 3, 11110xxx means 4. A
      // stray continuation byte or 0xF8–0xFF gives 0, which counts as invalid.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      // A sequence cut off by the end of the text is invalid.
      bool ok = len != 0 && i + len <= n;
      for (size_t k = 1; ok && k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms (e.g. C0 80, which decodes below 0x80), values above U+10FFFF, and
      // surrogates.
      if (ok && (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      // U+FFFE and U+FFFF are valid UTF-8 but not XML characters, so they get the spreadsheet's
      // _xHHHH_ escape.
      if (ok && cp != 0xFFFE && cp != 0xFFFF) {
        i += len;
        continue;
      }
      flush();
      if (ok) out += cp == 0xFFFE ? "_xFFFE_" : "_xFFFF_";
      else out += "\xEF\xBF\xBD";  // not UTF-8: the replacement character rather than a broken file
      // An invalid sequence consumes only its first byte, so the bytes after it are read again: E2
      // 41 yields the replacement character, then 'A'.
      i += ok ? len : 1;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Tab and newline are legal in XML and kept. A carriage return becomes a character reference
      // so XML line-end handling does not turn it into a newline.
      case '\t':
      case '\n': out += char(c); break;
      case '\r': out += "&#13;"; break;
      // For example, text "_x0041_" is written as "_x005F_x0041_", which reads back as the
      // original text.
      case '_':
        // A literal "_xHHHH_" would be read back as an escaped character.
        if (i + 6 < n && p[i + 1] == 'x' && is_hex(char(p[i + 2])) && is_hex(char(p[i + 3])) &&
            is_hex(char(p[i + 4])) && is_hex(char(p[i + 5])) && p[i + 6] == '_')
          out += "_x005F_";
        else out += '_';
        break;
      // Remaining control bytes below 0x20 are illegal in XML 1.0 and go out as _x00HH_; for
      // example, 0x01 becomes _x0001_.
      default: {
        static const char hex[] = "0123456789ABCDEF";
        out += "_x00";
        out += hex[c >> 4];
        out += hex[c & 15];
        out += '_';
      }
    }
    ++i;
    run = i;
  }
  flush();
}

namespace {
bool needs_preserve(std::string_view t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Only text with whitespace at either end gets xml:space="preserve"; empty text never does.
  return !t.empty() && (ws(t.front()) || ws(t.back()));
}
void append_t(std::string& out, std::string_view text) {
  out += needs_preserve(text) ? "<t xml:space=\"preserve\">" : "<t>";
  append_xml_text(out, text);
  out += "</t>";
}
}  // namespace

// ---------------------------------------------------------------- workbook state

std::string OutputWorkbook::storage_formula(std::string_view f) {
  // A formula without '[' holds no external reference and is returned unchanged.
  if (f.find('[') == std::string_view::npos) return std::string(f);
  std::string out;
  out.reserve(f.size());
  size_t i = 0, n = f.size();
  // Characters outside quotes are copied one by one. At a quote, j scans to the matching closing
  // quote, stepping over doubled quotes.
  while (i < n) {
    char c = f[i];
    if (c != '"' && c != '\'') {
      out += c;
      ++i;
      continue;
    }
    // A string literal or a quoted name, each with its quote character doubled inside.
    size_t j = i + 1;
    while (j < n) {
      if (f[j] == c) {
        if (j + 1 < n && f[j + 1] == c) {
          j += 2;
          continue;
        }
        break;
      }
      ++j;
    }
    // Only a single-quoted name followed by '!' can be an external reference; string literals and
    // other quoted names are copied unchanged below.
    if (c == '\'' && j + 1 < n && f[j + 1] == '!') {
      // inner is the quoted name with its doubled apostrophes undone.
      std::string inner;
      for (size_t k = i + 1; k < j; ++k) {
        inner += f[k];
        if (f[k] == '\'') ++k;
      }
      // Folder and file names may hold brackets themselves, a sheet name never does: the
      // file name ends at the last "]" and starts after the last separator before it.
      auto rb = inner.rfind(']');
      auto lb = std::string::npos;
      if (rb != std::string::npos) {
        auto sep = inner.find_last_of("\\/", rb);
        // Example: 'C:\a[1]\[b[2].xlsx]Sheet1' gives path "C:\a[1]\b[2].xlsx" and sheet "Sheet1".
        // Without a separator, the search for '[' starts at 0.
        lb = inner.find('[', sep == std::string::npos ? 0 : sep);
        // A '[' found only after the ']' means there is no bracketed file name, so the reference
        // is copied as it was.
        if (lb > rb) lb = std::string::npos;
      }
      if (lb != std::string::npos && rb != std::string::npos) {
        // The path is the folder plus the file name without its brackets; books are matched by
        // exact path text, case included.
        std::string path = inner.substr(0, lb) + inner.substr(lb + 1, rb - lb - 1);
        std::string sheet = inner.substr(rb + 1);
        size_t book = 0;
        while (book < externals_.size() && externals_[book].path != path) ++book;
        if (book == externals_.size()) externals_.push_back({path, {}});
        auto& names = externals_[book].sheets;
        if (std::find(names.begin(), names.end(), sheet) == names.end()) names.push_back(sheet);
        // The path is replaced by the book's one-based index, e.g. '[1]Sheet1'. That index is the
        // book's number among the externalReference entries and externalLink parts.
        out += "'[" + std::to_string(book + 1) + "]";
        for (char ch : sheet) {
          out += ch;
          if (ch == '\'') out += '\'';
        }
        out += "'";
        i = j + 1;
        continue;
      }
    }
    // A quote with no closing match copies the rest of the formula.
    out.append(f.substr(i, std::min(j + 1, n) - i));
    i = j + 1;
  }
  return out;
}

OutputWorkbook::OutputWorkbook(std::shared_ptr<const TemplatePackage> package)
    : package_(std::move(package)), strings_(std::make_unique<Strings>()), styles_(std::make_unique<Styles>()) {
  // New shared strings are numbered after the template's, and the style list starts as the
  // template's xfs so template style indices stay valid.
  strings_->next = package_->data().string_count;
  styles_->xfs = package_->data().xfs;
}
// Sheets point back at their workbook (for its strings and styles): a moved workbook
// takes them along and must be what they point at.
OutputWorkbook::OutputWorkbook(OutputWorkbook&& other) noexcept
    : externals_(std::move(other.externals_)),
      package_(std::move(other.package_)),
      sheets_(std::move(other.sheets_)),
      strings_(std::move(other.strings_)),
      styles_(std::move(other.styles_)) {
  // The moved-from workbook is left with null strings and styles.
  for (auto& s : sheets_) s->book_ = this;
}
OutputWorkbook& OutputWorkbook::operator=(OutputWorkbook&& other) noexcept {
  // Self-assignment returns at once, keeping every member as it was.
  if (this == &other) return *this;
  externals_ = std::move(other.externals_);
  package_ = std::move(other.package_);
  sheets_ = std::move(other.sheets_);
  strings_ = std::move(other.strings_);
  styles_ = std::move(other.styles_);
  for (auto& s : sheets_) s->book_ = this;
  return *this;
}
OutputWorkbook::~OutputWorkbook() = default;

std::vector<std::string> OutputWorkbook::sheet_names() const {
  std::vector<std::string> names;
  for (const auto& s : sheets_) names.push_back(s->name());
  return names;
}

uint32_t OutputWorkbook::derived_style(uint32_t base, CellLook look) {
  // The Column look uses the column's template style unchanged.
  if (look == CellLook::Column) return base;
  // The key is the base shifted left two bits with the look in the low bits; for example, base 5
  // and look 2 give 22. This requires look values below 4.
  uint64_t key = (uint64_t(base) << 2) | uint64_t(look);
  if (auto it = styles_->derived.find(key); it != styles_->derived.end()) return it->second;
  // A base outside the list falls back to style 0.
  std::string xf = base < styles_->xfs.size() ? styles_->xfs[base] : styles_->xfs.at(0);
  if (look == CellLook::Number) {
    // The Number look sets number format 2.
    xf = with_attr(with_attr(std::move(xf), "numFmtId", "2"), "applyNumberFormat", "1");  // built-in "0.00"
  } else {
    // Any other look sets the template's red fill.
    xf = with_attr(with_attr(std::move(xf), "fillId", std::to_string(package_->data().red_fill)), "applyFill", "1");
  }
  // The same look of two columns may well end in the same format.
  for (uint32_t i = 0; i < styles_->xfs.size(); ++i)
    if (styles_->xfs[i] == xf) return styles_->derived[key] = i;
  // Only a format not already in the list is appended; either way, its index is remembered under
  // the key.
  styles_->xfs.push_back(std::move(xf));
  return styles_->derived[key] = uint32_t(styles_->xfs.size() - 1);
}

std::optional<uint32_t> OutputWorkbook::shared_string(std::string_view text) {
  Strings& s = *strings_;
  // A text seen before returns its index, even after the table has stopped growing.
  if (auto it = s.index.find(text); it != s.index.end()) return it->second;
  // bytes counts each kept text plus an estimated 48 bytes of index overhead. Past the limit,
  // nullopt makes the caller write the text inline.
  if (s.bytes >= kStringIndexBytes) return std::nullopt;
  // The map's keys point into the arena blocks, whose contents never move, so they stay valid
  // after the caller's text is gone.
  s.index.emplace(s.keep(text), s.next);
  // Each <si> goes straight into the stream in index order, so its position in the table equals
  // the returned index.
  std::string& b = s.body.buffer();
  b += "<si>";
  append_t(b, text);
  b += "</si>";
  s.body.maybe_flush();
  return s.next++;
}

Result<OutputSheet*> OutputWorkbook::append_sheet(std::string_view model, std::string name) {
  const TemplatePackage::Sheet* found = nullptr;
  for (const auto& s : package_->data().sheets)
    if (s.name == model) found = &s;
  if (!found) return fail("模板中没有工作表“" + std::string(model) + "”");
  // What a spreadsheet accepts as a sheet name: 1 to 31 characters, none of []:*?/\,
  // no apostrophe at either end, and no other sheet of the same name.
  size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes, so a name of 31 three-byte characters
  // (93 bytes) passes.
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  bool ok = chars >= 1 && chars <= 31 && name.find_first_of("[]:*?/\\") == std::string::npos && name.front() != '\'' &&
            name.back() != '\'';
  // Duplicate names are compared case-insensitively for ASCII letters only; other bytes must match
  // exactly.
  auto fold = [](std::string t) {
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const auto& s : sheets_) ok = ok && fold(s->name()) != fold(name);
  if (!ok) return fail("工作表名称无效或重复：" + name);
  // Sheets are held by unique_ptr, so the returned pointer stays valid as more sheets are
  // appended.
  sheets_.push_back(std::make_unique<OutputSheet>(*this, *found, std::move(name)));
  return sheets_.back().get();
}

// ---------------------------------------------------------------- sheet

OutputSheet::OutputSheet(OutputWorkbook& book, const TemplatePackage::Sheet& model, std::string name)
    : book_(&book), model_(&model), name_(std::move(name)), rows_(kLevel) {}

uint32_t OutputSheet::style_of(uint32_t col, CellLook look) {
  // Takes the column's style from the template's column_style; columns beyond that list use style
  // 0.
  uint32_t base = col < model_->column_style.size() ? model_->column_style[col] : 0;
  return book_->derived_style(base, look);
}

void OutputSheet::begin_row(uint32_t row) {
  // Rows must rise strictly and come after the template's last row, whose rows the model body
  // already holds; 1048576 is the sheet's last row. A violation only sets the flag, writing
  // continues, and save rejects the sheet.
  if (in_row_ || row <= std::max(row_, model_->last_row) || row > 1048576) out_of_order_ = true;
  in_row_ = true;
  row_ = row;
  last_col_ = 0;
  // The row number's text is kept for cell references and row formulas.
  auto r = std::to_chars(row_text_, row_text_ + sizeof row_text_, row);
  row_text_len_ = size_t(r.ptr - row_text_);
  std::string& b = rows_.buffer();
  b += "<row r=\"";
  b.append(row_text_, row_text_len_);
  b += "\">";
  max_row_ = std::max(max_row_, row);
}

void OutputSheet::cell_start(uint32_t col, CellLook look) {
  // Columns must rise within a row, up to 16384, the sheet's last column.
  if (!in_row_ || col <= last_col_ || col > 16384) out_of_order_ = true;
  last_col_ = col;
  max_col_ = std::max(max_col_, col);
  std::string& b = rows_.buffer();
  b += "<c r=\"";
  append_column(b, col);
  b.append(row_text_, row_text_len_);
  b += '"';
  // Style 0 is the default, so no s attribute is written for it.
  if (uint32_t s = style_of(col, look)) {
    b += " s=\"";
    append_uint(b, s);
    b += '"';
  }
}

void OutputSheet::set_text(uint32_t col, std::string_view text, CellLook look, bool shared) {
  cell_start(col, look);
  // A text that is not shared, or that the full table refuses, is written inline.
  std::optional<uint32_t> index = shared ? book_->shared_string(text) : std::nullopt;
  std::string& b = rows_.buffer();
  if (index) {
    b += " t=\"s\"><v>";
    append_uint(b, *index);
    b += "</v></c>";
  } else {
    b += " t=\"inlineStr\"><is>";
    append_t(b, text);
    b += "</is></c>";
  }
}

void OutputSheet::set_number(uint32_t col, double value, CellLook look) {
  cell_start(col, look);
  std::string& b = rows_.buffer();
  if (!std::isfinite(value)) {  // a spreadsheet number cannot hold it; an error cell keeps the file sound
    b += " t=\"e\"><v>#NUM!</v></c>";
    return;
  }
  char buf[32];
  // to_chars gives the shortest text that reads back as the same double, which fits in 32
  // characters.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  b += "><v>";
  b.append(buf, r.ptr);
  b += "</v></c>";
}

namespace {
// The stored <f> element holds the formula without its leading '='.
std::string without_equals(std::string_view formula) {
  if (formula.starts_with('=')) formula.remove_prefix(1);
  return std::string(formula);
}
}  // namespace

void OutputSheet::set_formula(uint32_t col, std::string_view formula, CellLook look) {
  cell_start(col, look);
  std::string stored = book_->storage_formula(without_equals(formula));
  std::string& b = rows_.buffer();
  b += "><f>";
  append_xml_text(b, stored);
  b += "</f></c>";
}

// Splits the stored formula at each "{r}" into escaped pieces. For example, "=A{r}*B{r}" gives
// "A", "*B" and "", which set_row_formula writes in row 7 as A7*B7.
StoredFormula OutputSheet::store_formula(std::string_view pattern) {
  std::string stored = book_->storage_formula(without_equals(pattern));
  StoredFormula f;
  std::string_view rest = stored;
  for (size_t at; (at = rest.find("{r}")) != std::string_view::npos; rest.remove_prefix(at + 3))
    append_xml_text(f.pieces.emplace_back(), rest.substr(0, at));
  append_xml_text(f.pieces.emplace_back(), rest);
  return f;
}

void OutputSheet::set_row_formula(uint32_t col, const StoredFormula& formula, CellLook look) {
  cell_start(col, look);
  std::string& b = rows_.buffer();
  b += "><f>";
  for (size_t p = 0; p < formula.pieces.size(); ++p) {
    // The row text goes between consecutive pieces, so n pieces receive n−1 row numbers.
    if (p) b.append(row_text_, row_text_len_);
    b += formula.pieces[p];
  }
  b += "</f></c>";
}

void OutputSheet::end_row() {
  // end_row without an open row sets the flag; each completed row is then offered to the stream's
  // maybe_flush.
  if (!in_row_) out_of_order_ = true;
  in_row_ = false;
  rows_.buffer() += "</row>";
  rows_.maybe_flush();
}

// Flushes whatever rows are still buffered into the sheet's stream.
void OutputSheet::finish() { rows_.flush(); }

}  // namespace varnetta::engine::output

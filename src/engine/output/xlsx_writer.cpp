#include "engine/output/xlsx_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

#include "engine/output/zip_archive.h"
#include "engine/staged_file.h"

namespace varnetta::engine::output {

namespace {

// libdeflate's level 6 is the fastest of its levels whose files are no larger than zlib's
// level 6 made them (11 % smaller on a journal, in two thirds of zlib's time); level 5 is a
// third faster again but 2 % larger.
constexpr int kLevel = 6;
// The shared string table stops taking new texts beyond this many bytes; later new texts
// are written inline, so a huge sheet cannot make the table's index grow without bound.
constexpr size_t kStringIndexBytes = size_t(64) << 20;

const char* const kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const char* const kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  std::string key = " " + std::string(name) + "=\"";
  auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  auto end = tag.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(at, end - at));
}

// Each start tag `<name ...>` of the text, in order.
std::vector<std::string_view> tags(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(name);
  for (size_t at = 0; (at = xml.find(open, at)) != std::string_view::npos;) {
    char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
    auto end = xml.find('>', at);
    if (end == std::string_view::npos) break;
    if (next == ' ' || next == '/' || next == '>') out.push_back(xml.substr(at, end + 1 - at));
    at = end + 1;
  }
  return out;
}

std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> refs[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto [ref, ch] : refs)
      if (s.substr(i, ref.size()) == ref) {
        out += ch;
        i += ref.size() - 1;
        done = true;
        break;
      }
    if (!done) out += '&';
  }
  return out;
}

void append_attr(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_column(std::string& out, uint32_t col) {
  char buf[8];
  int n = 0;
  while (col > 0) {
    buf[n++] = char('A' + (col - 1) % 26);
    col = (col - 1) / 26;
  }
  while (n > 0) out += buf[--n];
}

uint32_t column_number(std::string_view ref) {
  uint32_t col = 0;
  for (char c : ref) {
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + uint32_t(c - 'A' + 1);
  }
  return col;
}

uint32_t row_number(std::string_view ref) {
  uint32_t row = 0;
  for (char c : ref)
    if (c >= '0' && c <= '9') row = row * 10 + uint32_t(c - '0');
  return row;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Sets (or adds) an attribute in an element's start tag.
std::string with_attr(std::string element, std::string_view name, std::string_view value) {
  std::string key = " " + std::string(name) + "=\"";
  auto at = element.find(key);
  auto tag_end = element.find('>');
  if (at != std::string::npos && at < tag_end) {
    auto start = at + key.size();
    auto end = element.find('"', start);
    return element.replace(start, end - start, value);
  }
  size_t insert = tag_end;
  if (insert > 0 && element[insert - 1] == '/') --insert;
  return element.insert(insert, key + std::string(value) + "\"");
}

std::string quoted_sheet(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

struct EntryBuilder {
  std::vector<std::string_view> views;
  uint32_t crc = 0;
  uint64_t raw = 0;
  bool ok = true;
  void add(const DeflatePiece& p) {
    ok = ok && p.ok;
    views.push_back(p.packed);
    crc = raw == 0 ? p.crc : combine_crc(crc, p.crc, p.raw);
    raw += p.raw;
  }
  DeflatedEntry done() {
    DeflatedEntry e;
    e.pieces = views;
    e.pieces.push_back(kDeflateEnd);
    e.crc = crc;
    e.raw_size = raw;
    return e;
  }
};

}  // namespace

void append_xml_text(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;
  auto flush = [&] {
    out.append(s.data() + run, i - run);
  };
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '_') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      bool ok = len != 0 && i + len <= n;
      for (size_t k = 1; ok && k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok && cp != 0xFFFE && cp != 0xFFFF) {
        i += len;
        continue;
      }
      flush();
      if (ok)
        out += cp == 0xFFFE ? "_xFFFE_" : "_xFFFF_";
      else
        out += "\xEF\xBF\xBD";  // not UTF-8: the replacement character rather than a broken file
      i += ok ? len : 1;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t':
      case '\n': out += char(c); break;
      case '\r': out += "&#13;"; break;
      case '_':
        // A literal "_xHHHH_" would be read back as an escaped character.
        if (i + 6 < n && p[i + 1] == 'x' && is_hex(char(p[i + 2])) && is_hex(char(p[i + 3])) &&
            is_hex(char(p[i + 4])) && is_hex(char(p[i + 5])) && p[i + 6] == '_')
          out += "_x005F_";
        else
          out += '_';
        break;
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
  return !t.empty() && (ws(t.front()) || ws(t.back()));
}
void append_t(std::string& out, std::string_view text) {
  out += needs_preserve(text) ? "<t xml:space=\"preserve\">" : "<t>";
  append_xml_text(out, text);
  out += "</t>";
}
}  // namespace

// ---------------------------------------------------------------- template package

struct TemplatePackage::Sheet {
  std::string name;
  uint32_t index = 0;
  std::string head;  // sheet XML before the dimension's ref value (or the whole head)
  std::string body;  // after the dimension's ref value, up to </sheetData> (rows 1 to 4)
  bool has_dimension = false;
  uint32_t last_row = 0;
  uint32_t last_col = 0;
  std::string tail;  // from </sheetData> to the end
  std::vector<uint32_t> column_style;  // by column number
  std::string filter_range;            // "$A$4:$Q$4" or empty
  std::string comments_rid, comments;  // comments part and its relationship id
  std::string vml_rid, vml;            // legacy drawing of the comments
};

struct TemplatePackage::Data {
  std::vector<Sheet> sheets;
  std::string workbook_pr;
  std::string calc_pr;
  std::string styles_head, styles_tail;
  std::vector<std::string> xfs;
  uint32_t red_fill = 0;
  std::string strings;  // the template's <si> elements
  uint32_t string_count = 0;
  std::string theme;
  std::string core;
};

TemplatePackage::~TemplatePackage() = default;

std::vector<std::string> TemplatePackage::sheet_names() const {
  std::vector<std::string> names;
  for (const auto& s : data_->sheets) names.push_back(s.name);
  return names;
}

namespace {

using PackageParts = std::map<std::string, std::string>;

std::unexpected<EngineError> template_fault(const std::string& what) { return fail("模板文件无效：" + what); }

const std::string* find_part(const PackageParts& parts, const std::string& name) {
  auto it = parts.find(name);
  return it == parts.end() ? nullptr : &it->second;
}

// Sheet position (from 0) -> the range of its filter, from the workbook's defined names.
Result<std::map<uint32_t, std::string>> filter_ranges(const std::string& workbook) {
  std::map<uint32_t, std::string> filters;
  for (size_t at = 0; (at = workbook.find("<definedName ", at)) != std::string::npos;) {
    auto open_end = workbook.find('>', at);
    auto close = workbook.find("</definedName>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) return template_fault("workbook.xml");
    std::string_view tag(workbook.data() + at, open_end + 1 - at);
    std::string value = xml_unescape(std::string_view(workbook).substr(open_end + 1, close - open_end - 1));
    if (attr(tag, "name") == "_xlnm._FilterDatabase" && attr(tag, "localSheetId")) {
      auto bang = value.rfind('!');
      if (bang != std::string::npos) filters[uint32_t(std::stoul(*attr(tag, "localSheetId")))] = value.substr(bang + 1);
    }
    at = close;
  }
  return filters;
}

// The sheet's XML cut where the copies differ: before the dimension's ref value, after it
// up to the end of the rows, and from there on; with the column styles and the extent.
Result<void> cut_sheet_xml(TemplatePackage::Sheet& s, std::string text) {
  if (auto empty = text.find("<sheetData/>"); empty != std::string::npos)
    text.replace(empty, 12, "<sheetData></sheetData>");
  auto end_data = text.find("</sheetData>");
  if (end_data == std::string::npos) return template_fault("sheet " + s.name + " has no sheetData");
  std::string head = text.substr(0, end_data);
  s.tail = text.substr(end_data);
  // The first sheet of each output workbook is selected when it is saved.
  for (size_t at; (at = head.find(" tabSelected=\"1\"")) != std::string::npos;) head.erase(at, 16);
  for (auto col : tags(head, "col")) {
    uint32_t lo = std::stoul(attr(col, "min").value_or("0")), hi = std::stoul(attr(col, "max").value_or("0"));
    uint32_t style = std::stoul(attr(col, "style").value_or("0"));
    hi = std::min<uint32_t>(hi, 16384);
    if (s.column_style.size() <= hi) s.column_style.resize(hi + 1, 0);
    for (uint32_t c = lo; c <= hi; ++c) s.column_style[c] = style;
  }
  for (auto row : tags(head, "row")) s.last_row = std::max(s.last_row, row_number(attr(row, "r").value_or("")));
  auto dim = head.find("<dimension ref=\"");
  if (dim == std::string::npos) {
    s.head = head;
    return {};
  }
  auto start = dim + 16, stop = head.find('"', start);
  std::string ref = head.substr(start, stop - start);
  auto colon = ref.find(':');
  std::string last = colon == std::string::npos ? ref : ref.substr(colon + 1);
  s.last_col = column_number(last);
  s.has_dimension = true;
  s.head = head.substr(0, start);
  s.body = head.substr(stop);
  return {};
}

// "xl/worksheets/../x" as "xl/x".
std::string resolved_path(std::string path) {
  while (path.find("/../") != std::string::npos) {
    auto up = path.find("/../");
    auto before = path.rfind('/', up - 1);
    path.erase(before == std::string::npos ? 0 : before + 1, up + 4 - (before == std::string::npos ? 0 : before + 1));
  }
  return path;
}

// The comments of the sheet at `target` and their drawing, the only parts a template
// sheet may refer to.
Result<void> read_sheet_comments(TemplatePackage::Sheet& s, const PackageParts& parts, const std::string& target) {
  auto slash = target.rfind('/');
  std::string folder = target.substr(0, slash + 1);
  const std::string* rels = find_part(parts, folder + "_rels/" + target.substr(slash + 1) + ".rels");
  if (!rels) return {};
  for (auto rel : tags(*rels, "Relationship")) {
    std::string type = attr(rel, "Type").value_or(""), t = attr(rel, "Target").value_or("");
    std::string path = resolved_path(folder + t);
    const std::string* body = find_part(parts, path);
    if (!body) return template_fault("missing " + path);
    if (type.ends_with("/comments")) {
      s.comments_rid = attr(rel, "Id").value_or("");
      s.comments = *body;
    } else if (type.ends_with("/vmlDrawing")) {
      s.vml_rid = attr(rel, "Id").value_or("");
      s.vml = *body;
    } else {
      return template_fault("sheet " + s.name + " has an unsupported part " + t);
    }
  }
  return {};
}

// The workbook's sheets in order, each with its parts.
Result<std::vector<TemplatePackage::Sheet>> read_sheets(const PackageParts& parts, const std::string& workbook,
                                                        const std::string& workbook_rels) {
  std::map<std::string, std::string> targets;
  for (auto rel : tags(workbook_rels, "Relationship"))
    targets[attr(rel, "Id").value_or("")] = attr(rel, "Target").value_or("");
  auto filters = filter_ranges(workbook);
  if (!filters) return std::unexpected(filters.error());
  std::vector<TemplatePackage::Sheet> sheets;
  uint32_t index = 0;
  for (auto tag : tags(workbook, "sheet")) {
    TemplatePackage::Sheet s;
    s.name = xml_unescape(attr(tag, "name").value_or(""));
    s.index = index;
    std::string target = targets[attr(tag, "r:id").value_or("")];
    if (target.starts_with("/")) target = target.substr(1);
    else target = "xl/" + target;
    const std::string* xml = find_part(parts, target);
    if (!xml) return template_fault("missing sheet " + s.name);
    if (auto cut = cut_sheet_xml(s, *xml); !cut) return std::unexpected(cut.error());
    if (auto f = filters->find(index); f != filters->end()) s.filter_range = f->second;
    if (auto read = read_sheet_comments(s, parts, target); !read) return std::unexpected(read.error());
    sheets.push_back(std::move(s));
    ++index;
  }
  if (sheets.empty()) return template_fault("no sheets");
  return sheets;
}

// Styles: one red fill added; cell formats kept as elements so that derived ones can be appended.
Result<void> read_styles(TemplatePackage::Data& d, std::string st) {
  auto fills_end = st.find("</fills>");
  auto fills = st.find("<fills");
  if (fills == std::string::npos || fills_end == std::string::npos) return template_fault("styles.xml has no fills");
  auto fills_tag = st.substr(fills, st.find('>', fills) + 1 - fills);
  d.red_fill = uint32_t(std::stoul(attr(fills_tag, "count").value_or("0")));
  st.insert(fills_end,
            "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFF0000\"/><bgColor indexed=\"64\"/>"
            "</patternFill></fill>");
  st.replace(fills, fills_tag.size(), with_attr(fills_tag, "count", std::to_string(d.red_fill + 1)));
  auto xfs_start = st.find("<cellXfs");
  auto xfs_end = st.find("</cellXfs>");
  if (xfs_start == std::string::npos || xfs_end == std::string::npos) return template_fault("styles.xml has no cellXfs");
  for (size_t at = st.find('>', xfs_start) + 1; (at = st.find("<xf", at)) < xfs_end;) {
    auto gt = st.find('>', at);
    size_t end = st[gt - 1] == '/' ? gt + 1 : st.find("</xf>", gt) + 5;
    d.xfs.push_back(st.substr(at, end - at));
    at = end;
  }
  d.styles_head = st.substr(0, xfs_start);
  d.styles_tail = st.substr(xfs_end + 10);
  return {};
}

// The template's own shared strings, which its sheets' cells refer to by position.
void read_strings(TemplatePackage::Data& d, const std::string& sst) {
  auto open = sst.find("<sst");
  auto body = sst.find('>', open) + 1;
  auto close = sst.find("</sst>");
  if (open == std::string::npos || close == std::string::npos || body > close) return;
  d.strings = sst.substr(body, close - body);
  for (size_t at = 0; (at = d.strings.find("<si", at)) != std::string::npos; at += 3)
    if (d.strings[at + 3] == '>' || d.strings[at + 3] == '/') ++d.string_count;
}

}  // namespace

Result<std::shared_ptr<const TemplatePackage>> TemplatePackage::load(std::span<const std::byte> xlsx) {
  auto entries = read_zip_entries(xlsx);
  if (!entries) return template_fault(entries.error().text);
  const std::string* workbook = find_part(*entries, "xl/workbook.xml");
  const std::string* workbook_rels = find_part(*entries, "xl/_rels/workbook.xml.rels");
  const std::string* styles = find_part(*entries, "xl/styles.xml");
  if (!workbook || !workbook_rels || !styles) return template_fault("missing workbook parts");

  auto pkg = std::shared_ptr<TemplatePackage>(new TemplatePackage());
  pkg->data_ = std::make_unique<Data>();
  Data& d = *pkg->data_;
  if (auto pr = tags(*workbook, "workbookPr"); !pr.empty()) d.workbook_pr = std::string(pr[0]);
  auto calc = tags(*workbook, "calcPr");
  d.calc_pr = with_attr(calc.empty() ? std::string("<calcPr/>") : std::string(calc[0]), "fullCalcOnLoad", "1");
  auto sheets = read_sheets(*entries, *workbook, *workbook_rels);
  if (!sheets) return std::unexpected(sheets.error());
  d.sheets = std::move(*sheets);
  if (auto read = read_styles(d, *styles); !read) return std::unexpected(read.error());
  if (const std::string* sst = find_part(*entries, "xl/sharedStrings.xml")) read_strings(d, *sst);
  if (const std::string* theme = find_part(*entries, "xl/theme/theme1.xml")) d.theme = *theme;
  if (const std::string* core = find_part(*entries, "docProps/core.xml")) d.core = *core;
  return std::shared_ptr<const TemplatePackage>(std::move(pkg));
}

// ---------------------------------------------------------------- workbook state

struct OutputWorkbook::Strings {
  DeflateStream body{kLevel};
  std::unordered_map<std::string_view, uint32_t> index;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t block_used = 0, block_size = 0, bytes = 0;
  uint32_t next = 0;

  std::string_view keep(std::string_view text) {
    if (block_size - block_used < text.size()) {
      block_size = std::max<size_t>(size_t(1) << 20, text.size());
      blocks.push_back(std::make_unique<char[]>(block_size));
      block_used = 0;
    }
    char* at = blocks.back().get() + block_used;
    std::memcpy(at, text.data(), text.size());
    block_used += text.size();
    bytes += text.size() + 48;
    return {at, text.size()};
  }
};

std::string OutputWorkbook::storage_formula(std::string_view f) {
  if (f.find('[') == std::string_view::npos) return std::string(f);
  std::string out;
  out.reserve(f.size());
  size_t i = 0, n = f.size();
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
    if (c == '\'' && j + 1 < n && f[j + 1] == '!') {
      std::string inner;
      for (size_t k = i + 1; k < j; ++k) {
        inner += f[k];
        if (f[k] == '\'' ) ++k;
      }
      // Folder and file names may hold brackets themselves, a sheet name never does: the
      // file name ends at the last "]" and starts after the last separator before it.
      auto rb = inner.rfind(']');
      auto lb = std::string::npos;
      if (rb != std::string::npos) {
        auto sep = inner.find_last_of("\\/", rb);
        lb = inner.find('[', sep == std::string::npos ? 0 : sep);
        if (lb > rb) lb = std::string::npos;
      }
      if (lb != std::string::npos && rb != std::string::npos) {
        std::string path = inner.substr(0, lb) + inner.substr(lb + 1, rb - lb - 1);
        std::string sheet = inner.substr(rb + 1);
        size_t book = 0;
        while (book < externals_.size() && externals_[book].path != path) ++book;
        if (book == externals_.size()) externals_.push_back({path, {}});
        auto& names = externals_[book].sheets;
        if (std::find(names.begin(), names.end(), sheet) == names.end()) names.push_back(sheet);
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
    out.append(f.substr(i, std::min(j + 1, n) - i));
    i = j + 1;
  }
  return out;
}

struct OutputWorkbook::Styles {
  std::vector<std::string> xfs;
  std::unordered_map<uint64_t, uint32_t> derived;
};

OutputWorkbook::OutputWorkbook(std::shared_ptr<const TemplatePackage> package)
    : package_(std::move(package)), strings_(std::make_unique<Strings>()), styles_(std::make_unique<Styles>()) {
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
  for (auto& s : sheets_) s->book_ = this;
}
OutputWorkbook& OutputWorkbook::operator=(OutputWorkbook&& other) noexcept {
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
  if (look == CellLook::Column) return base;
  uint64_t key = (uint64_t(base) << 2) | uint64_t(look);
  if (auto it = styles_->derived.find(key); it != styles_->derived.end()) return it->second;
  std::string xf = base < styles_->xfs.size() ? styles_->xfs[base] : styles_->xfs.at(0);
  if (look == CellLook::Number) {
    xf = with_attr(with_attr(std::move(xf), "numFmtId", "2"), "applyNumberFormat", "1");  // built-in "0.00"
  } else {
    xf = with_attr(with_attr(std::move(xf), "fillId", std::to_string(package_->data().red_fill)), "applyFill", "1");
  }
  // The same look of two columns may well end in the same format.
  for (uint32_t i = 0; i < styles_->xfs.size(); ++i)
    if (styles_->xfs[i] == xf) return styles_->derived[key] = i;
  styles_->xfs.push_back(std::move(xf));
  return styles_->derived[key] = uint32_t(styles_->xfs.size() - 1);
}

std::optional<uint32_t> OutputWorkbook::shared_string(std::string_view text) {
  Strings& s = *strings_;
  if (auto it = s.index.find(text); it != s.index.end()) return it->second;
  if (s.bytes >= kStringIndexBytes) return std::nullopt;
  s.index.emplace(s.keep(text), s.next);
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
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  bool ok = chars >= 1 && chars <= 31 && name.find_first_of("[]:*?/\\") == std::string::npos &&
            name.front() != '\'' && name.back() != '\'';
  auto fold = [](std::string t) {
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const auto& s : sheets_) ok = ok && fold(s->name()) != fold(name);
  if (!ok) return fail("工作表名称无效或重复：" + name);
  sheets_.push_back(std::make_unique<OutputSheet>(*this, *found, std::move(name)));
  return sheets_.back().get();
}

// ---------------------------------------------------------------- sheet

OutputSheet::OutputSheet(OutputWorkbook& book, const TemplatePackage::Sheet& model, std::string name)
    : book_(&book), model_(&model), name_(std::move(name)), rows_(kLevel) {}

uint32_t OutputSheet::style_of(uint32_t col, CellLook look) {
  uint32_t base = col < model_->column_style.size() ? model_->column_style[col] : 0;
  return book_->derived_style(base, look);
}

void OutputSheet::begin_row(uint32_t row) {
  if (in_row_ || row <= std::max(row_, model_->last_row) || row > 1048576) out_of_order_ = true;
  in_row_ = true;
  row_ = row;
  last_col_ = 0;
  auto r = std::to_chars(row_text_, row_text_ + sizeof row_text_, row);
  row_text_len_ = size_t(r.ptr - row_text_);
  std::string& b = rows_.buffer();
  b += "<row r=\"";
  b.append(row_text_, row_text_len_);
  b += "\">";
  max_row_ = std::max(max_row_, row);
}

void OutputSheet::cell_start(uint32_t col, CellLook look) {
  if (!in_row_ || col <= last_col_ || col > 16384) out_of_order_ = true;
  last_col_ = col;
  max_col_ = std::max(max_col_, col);
  std::string& b = rows_.buffer();
  b += "<c r=\"";
  append_column(b, col);
  b.append(row_text_, row_text_len_);
  b += '"';
  if (uint32_t s = style_of(col, look)) {
    b += " s=\"";
    append_uint(b, s);
    b += '"';
  }
}

void OutputSheet::set_text(uint32_t col, std::string_view text, CellLook look, bool shared) {
  cell_start(col, look);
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
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  b += "><v>";
  b.append(buf, r.ptr);
  b += "</v></c>";
}

namespace {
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
    if (p) b.append(row_text_, row_text_len_);
    b += formula.pieces[p];
  }
  b += "</f></c>";
}

void OutputSheet::end_row() {
  if (!in_row_) out_of_order_ = true;
  in_row_ = false;
  rows_.buffer() += "</row>";
  rows_.maybe_flush();
}

void OutputSheet::finish() { rows_.flush(); }

// ---------------------------------------------------------------- saving

namespace {

std::string vml_for(std::string vml, uint32_t drawing) {
  // Shape ids are numbered per drawing (1024 to a block); two copies of one template
  // sheet in a workbook must not share them.
  uint32_t old_block = 1;
  auto idmap = vml.find("<o:idmap ");
  if (idmap != std::string::npos) {
    auto tag_end = vml.find('>', idmap);
    std::string tag = vml.substr(idmap, tag_end + 1 - idmap);
    old_block = uint32_t(std::stoul(attr(tag, "data").value_or("1")));
    vml.replace(idmap, tag.size(), with_attr(tag, "data", std::to_string(drawing)));
  }
  std::string out;
  const std::string key = "_x0000_s";
  size_t at = 0;
  for (size_t hit; (hit = vml.find(key, at)) != std::string::npos;) {
    size_t digits = hit + key.size(), end = digits;
    while (end < vml.size() && vml[end] >= '0' && vml[end] <= '9') ++end;
    out.append(vml, at, digits - at);
    if (end > digits) {
      uint64_t id = std::stoull(vml.substr(digits, end - digits));
      append_uint(out, id - uint64_t(old_block) * 1024 + uint64_t(drawing) * 1024);
    }
    at = end;
  }
  out.append(vml, at);
  return out;
}

// The template's document properties with the creation and change times of this save
// rather than the template's own.
std::string stamped_core(std::string core) {
  char now[32];
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &utc);
  for (std::string_view tag : {"<dcterms:created", "<dcterms:modified"}) {
    auto at = core.find(tag);
    if (at == std::string::npos) continue;
    auto start = core.find('>', at), end = core.find('<', start);
    if (start == std::string::npos || end == std::string::npos) continue;
    core.replace(start + 1, end - start - 1, now);
  }
  return core;
}

// Where an external link points: a Windows path as a file URL, as the spreadsheet writes
// it; a POSIX folder joined to the file name with its own separator.
std::string link_target(const std::string& path) {
  bool drive = path.size() > 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  if (drive) return "file:///" + path;
  if (path.starts_with('/')) {
    std::string p = path;
    if (auto sep = p.rfind('\\'); sep != std::string::npos) p[sep] = '/';
    return "file://" + p;
  }
  return path;
}

}  // namespace

// ---------------------------------------------------------------- the package's parts
//
// One function per part. The parts that list the sheets (content types, workbook and its
// relationships) number them alike: sheet j is "sheet<j+1>.xml" and relationship rId<j+1>;
// the external links take the next ids, then the theme, the styles and the strings.

std::string OutputWorkbook::content_types_part() const {
  const auto& d = package_->data();
  std::string types = std::string(kXmlHead) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"vml\" ContentType=\"application/vnd.openxmlformats-officedocument.vmlDrawing\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
      "spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
      "spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
      "spreadsheetml.sharedStrings+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
      "extended-properties+xml\"/>";
  if (!d.theme.empty())
    types += "<Override PartName=\"/xl/theme/theme1.xml\" ContentType=\"application/vnd.openxmlformats-"
             "officedocument.theme+xml\"/>";
  if (!d.core.empty())
    types += "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package."
             "core-properties+xml\"/>";
  for (size_t j = 0; j < sheets_.size(); ++j) {
    std::string n = std::to_string(j + 1);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    if (!sheets_[j]->model_->comments.empty())
      types += "<Override PartName=\"/xl/comments" + n +
               ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml\"/>";
  }
  for (size_t e = 0; e < externals_.size(); ++e)
    types += "<Override PartName=\"/xl/externalLinks/externalLink" + std::to_string(e + 1) +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.externalLink+xml\"/>";
  return types + "</Types>";
}

namespace {

std::string root_rels_part(bool with_core) {
  std::string rels = std::string(kXmlHead) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" + kRelNs + "officeDocument\" Target=\"xl/workbook.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"" + kRelNs + "extended-properties\" Target=\"docProps/app.xml\"/>";
  if (with_core)
    rels += "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/"
            "metadata/core-properties\" Target=\"docProps/core.xml\"/>";
  return rels + "</Relationships>";
}

std::string app_part() {
  return std::string(kXmlHead) +
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
      "<Application>Varnetta</Application></Properties>";
}

}  // namespace

std::string OutputWorkbook::workbook_part() const {
  const auto& d = package_->data();
  std::string workbook = std::string(kXmlHead) +
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" + d.workbook_pr +
      "<bookViews><workbookView xWindow=\"240\" yWindow=\"15\" windowWidth=\"16095\" windowHeight=\"9660\"/>"
      "</bookViews><sheets>";
  std::string names;
  for (size_t j = 0; j < sheets_.size(); ++j) {
    const auto& s = *sheets_[j];
    std::string n = std::to_string(j + 1);
    workbook += "<sheet name=\"";
    append_attr(workbook, s.name());
    workbook += "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    if (!s.model_->filter_range.empty()) {
      names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(j) + "\" hidden=\"1\">";
      append_attr(names, quoted_sheet(s.name()) + "!" + s.model_->filter_range);
      names += "</definedName>";
    }
  }
  workbook += "</sheets>";
  if (!externals_.empty()) {
    workbook += "<externalReferences>";
    for (size_t e = 0; e < externals_.size(); ++e)
      workbook += "<externalReference r:id=\"rId" + std::to_string(sheets_.size() + 1 + e) + "\"/>";
    workbook += "</externalReferences>";
  }
  if (!names.empty()) workbook += "<definedNames>" + names + "</definedNames>";
  return workbook + d.calc_pr + "</workbook>";
}

std::string OutputWorkbook::workbook_rels_part() const {
  std::string rels = std::string(kXmlHead) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t j = 0; j < sheets_.size(); ++j) {
    std::string n = std::to_string(j + 1);
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelNs + "worksheet\" Target=\"worksheets/sheet" + n +
            ".xml\"/>";
  }
  size_t next_rid = sheets_.size() + 1;
  auto rid = [&] { return "rId" + std::to_string(next_rid++); };
  for (size_t e = 0; e < externals_.size(); ++e)
    rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs + "externalLink\" Target=\"externalLinks/externalLink" +
            std::to_string(e + 1) + ".xml\"/>";
  if (!package_->data().theme.empty())
    rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs + "theme\" Target=\"theme/theme1.xml\"/>";
  rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs + "styles\" Target=\"styles.xml\"/>";
  rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  return rels + "</Relationships>";
}

std::string OutputWorkbook::styles_part() const {
  const auto& d = package_->data();
  std::string styles = d.styles_head + "<cellXfs count=\"" + std::to_string(styles_->xfs.size()) + "\">";
  for (const auto& xf : styles_->xfs) styles += xf;
  return styles + "</cellXfs>" + d.styles_tail;
}

// The table's head and tail are deflated here; its body was deflated as the texts came.
Result<void> OutputWorkbook::add_shared_strings(ZipWriter& zip) const {
  std::string head = std::string(kXmlHead) +
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" uniqueCount=\"" +
      std::to_string(strings_->next) + "\">" + package_->data().strings;
  DeflatePiece first = deflate_piece(head, kLevel);
  DeflatePiece last = deflate_piece("</sst>", kLevel);
  EntryBuilder e;
  e.add(first);
  for (const auto& p : strings_->body.pieces()) e.add(p);
  e.add(last);
  if (!e.ok) return fail("压缩共享字符串失败");
  return zip.add("xl/sharedStrings.xml", e.done());
}

// The model's head with this copy's extent, and the selection on the workbook's first sheet.
std::string OutputWorkbook::sheet_head(size_t j) const {
  const auto& s = *sheets_[j];
  const auto& m = *s.model_;
  std::string head = m.head;
  if (m.has_dimension) {
    std::string ref = "A1:";
    append_column(ref, std::max(m.last_col, s.max_col_));
    append_uint(ref, std::max(m.last_row, s.max_row_));
    head += ref;
  }
  head += m.body;
  if (j == 0) {
    auto view = head.find("<sheetView ");
    if (view != std::string::npos) head.insert(view + 11, "tabSelected=\"1\" ");
  }
  return head;
}

Result<void> OutputWorkbook::add_sheet(ZipWriter& zip, size_t j) const {
  const auto& s = *sheets_[j];
  DeflatePiece first = deflate_piece(sheet_head(j), kLevel);
  DeflatePiece last = deflate_piece(s.model_->tail, kLevel);
  EntryBuilder e;
  e.add(first);
  for (const auto& p : s.rows_.pieces()) e.add(p);
  e.add(last);
  if (!e.ok) return fail("压缩工作表“" + s.name() + "”失败");
  return zip.add("xl/worksheets/sheet" + std::to_string(j + 1) + ".xml", e.done());
}

// The comments of sheet j and their drawing, with the relationships that tie them to it.
Result<void> OutputWorkbook::add_sheet_comments(ZipWriter& zip, size_t j) const {
  const auto& m = *sheets_[j]->model_;
  if (m.comments.empty() && m.vml.empty()) return {};
  std::string n = std::to_string(j + 1);
  std::string rels = std::string(kXmlHead) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  if (!m.vml.empty())
    rels += "<Relationship Id=\"" + m.vml_rid + "\" Type=\"" + kRelNs + "vmlDrawing\" Target=\"../drawings/vmlDrawing" +
            n + ".vml\"/>";
  if (!m.comments.empty())
    rels += "<Relationship Id=\"" + m.comments_rid + "\" Type=\"" + kRelNs + "comments\" Target=\"../comments" + n +
            ".xml\"/>";
  rels += "</Relationships>";
  if (auto r = zip.add_bytes("xl/worksheets/_rels/sheet" + n + ".xml.rels", rels); !r) return r;
  if (!m.comments.empty())
    if (auto r = zip.add_bytes("xl/comments" + n + ".xml", m.comments); !r) return r;
  if (!m.vml.empty())
    if (auto r = zip.add_bytes("xl/drawings/vmlDrawing" + n + ".vml", vml_for(m.vml, uint32_t(j + 1))); !r) return r;
  return {};
}

// External workbook e: the sheet names the formulas use, and where the workbook lies.
Result<void> OutputWorkbook::add_external_link(ZipWriter& zip, size_t e) const {
  const auto& book = externals_[e];
  std::string n = std::to_string(e + 1);
  std::string link = std::string(kXmlHead) +
      "<externalLink xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<externalBook r:id=\"rId1\"><sheetNames>";
  for (const auto& sheet : book.sheets) {
    link += "<sheetName val=\"";
    append_attr(link, sheet);
    link += "\"/>";
  }
  link += "</sheetNames></externalBook></externalLink>";
  std::string rels = std::string(kXmlHead) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" + kRelNs + "externalLinkPath\" Target=\"";
  append_attr(rels, link_target(book.path));
  rels += "\" TargetMode=\"External\"/></Relationships>";
  if (auto r = zip.add_bytes("xl/externalLinks/externalLink" + n + ".xml", link); !r) return r;
  return zip.add_bytes("xl/externalLinks/_rels/externalLink" + n + ".xml.rels", rels);
}

// Every part in the package's order, then the archive's directory.
Result<void> OutputWorkbook::write_package(std::FILE* f) const {
  const auto& d = package_->data();
  ZipWriter zip(f);
  if (auto r = zip.add_bytes("[Content_Types].xml", content_types_part()); !r) return r;
  if (auto r = zip.add_bytes("_rels/.rels", root_rels_part(!d.core.empty())); !r) return r;
  if (auto r = zip.add_bytes("docProps/app.xml", app_part()); !r) return r;
  if (!d.core.empty())
    if (auto r = zip.add_bytes("docProps/core.xml", stamped_core(d.core)); !r) return r;
  if (auto r = zip.add_bytes("xl/workbook.xml", workbook_part()); !r) return r;
  if (auto r = zip.add_bytes("xl/_rels/workbook.xml.rels", workbook_rels_part()); !r) return r;
  if (auto r = zip.add_bytes("xl/styles.xml", styles_part()); !r) return r;
  if (!d.theme.empty())
    if (auto r = zip.add_bytes("xl/theme/theme1.xml", d.theme); !r) return r;
  if (auto r = add_shared_strings(zip); !r) return r;
  for (size_t j = 0; j < sheets_.size(); ++j) {
    if (auto r = add_sheet(zip, j); !r) return r;
    if (auto r = add_sheet_comments(zip, j); !r) return r;
  }
  for (size_t e = 0; e < externals_.size(); ++e)
    if (auto r = add_external_link(zip, e); !r) return r;
  return zip.finish();
}

Result<void> OutputWorkbook::save(const std::filesystem::path& path) {
  auto failed = [&](const std::string& why) { return fail("保存文件“" + path.string() + "”失败：" + why); };
  if (sheets_.empty()) return failed("工作簿中没有工作表");
  for (auto& s : sheets_)
    if (s->out_of_order_ || s->in_row_) return failed("工作表“" + s->name() + "”的行或列次序错误");

  for (auto& s : sheets_) s->rows_.finish();
  strings_->body.finish();

  // Temporary file beside the target, renamed into place only when complete. It stays
  // locked until then, so a later save can tell a killed writer's leftover from it.
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto staged = StagedFile::create((folder / ("." + path.filename().string() + ".XXXXXX")).string());
  if (!staged) return failed(staged.error().text);
  ::fchmod(staged->fd(), 0644);
  // The stream closes its own descriptor; the staged file keeps the lock until the rename.
  int fd = ::fcntl(staged->fd(), F_DUPFD_CLOEXEC, 0);
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!f) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return failed(std::strerror(e));
  }
  std::setvbuf(f, nullptr, _IOFBF, size_t(1) << 20);

  auto written = write_package(f);
  if (written && (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)) written = fail(std::strerror(errno));
  bool closed = std::fclose(f) == 0;
  if (written && !closed) written = fail(std::strerror(errno));
  if (written) written = staged->commit(path);
  if (!written) return failed(written.error().text);  // the staged file goes with it
  return {};
}

}  // namespace varnetta::engine::output

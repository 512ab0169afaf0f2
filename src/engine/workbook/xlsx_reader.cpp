/*
 * Opens an .xlsx package and reads its cells. The zip's root relationships lead to the workbook
 * part, which gives each sheet's name, its part and the shared strings and styles parts. Reading a
 * sheet loads the styles once, then scans the sheet part while another task streams the shared
 * strings; the cells are placed only after both finish. The sheet part is read in one of two ways:
 * a streaming scan, or a whole-part parse when the scan asks for one. Errors leave through
 * `read_sheet` and `finish_open` with the file prefix, so inner helpers return bare reasons.
 */
#include "engine/workbook/xlsx_reader.h"

#include <cstring>
#include <exception>
#include <map>
#include <optional>

#include <tbb/task_group.h>

#include "engine/workbook/number_format.h"
#include "engine/workbook/xlsx_sheet.h"
#include "engine/workbook/xlsx_xml.h"
#include "engine/workbook/zip_archive.h"

namespace varnetta::engine::workbook {

namespace {

const std::string PREFIX = "Failed to open .xlsx file: ";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Bytes of shared-strings XML read at a time; the part is never held whole.
constexpr size_t STRINGS_PIECE_BYTES = size_t(4) << 20;
// The XML of one item may be longer than its text (entities, formatting runs, phonetic
// guides), but not by more than this.
constexpr size_t MAX_ITEM_XML = size_t(16) * read_limits::MAX_CELL_TEXT;
// The careful path holds a sheet part whole and rewritten, three times its size; only
// hand-edited files take it, and none of those is large.
constexpr uint64_t MAX_CAREFUL_PART = uint64_t(256) << 20;
// Parts that describe the workbook rather than hold its cells (the workbook part, the
// relationships, the styles) are read whole. A spreadsheet program keeps at most 64,000
// cell formats, about 10 MB of styles XML, and the others are smaller still.
constexpr uint64_t MAX_DESCRIPTION_PART = uint64_t(64) << 20;

struct Relationship {
  std::string id, type, target;
};

// Keeps the trailing slash, so "xl/workbook.xml" gives "xl/" and a name with no slash gives "",
// which `resolve` can prefix directly.
std::string directory_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// For example, "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and "" gives "_rels/.rels",
// the package's own relationships that `load_workbook` reads first.
std::string rels_part_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return std::string(dir) + "_rels/" + std::string(file) + ".rels";
}

// A relationship target relative to `dir` (or absolute from the package root) as a part name.
std::string resolve(std::string_view dir, std::string_view target) {
  std::string joined =
      !target.empty() && target[0] == '/' ? std::string(target.substr(1)) : std::string(dir) + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  // Segments are normalised as they come: dir "xl/" with target "../media/x" joins to
  // "xl/../media/x", "xl" is pushed then popped, and the result is "media/x". A ".." at the root
  // is dropped instead of climbing out, and empty or "." segments are skipped.
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// A part with no relationships part yields an empty list, not an error; the relationships XML is
// read whole, bounded like the other description parts.
Result<std::vector<Relationship>> read_relationships(const ZipArchive& zip, std::string_view of_part) {
  std::vector<Relationship> rels;
  const std::string name = rels_part_of(of_part);
  if (!zip.contains(name)) return rels;
  auto part = zip.read(name, MAX_DESCRIPTION_PART);
  if (!part) return std::unexpected(part.error());
  XmlScanner scanner(part->data);
  XmlToken t;
  while (scanner.next(t)) {
    if (t.kind != XmlToken::Start || t.name != "Relationship") continue;
    Relationship r;
    bool external = false;
    for_each_attr(t.attrs, [&](std::string_view n, std::string_view v) {
      if (n == "Id") r.id = unescaped(v);
      else if (n == "Type") r.type = unescaped(v);
      else if (n == "Target") r.target = unescaped(v);
      else if (n == "TargetMode") external = v == "External";
    });
    // External targets point outside the package, so they are dropped and never resolved as part
    // names.
    if (!external) rels.push_back(std::move(r));
  }
  if (!scanner.error().empty()) return fail(name + " is damaged: " + scanner.error());
  return rels;
}

// Matches on the end of the Type URI, so the namespace before it does not matter; the first match
// wins.
const Relationship* find_type(const std::vector<Relationship>& rels, std::string_view suffix) {
  for (const Relationship& r : rels) {
    if (ends_with(r.type, suffix)) return &r;
  }
  return nullptr;
}

// Each item views bytes in `arena`; a sheet that shows these texts keeps this object in its
// storage, so the views outlive the reader's own pointer.
struct SharedStrings {
  TextArena arena;
  std::vector<std::string_view> items;
  std::vector<uint8_t> flags;  // text_flags of each item
};

// Parses the shared strings piece by piece; each piece holds whole <si> items.
class SharedStringsParser {
 public:
  std::shared_ptr<SharedStrings> sst = std::make_shared<SharedStrings>();

  // Texts of one item come from every <t> between <si> and </si>, rich-text runs included, except
  // those inside <rPh>. They are gathered as tokens in `pieces_` and joined when </si> closes the
  // item.
  Result<void> feed(std::string_view xml) {
    XmlScanner scanner(xml);
    XmlToken t;
    while (scanner.next(t)) {
      if (t.kind == XmlToken::Start) {
        if (t.name == "sst") {
          if (auto e = declared_count(t); !e) return e;
        } else if (t.name == "si") {
          in_item_ = !t.self_closing;
          pieces_.clear();
          if (t.self_closing) {
            // A self-closing <si/> still takes an index, as an empty text, so later indices stay
            // aligned with what cells refer to.
            if (auto e = add({}); !e) return e;
          }
        } else if (t.name == "rPh") {
          if (!t.self_closing) ++phonetic_;
        } else if (t.name == "t") {
          in_text_ = in_item_ && !phonetic_ && !t.self_closing;
        }
      } else if (t.kind == XmlToken::End) {
        if (t.name == "t") {
          in_text_ = false;
        } else if (t.name == "rPh") {
          if (phonetic_) --phonetic_;
        } else if (t.name == "si" && in_item_) {
          in_item_ = false;
          if (auto e = add_pieces(); !e) return e;
        }
      } else if (in_text_) {
        pieces_.push_back(t);
      }
    }
    if (!scanner.error().empty()) return fail(scanner.error());
    // An item cut off by the end of the piece cannot be finished in the next one.
    in_item_ = in_text_ = false;
    pieces_.clear();
    return {};
  }

 private:
  Result<void> declared_count(const XmlToken& t) {
    auto count = find_attr(t.attrs, "uniqueCount");
    if (!count) return {};
    uint64_t n = 0;
    // Non-digit characters are skipped and digits past 2^40 are ignored, so the value cannot
    // overflow; "12x3" reads as 123.
    for (char c : *count) n = (c >= '0' && c <= '9' && n < (uint64_t(1) << 40)) ? n * 10 + uint64_t(c - '0') : n;
    if (n > read_limits::MAX_SHARED_STRINGS) return too_many();
    // The declared count only sizes the reservation; `add` still checks the real count against the
    // limit.
    sst->items.reserve(size_t(n));
    sst->flags.reserve(size_t(n));
    return {};
  }

  Result<void> too_many() const {
    return fail("more than " + std::to_string(read_limits::MAX_SHARED_STRINGS) + " shared strings");
  }

  Result<void> add(std::string_view text) {
    if (sst->items.size() >= read_limits::MAX_SHARED_STRINGS) return too_many();
    sst->items.push_back(text);
    sst->flags.push_back(text_flags_of(text));
    return {};
  }

  // Reserves the raw length of all pieces, writes the unescaped text and then gives back the
  // unused tail: "a&amp;b" takes 7 bytes, writes 3 and returns 4. It relies on unescaping never
  // producing more bytes than it reads.
  Result<void> add_pieces() {
    size_t total = 0;
    for (const XmlToken& piece : pieces_) total += piece.text.size();
    char* dst = sst->arena.alloc(total);
    size_t n = 0;
    for (const XmlToken& piece : pieces_) {
      if (piece.kind == XmlToken::CData) {
        std::memcpy(dst + n, piece.text.data(), piece.text.size());
        n += piece.text.size();
      } else {
        n += unescape_into(dst + n, piece.text, true);
      }
    }
    sst->arena.shrink_last(total - n);
    // The length is checked after unescaping, since an entity-heavy item may be long in XML and
    // short as text.
    if (n > read_limits::MAX_CELL_TEXT) {
      return fail("shared string " + std::to_string(sst->items.size()) + " is longer than " +
                  std::to_string(read_limits::MAX_CELL_TEXT) + " bytes");
    }
    return add(std::string_view(dst, n));
  }

  std::vector<XmlToken> pieces_;
  int phonetic_ = 0;  // inside <rPh>: a reading aid, not part of the text
  bool in_item_ = false, in_text_ = false;
};

// Each round starts the buffer with the bytes carried from the last round, fills it up to
// `capacity`, and feeds everything before the last <si> start. From that start on, the bytes are
// carried into the next round.
Result<std::shared_ptr<SharedStrings>> parse_shared_strings(ZipStream& stream) {
  SharedStringsParser parser;
  const PartReader read = [&stream](char* dst, size_t capacity) { return stream.read(dst, capacity); };
  std::string buffer, carry;
  size_t capacity = STRINGS_PIECE_BYTES;
  bool at_end = false;
  while (!at_end) {
    buffer.swap(carry);
    const size_t carried = buffer.size();
    buffer.resize(capacity);
    auto filled = fill_piece(read, buffer.data(), carried, capacity, at_end);
    if (!filled) return std::unexpected(filled.error());
    const size_t size = *filled;
    const char* begin = buffer.data();
    const char* end = begin + size;
    // At the end of the part there is no next round, so everything left is fed.
    const char* cut = at_end ? end : last_start_tag(begin, end, "si");
    // A cut at the very start means one item fills the whole buffer. Capacity then doubles (4 MiB,
    // 8 MiB, 16 MiB...) until the item fits or the buffer exceeds MAX_ITEM_XML.
    if (!cut || cut == begin) {
      // One item longer than the piece: read on with a larger one, up to the bound.
      if (size > MAX_ITEM_XML) return fail("a shared string too long to read");
      capacity *= 2;
      carry.assign(begin, size);
      continue;
    }
    if (auto fed = parser.feed(std::string_view(begin, size_t(cut - begin))); !fed) {
      return std::unexpected(fed.error());
    }
    carry.assign(cut, size_t(end - cut));
    // After a successful feed the piece size returns to normal, so one long item does not enlarge
    // every later read.
    capacity = STRINGS_PIECE_BYTES;
  }
  return parser.sst;
}

// Number format kind of every cell style (the cellXfs list), by index.
Result<std::vector<NumberFormatKind>> parse_styles(std::string_view xml) {
  std::map<uint32_t, std::string> codes;
  std::vector<uint32_t> xf_formats;
  XmlScanner scanner(xml);
  XmlToken t;
  bool in_cell_xfs = false;
  // Stops at the first non-digit or once the value passes 100000000, so "12a" gives 12 and the
  // next multiply cannot overflow 32 bits.
  auto number = [](std::string_view v) {
    uint32_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9' || n > 100000000) return n;
      n = n * 10 + uint32_t(c - '0');
    }
    return n;
  };
  while (scanner.next(t)) {
    if (t.kind == XmlToken::Start) {
      if (t.name == "numFmt") {
        auto id = find_attr(t.attrs, "numFmtId");
        auto code = find_attr(t.attrs, "formatCode");
        if (id && code) codes[number(*id)] = unescaped(*code);
      } else if (t.name == "cellXfs") {
        // cellStyleXfs also holds <xf> elements; only those inside cellXfs match the indices that
        // cells use.
        in_cell_xfs = !t.self_closing;
      } else if (t.name == "xf" && in_cell_xfs) {
        auto id = find_attr(t.attrs, "numFmtId");
        // An xf without numFmtId counts as format 0.
        xf_formats.push_back(id ? number(*id) : 0);
      }
    } else if (t.kind == XmlToken::End && t.name == "cellXfs") {
      in_cell_xfs = false;
    }
  }
  if (!scanner.error().empty()) return fail(scanner.error());
  std::vector<NumberFormatKind> kinds;
  kinds.reserve(xf_formats.size());
  for (uint32_t id : xf_formats) {
    auto code = codes.find(id);
    kinds.push_back(code != codes.end() ? classify_format_code(code->second) : classify_builtin_format(id));
  }
  return kinds;
}

class XlsxReader final : public WorkbookReader {
 public:
  XlsxReader(ZipArchive zip, XlsxLimits limits) : zip_(std::move(zip)), limits_(limits) {}

  Result<void> load_workbook() {
    auto root_rels = read_relationships(zip_, "");
    if (!root_rels) return std::unexpected(root_rels.error());
    const Relationship* doc = find_type(*root_rels, "/officeDocument");
    // Without an officeDocument relationship the conventional workbook location is assumed.
    const std::string workbook = doc ? resolve("", doc->target) : std::string("xl/workbook.xml");
    auto part = zip_.read(workbook, MAX_DESCRIPTION_PART);
    if (!part) return std::unexpected(part.error());
    auto rels = read_relationships(zip_, workbook);
    if (!rels) return std::unexpected(rels.error());
    const std::string dir = directory_of(workbook);

    XmlScanner scanner(part->data);
    XmlToken t;
    bool saw_root = false;
    while (scanner.next(t)) {
      if (t.kind != XmlToken::Start) continue;
      if (t.name == "workbook") {
        saw_root = true;
      } else if (t.name == "workbookPr") {
        if (auto v = find_attr(t.attrs, "date1904")) date1904_ = *v == "1" || *v == "true";
      } else if (t.name == "sheet") {
        std::string name, id;
        for_each_attr(t.attrs, [&](std::string_view n, std::string_view v) {
          if (n == "name") name = unescaped(v);
          else if (n != local_name(n) && local_name(n) == "id") id = unescaped(v);
        });
        std::string target;
        for (const Relationship& r : *rels) {
          // The last relationship with a matching id wins. With no match the target stays empty,
          // so the sheet is still listed and `read_sheet_unguarded` reports it as having no part.
          if (r.id == id) target = resolve(dir, r.target);
        }
        // `names_` and `sheet_parts_` stay parallel, index for index.
        names_.push_back(std::move(name));
        sheet_parts_.push_back(std::move(target));
      }
    }
    if (!scanner.error().empty()) return fail(workbook + " is damaged: " + scanner.error());
    if (!saw_root) return fail(workbook + " is not a workbook");
    if (const Relationship* r = find_type(*rels, "/sharedStrings")) shared_strings_part_ = resolve(dir, r->target);
    if (const Relationship* r = find_type(*rels, "/styles")) styles_part_ = resolve(dir, r->target);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  // Exceptions from any depth, including allocation failure, become a prefixed failure instead of
  // leaving the reader.
  Result<RawSheet> read_sheet(std::string_view name) override {
    try {
      auto sheet = read_sheet_unguarded(name);
      if (!sheet) return fail(PREFIX + sheet.error().text);
      return sheet;
    } catch (const std::bad_alloc&) {
      return fail(PREFIX + "not enough memory to read sheet " + std::string(name));
    } catch (const std::exception& e) {
      return fail(PREFIX + e.what());
    }
  }

 private:
  Result<RawSheet> read_sheet_unguarded(std::string_view name) {
    size_t index = 0;
    while (index < names_.size() && names_[index] != name) ++index;
    if (index == names_.size()) return fail("no sheet named " + std::string(name));
    if (sheet_parts_[index].empty()) return fail("sheet " + std::string(name) + " has no part");

    SheetParseContext context;
    context.cell_formats = &formats_;
    context.date1904 = date1904_;
    context.max_range_cells = limits_.max_range_cells;
    // Styles are loaded before the concurrent section; `context.cell_formats` points at
    // `formats_`, which must not change while cells are placed.
    if (!styles_loaded_) {
      if (auto e = load_styles(); !e) return std::unexpected(e.error());
      styles_loaded_ = true;
    }
    const std::string& part = sheet_parts_[index];

    // The shared strings are read while the sheet's cells are scanned.
    std::optional<EngineError> shared_error;
    // The shared strings are only needed when cells are placed, not while they are scanned, so
    // loading them runs alongside the scan. The task captures locals by reference, so no path
    // returns before `group.wait()`.
    tbb::task_group group;
    if (!strings_loaded_) {
      group.run([&] {
        if (auto e = load_shared_strings(); !e) shared_error = e.error();
      });
    }
    auto stream = zip_.stream(part);
    Result<ScannedSheet> scanned = stream ? Result<ScannedSheet>() : std::unexpected(stream.error());
    bool part_failed = false;  // the zip part itself, not its cells, is at fault
    if (stream) {
      const PartReader read = [&](char* dst, size_t capacity) {
        auto got = stream->read(dst, capacity);
        // Records whether the zip read itself failed, so the message can tell a broken archive
        // from damaged sheet XML.
        part_failed |= !got;
        return got;
      };
      scanned = scan_worksheet(read, context);
    }
    group.wait();
    if (shared_error) return std::unexpected(*shared_error);
    // The flag is set only after a successful load; a failed load returns above, so the next
    // `read_sheet` tries again.
    strings_loaded_ = true;
    if (!stream) return std::unexpected(stream.error());
    if (!scanned) return fail(part_failed ? scanned.error().text : part + " is damaged: " + scanned.error().text);
    // With no shared strings part, these stay null.
    context.shared_strings = shared_strings_ ? &shared_strings_->items : nullptr;
    context.shared_flags = shared_strings_ ? &shared_strings_->flags : nullptr;

    Result<RawSheet> sheet;
    if (scanned->needs_rewrite) {
      // Comments or CDATA among the cells: the rare careful path over the whole part.
      auto whole = zip_.read(part, MAX_CAREFUL_PART);
      if (!whole) return std::unexpected(whole.error());
      sheet = parse_worksheet(whole->data, context);
    } else {
      sheet = place_cells(*scanned, context);
    }
    if (!sheet) return fail(part + " is damaged: " + sheet.error().text);
    // Text cells from shared strings view the parser's arena; storing the pointer keeps those
    // bytes alive for as long as the sheet lives.
    if (shared_strings_) sheet->storage.push_back(shared_strings_);
    return sheet;
  }

  Result<void> load_shared_strings() {
    // Falls back to the conventional name when no relationship names the part; with neither, the
    // workbook simply has no shared strings.
    if (shared_strings_part_.empty() && !zip_.contains("xl/sharedStrings.xml")) return {};
    const std::string name = shared_strings_part_.empty() ? "xl/sharedStrings.xml" : shared_strings_part_;
    auto stream = zip_.stream(name);
    if (!stream) return std::unexpected(stream.error());
    auto sst = parse_shared_strings(*stream);
    if (!sst) return fail(name + " is damaged: " + sst.error().text);
    shared_strings_ = std::move(*sst);
    return {};
  }

  Result<void> load_styles() {
    if (styles_part_.empty()) return {};
    auto part = zip_.read(styles_part_, MAX_DESCRIPTION_PART);
    if (!part) return std::unexpected(part.error());
    auto styles = parse_styles(part->data);
    if (!styles) return fail(styles_part_ + " is damaged: " + styles.error().text);
    formats_ = std::move(*styles);
    return {};
  }

  ZipArchive zip_;
  XlsxLimits limits_;
  std::vector<std::string> names_;
  std::vector<std::string> sheet_parts_;
  std::string shared_strings_part_, styles_part_;
  bool date1904_ = false;
  bool styles_loaded_ = false;
  bool strings_loaded_ = false;
  std::shared_ptr<SharedStrings> shared_strings_;
  std::vector<NumberFormatKind> formats_;
};

// Both the path and the in-memory entry points end here, so the prefix is added once and open-time
// exceptions become failures.
Result<std::unique_ptr<WorkbookReader>> finish_open(Result<ZipArchive> zip, XlsxLimits limits) {
  try {
    if (!zip) return fail(PREFIX + zip.error().text);
    auto reader = std::make_unique<XlsxReader>(std::move(*zip), limits);
    if (auto loaded = reader->load_workbook(); !loaded) return fail(PREFIX + loaded.error().text);
    return std::unique_ptr<WorkbookReader>(std::move(reader));
  } catch (const std::bad_alloc&) {
    return fail(PREFIX + "not enough memory");
  } catch (const std::exception& e) {
    return fail(PREFIX + e.what());
  }
}

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_xlsx(const std::string& path) {
  return finish_open(ZipArchive::open_file(path), XlsxLimits{});
}

Result<std::unique_ptr<WorkbookReader>> open_xlsx_memory(std::string bytes, XlsxLimits limits) {
  return finish_open(ZipArchive::open_memory(std::move(bytes)), limits);
}

}  // namespace varnetta::engine::workbook

/*
 * Reads an xlsx template from its zip bytes into a TemplatePackage that output workbooks are built
 * from. load finds the workbook, its relationships and its styles. read_sheets then resolves each
 * sheet's part, cuts its XML into the pieces that copies change, and picks up the sheet's filter
 * range and comments. read_styles appends a red fill and splits out the cell formats, and
 * read_strings keeps the shared strings. A missing or malformed required part ends the load with a
 * "模板文件无效" fault, and all parts are scanned with plain string searches.
 */
#include <map>
#include <string>

#include "engine/output/xlsx_internals.h"

namespace varnetta::engine::output {

using namespace xlsx_internals;

TemplatePackage::~TemplatePackage() = default;

std::vector<std::string> TemplatePackage::sheet_names() const {
  std::vector<std::string> names;
  // Names come back in workbook order.
  for (const auto& s : data_->sheets) names.push_back(s.name);
  return names;
}

namespace {

using PackageParts = std::map<std::string, std::string>;

std::unexpected<EngineError> template_fault(const std::string& what) { return fail("模板文件无效：" + what); }

const std::string* find_part(const PackageParts& parts, const std::string& name) {
  auto it = parts.find(name);
  // Returns a pointer into the map, or nullptr when the package has no such part.
  return it == parts.end() ? nullptr : &it->second;
}

// Sheet position (from 0) -> the range of its filter, from the workbook's defined names.
Result<std::map<uint32_t, std::string>> filter_ranges(const std::string& workbook) {
  std::map<uint32_t, std::string> filters;
  // Walks every definedName element. Only a _xlnm._FilterDatabase name that carries a localSheetId
  // is kept.
  for (size_t at = 0; (at = workbook.find("<definedName ", at)) != std::string::npos;) {
    auto open_end = workbook.find('>', at);
    auto close = workbook.find("</definedName>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) return template_fault("workbook.xml");
    std::string_view tag(workbook.data() + at, open_end + 1 - at);
    std::string value = xml_unescape(std::string_view(workbook).substr(open_end + 1, close - open_end - 1));
    if (attr(tag, "name") == "_xlnm._FilterDatabase" && attr(tag, "localSheetId")) {
      // "'S'!$A$4:$M$4" keeps "$A$4:$M$4". The last '!' is used because a quoted sheet name may
      // itself contain one.
      auto bang = value.rfind('!');
      if (bang != std::string::npos) filters[uint32_t(std::stoul(*attr(tag, "localSheetId")))] = value.substr(bang + 1);
    }
    // Searching resumes at the closing tag, so the next match is the following element.
    at = close;
  }
  return filters;
}

// The sheet's XML cut where the copies differ: before the dimension's ref value, after it
// up to the end of the rows, and from there on; with the column styles and the extent.
Result<void> cut_sheet_xml(TemplatePackage::Sheet& s, std::string text) {
  // A self-closing sheetData is expanded so there is always a closing tag to cut at; 12 is the
  // length of "<sheetData/>".
  if (auto empty = text.find("<sheetData/>"); empty != std::string::npos)
    text.replace(empty, 12, "<sheetData></sheetData>");
  auto end_data = text.find("</sheetData>");
  if (end_data == std::string::npos) return template_fault("sheet " + s.name + " has no sheetData");
  std::string head = text.substr(0, end_data);
  s.tail = text.substr(end_data);
  // The first sheet of each output workbook is selected when it is saved.
  for (size_t at; (at = head.find(" tabSelected=\"1\"")) != std::string::npos;) head.erase(at, 16);
  // Each col element gives its style to every column from min to max, capped at 16384. For
  // example, min 2, max 4, style 7 sets entries 2, 3 and 4 to 7.
  for (auto col : tags(head, "col")) {
    uint32_t lo = std::stoul(attr(col, "min").value_or("0")), hi = std::stoul(attr(col, "max").value_or("0"));
    uint32_t style = std::stoul(attr(col, "style").value_or("0"));
    hi = std::min<uint32_t>(hi, 16384);
    if (s.column_style.size() <= hi) s.column_style.resize(hi + 1, 0);
    for (uint32_t c = lo; c <= hi; ++c) s.column_style[c] = style;
  }
  // last_row becomes the highest row number the template itself uses.
  for (auto row : tags(head, "row")) s.last_row = std::max(s.last_row, row_number(attr(row, "r").value_or("")));
  auto dim = head.find("<dimension ref=\"");
  if (dim == std::string::npos) {
    s.head = head;
    return {};
  }
  // 16 is the length of `<dimension ref="`, so start is the first character of the value.
  auto start = dim + 16, stop = head.find('"', start);
  std::string ref = head.substr(start, stop - start);
  auto colon = ref.find(':');
  // "A1:M4" gives "M4" and a single-cell "A1" gives itself; last_col takes the column of that
  // cell.
  std::string last = colon == std::string::npos ? ref : ref.substr(colon + 1);
  s.last_col = column_number(last);
  s.has_dimension = true;
  // head ends just after the opening quote and body begins at the closing quote, so a copy writes
  // its own extent in between.
  s.head = head.substr(0, start);
  s.body = head.substr(stop);
  return {};
}

// "xl/worksheets/../x" as "xl/x".
std::string resolved_path(std::string path) {
  // Each "/../" is removed together with the segment before it, so
  // "xl/worksheets/../comments1.xml" becomes "xl/comments1.xml".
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
  // For "xl/worksheets/sheet1.xml" this looks up "xl/worksheets/_rels/sheet1.xml.rels".
  const std::string* rels = find_part(parts, folder + "_rels/" + target.substr(slash + 1) + ".rels");
  // A sheet without relationships has no comments, and that is not an error.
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
      // Any other related part, such as a table or another drawing, ends the load.
      return template_fault("sheet " + s.name + " has an unsupported part " + t);
    }
  }
  return {};
}

// The workbook's sheets in order, each with its parts.
Result<std::vector<TemplatePackage::Sheet>> read_sheets(const PackageParts& parts, const std::string& workbook,
                                                        const std::string& workbook_rels) {
  std::map<std::string, std::string> targets;
  // Relationship Id to target path. A sheet whose r:id is absent here gets an empty target and
  // fails below as a missing sheet.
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
    // An absolute target drops its leading slash, and a relative one is taken from "xl/".
    if (target.starts_with("/")) target = target.substr(1);
    else target = "xl/" + target;
    const std::string* xml = find_part(parts, target);
    if (!xml) return template_fault("missing sheet " + s.name);
    if (auto cut = cut_sheet_xml(s, *xml); !cut) return std::unexpected(cut.error());
    // Filters are matched by sheet position, because localSheetId counts sheets from 0 in workbook
    // order.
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
  // Fills are numbered from 0, so the old count becomes the new fill's index. A count of 2 makes
  // the red fill index 2 and the count is rewritten to 3.
  d.red_fill = uint32_t(std::stoul(attr(fills_tag, "count").value_or("0")));
  st.insert(fills_end,
            "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFF0000\"/><bgColor indexed=\"64\"/>"
            "</patternFill></fill>");
  // The insert lies after the <fills tag, so fills still points at that tag when it is replaced.
  st.replace(fills, fills_tag.size(), with_attr(fills_tag, "count", std::to_string(d.red_fill + 1)));
  auto xfs_start = st.find("<cellXfs");
  auto xfs_end = st.find("</cellXfs>");
  if (xfs_start == std::string::npos || xfs_end == std::string::npos)
    return template_fault("styles.xml has no cellXfs");
  // Each xf runs either to its self-closing "/>" or to its "</xf>". The elements are kept in
  // order, so their positions stay the style indexes.
  for (size_t at = st.find('>', xfs_start) + 1; (at = st.find("<xf", at)) < xfs_end;) {
    auto gt = st.find('>', at);
    size_t end = st[gt - 1] == '/' ? gt + 1 : st.find("</xf>", gt) + 5;
    d.xfs.push_back(st.substr(at, end - at));
    at = end;
  }
  d.styles_head = st.substr(0, xfs_start);
  // 10 is the length of "</cellXfs>". The cellXfs element itself is left out of head and tail so
  // it can be rebuilt from xfs with derived formats appended.
  d.styles_tail = st.substr(xfs_end + 10);
  return {};
}

// The template's own shared strings, which its sheets' cells refer to by position.
void read_strings(TemplatePackage::Data& d, const std::string& sst) {
  auto open = sst.find("<sst");
  auto body = sst.find('>', open) + 1;
  auto close = sst.find("</sst>");
  // A missing or malformed sst leaves the strings empty and the count at zero.
  if (open == std::string::npos || close == std::string::npos || body > close) return;
  d.strings = sst.substr(body, close - body);
  // Only "<si>" and "<si/>" are counted, not longer tag names that begin with "si".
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
  // fullCalcOnLoad="1" makes the spreadsheet program recompute every formula when the file is
  // opened. An absent calcPr is supplied so the attribute always has an element to sit on.
  d.calc_pr = with_attr(calc.empty() ? std::string("<calcPr/>") : std::string(calc[0]), "fullCalcOnLoad", "1");
  auto sheets = read_sheets(*entries, *workbook, *workbook_rels);
  if (!sheets) return std::unexpected(sheets.error());
  d.sheets = std::move(*sheets);
  if (auto read = read_styles(d, *styles); !read) return std::unexpected(read.error());
  // Shared strings, theme and core properties are optional; an absent part simply leaves its field
  // empty.
  if (const std::string* sst = find_part(*entries, "xl/sharedStrings.xml")) read_strings(d, *sst);
  if (const std::string* theme = find_part(*entries, "xl/theme/theme1.xml")) d.theme = *theme;
  if (const std::string* core = find_part(*entries, "docProps/core.xml")) d.core = *core;
  return std::shared_ptr<const TemplatePackage>(std::move(pkg));
}

}  // namespace varnetta::engine::output

/*
 * Assembles an .xlsx package from an OutputWorkbook and saves it. Each package part is built as
 * XML text by its own function, and write_package adds the parts to a ZipWriter in a fixed order.
 * Sheets and the shared string table are handled differently: their bodies were already deflated
 * into pieces while cells were written, so only a head and a tail are deflated here and chained
 * with those pieces. Relationship ids must agree across parts: sheets take rId1 to rIdN, and
 * external links, theme, styles and strings follow. save checks the sheets' order flags and
 * finishes the streams, then writes to a locked temporary file beside the target and commits it by
 * rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/output/xlsx_internals.h"
#include "engine/staged_file.h"

namespace varnetta::engine::output {

using namespace xlsx_internals;

namespace {

// Renumbers a template comment drawing as drawing number `drawing`. The o:idmap data attribute
// becomes that number, and each "_x0000_s<digits>" shape id moves from the old 1024-block to the
// new one while keeping its offset. Example: with idmap data "1" and drawing 3, _x0000_s1025
// becomes _x0000_s3073 (1025 − 1024 + 3072).
std::string vml_for(std::string vml, uint32_t drawing) {
  // Shape ids are numbered per drawing (1024 to a block); two copies of one template
  // sheet in a workbook must not share them.
  uint32_t old_block = 1;
  // Without an idmap tag, old_block stays 1, so ids are shifted as if the template used block 1.
  auto idmap = vml.find("<o:idmap ");
  if (idmap != std::string::npos) {
    auto tag_end = vml.find('>', idmap);
    std::string tag = vml.substr(idmap, tag_end + 1 - idmap);
    // A tag without a data attribute counts as block 1.
    old_block = uint32_t(std::stoul(attr(tag, "data").value_or("1")));
    // The tag is rewritten in place before the scan; its data value holds no "_x0000_s", so the
    // scan below does not touch it.
    vml.replace(idmap, tag.size(), with_attr(tag, "data", std::to_string(drawing)));
  }
  std::string out;
  const std::string key = "_x0000_s";
  size_t at = 0;
  // Text from `at` up to each id's digits is copied as is, then the recomputed id is appended.
  for (size_t hit; (hit = vml.find(key, at)) != std::string::npos;) {
    size_t digits = hit + key.size(), end = digits;
    while (end < vml.size() && vml[end] >= '0' && vml[end] <= '9') ++end;
    out.append(vml, at, digits - at);
    // A key with no digits after it is copied unchanged, and the scan resumes right after it.
    if (end > digits) {
      uint64_t id = std::stoull(vml.substr(digits, end - digits));
      append_uint(out, id - uint64_t(old_block) * 1024 + uint64_t(drawing) * 1024);
    }
    at = end;
  }
  // Copies whatever follows the last id.
  out.append(vml, at);
  return out;
}

// The template's document properties with the creation and change times of this save
// rather than the template's own.
std::string stamped_core(std::string core) {
  // The stamp is UTC in the form YYYY-MM-DDTHH:MM:SSZ: 20 characters plus the terminator, so 32
  // bytes suffice.
  char now[32];
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Only the first occurrence of each tag is changed. A tag that is absent, or whose text has no
  // end, is left alone.
  for (std::string_view tag : {"<dcterms:created", "<dcterms:modified"}) {
    auto at = core.find(tag);
    if (at == std::string::npos) continue;
    auto start = core.find('>', at), end = core.find('<', start);
    if (start == std::string::npos || end == std::string::npos) continue;
    // Replaces the element's whole text between '>' and the next '<', whatever its old length.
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
  // Any other path, such as a relative one, is written exactly as given.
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
  // Defaults by extension cover .rels, .xml and .vml, so relationship parts and comment drawings
  // need no override. Every fixed part that write_package always writes gets its own override
  // here.
  std::string types =
      std::string(kXmlHead) +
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
  // The theme and core overrides appear only when the template had those parts, the same condition
  // under which write_package writes them.
  if (!d.theme.empty())
    types +=
        "<Override PartName=\"/xl/theme/theme1.xml\" ContentType=\"application/vnd.openxmlformats-"
        "officedocument.theme+xml\"/>";
  if (!d.core.empty())
    types +=
        "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package."
        "core-properties+xml\"/>";
  for (size_t j = 0; j < sheets_.size(); ++j) {
    std::string n = std::to_string(j + 1);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    // A comments override is listed only when the sheet's model has a comments part; it uses the
    // same number n as add_sheet_comments.
    if (!sheets_[j]->model_->comments.empty())
      types += "<Override PartName=\"/xl/comments" + n +
               ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml\"/>";
  }
  // External link parts are numbered from 1 in externals_ order, matching the names
  // add_external_link gives them.
  for (size_t e = 0; e < externals_.size(); ++e)
    types += "<Override PartName=\"/xl/externalLinks/externalLink" + std::to_string(e + 1) +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.externalLink+xml\"/>";
  return types + "</Types>";
}

namespace {

// The root relationships: the workbook is rId1, app properties rId2, and core properties rId3 only
// when with_core is set.
std::string root_rels_part(bool with_core) {
  std::string rels = std::string(kXmlHead) +
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"" +
                     kRelNs +
                     "officeDocument\" Target=\"xl/workbook.xml\"/>"
                     "<Relationship Id=\"rId2\" Type=\"" +
                     kRelNs + "extended-properties\" Target=\"docProps/app.xml\"/>";
  if (with_core)
    rels +=
        "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/"
        "metadata/core-properties\" Target=\"docProps/core.xml\"/>";
  return rels + "</Relationships>";
}

// A fixed extended-properties part naming the application; nothing in it depends on the workbook.
std::string app_part() {
  return std::string(kXmlHead) +
         "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
         "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
         "<Application>Varnetta</Application></Properties>";
}

}  // namespace

std::string OutputWorkbook::workbook_part() const {
  const auto& d = package_->data();
  // The template's workbook properties are inserted verbatim; the book view sizes are fixed
  // values.
  std::string workbook =
      std::string(kXmlHead) +
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
      d.workbook_pr +
      "<bookViews><workbookView xWindow=\"240\" yWindow=\"15\" windowWidth=\"16095\" windowHeight=\"9660\"/>"
      "</bookViews><sheets>";
  // Defined names are gathered during the sheet loop but written after externalReferences, since
  // SpreadsheetML orders definedNames after that element.
  std::string names;
  for (size_t j = 0; j < sheets_.size(); ++j) {
    const auto& s = *sheets_[j];
    std::string n = std::to_string(j + 1);
    workbook += "<sheet name=\"";
    append_attr(workbook, s.name());
    // Both sheetId and r:id use j+1, matching the rId numbering in workbook_rels_part.
    workbook += "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    if (!s.model_->filter_range.empty()) {
      // localSheetId is the zero-based sheet position j, unlike the one-based sheetId.
      names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(j) + "\" hidden=\"1\">";
      // For example, sheet "Bob's" with range "$A$4:$Q$4" gives 'Bob''s'!$A$4:$Q$4, which is then
      // escaped for the attribute.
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
  // The template's calculation properties close the workbook, after definedNames.
  return workbook + d.calc_pr + "</workbook>";
}

std::string OutputWorkbook::workbook_rels_part() const {
  std::string rels =
      std::string(kXmlHead) + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t j = 0; j < sheets_.size(); ++j) {
    std::string n = std::to_string(j + 1);
    rels +=
        "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelNs + "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
  }
  // Ids continue after the sheets in the order externals, theme, styles, strings. Example: with 2
  // sheets, 1 external and a theme, the external is rId3, theme rId4, styles rId5 and strings
  // rId6. Changing this order also requires changing the external ids in workbook_part.
  size_t next_rid = sheets_.size() + 1;
  auto rid = [&] { return "rId" + std::to_string(next_rid++); };
  for (size_t e = 0; e < externals_.size(); ++e)
    rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs +
            "externalLink\" Target=\"externalLinks/externalLink" + std::to_string(e + 1) + ".xml\"/>";
  // The theme relationship is written only when the template had a theme; otherwise styles takes
  // its id.
  if (!package_->data().theme.empty())
    rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs + "theme\" Target=\"theme/theme1.xml\"/>";
  rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs + "styles\" Target=\"styles.xml\"/>";
  rels += "<Relationship Id=\"" + rid() + "\" Type=\"" + kRelNs + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  return rels + "</Relationships>";
}

std::string OutputWorkbook::styles_part() const {
  const auto& d = package_->data();
  // cellXfs is rebuilt from the style list, which starts as the template's xfs and grows through
  // derived_style. The count is taken now, so styles derived while writing cells are included. The
  // template's text around cellXfs is kept.
  std::string styles = d.styles_head + "<cellXfs count=\"" + std::to_string(styles_->xfs.size()) + "\">";
  for (const auto& xf : styles_->xfs) styles += xf;
  return styles + "</cellXfs>" + d.styles_tail;
}

// The table's head and tail are deflated here; its body was deflated as the texts came.
Result<void> OutputWorkbook::add_shared_strings(ZipWriter& zip) const {
  // uniqueCount is strings_->next: the template's own string count plus every new text added by
  // shared_string. The template's <si> elements come first, so their indices stay 0 to
  // string_count−1.
  std::string head = std::string(kXmlHead) +
                     "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" uniqueCount=\"" +
                     std::to_string(strings_->next) + "\">" + package_->data().strings;
  DeflatePiece first = deflate_piece(head, kLevel);
  DeflatePiece last = deflate_piece("</sst>", kLevel);
  // EntryBuilder chains each piece's CRC and size, so the entry covers head, body pieces and tail
  // as one uncompressed stream.
  EntryBuilder e;
  e.add(first);
  for (const auto& p : strings_->body.pieces()) e.add(p);
  e.add(last);
  // If any single piece failed to compress, the whole entry fails.
  if (!e.ok) return fail("压缩共享字符串失败");
  return zip.add("xl/sharedStrings.xml", e.done());
}

// The model's head with this copy's extent, and the selection on the workbook's first sheet.
std::string OutputWorkbook::sheet_head(size_t j) const {
  const auto& s = *sheets_[j];
  const auto& m = *s.model_;
  std::string head = m.head;
  // The model head ends just before the dimension ref's value, and the model body resumes right
  // after it. For example, a model ending at Q4 with cells written up to row 250 and column L
  // gives "A1:Q250".
  if (m.has_dimension) {
    std::string ref = "A1:";
    append_column(ref, std::max(m.last_col, s.max_col_));
    append_uint(ref, std::max(m.last_row, s.max_row_));
    head += ref;
  }
  head += m.body;
  // Only the first sheet of the workbook gets tabSelected. The offset 11 is the length of
  // "<sheetView ", so the attribute goes right after the element name.
  if (j == 0) {
    auto view = head.find("<sheetView ");
    if (view != std::string::npos) head.insert(view + 11, "tabSelected=\"1\" ");
  }
  return head;
}

Result<void> OutputWorkbook::add_sheet(ZipWriter& zip, size_t j) const {
  const auto& s = *sheets_[j];
  // The part is this head, then the rows rows_ already deflated, then the model's tail; save must
  // have finished rows_ before this runs.
  DeflatePiece first = deflate_piece(sheet_head(j), kLevel);
  DeflatePiece last = deflate_piece(s.model_->tail, kLevel);
  EntryBuilder e;
  e.add(first);
  for (const auto& p : s.rows_.pieces()) e.add(p);
  e.add(last);
  if (!e.ok) return fail("压缩工作表“" + s.name() + "”失败");
  // The part name sheet<j+1>.xml matches the content types and the workbook relationships.
  return zip.add("xl/worksheets/sheet" + std::to_string(j + 1) + ".xml", e.done());
}

// The comments of sheet j and their drawing, with the relationships that tie them to it.
Result<void> OutputWorkbook::add_sheet_comments(ZipWriter& zip, size_t j) const {
  const auto& m = *sheets_[j]->model_;
  // A sheet with neither comments nor a drawing gets no relationships part at all.
  if (m.comments.empty() && m.vml.empty()) return {};
  std::string n = std::to_string(j + 1);
  // The relationship ids are the template sheet's own, so they agree with the references in the
  // model's sheet XML.
  std::string rels =
      std::string(kXmlHead) + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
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
  // Sheet names appear in the order storage_formula first met them.
  for (const auto& sheet : book.sheets) {
    link += "<sheetName val=\"";
    append_attr(link, sheet);
    link += "\"/>";
  }
  link += "</sheetNames></externalBook></externalLink>";
  std::string rels = std::string(kXmlHead) +
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"" +
                     kRelNs + "externalLinkPath\" Target=\"";
  append_attr(rels, link_target(book.path));
  // TargetMode External marks the target as lying outside the package.
  rels += "\" TargetMode=\"External\"/></Relationships>";
  if (auto r = zip.add_bytes("xl/externalLinks/externalLink" + n + ".xml", link); !r) return r;
  return zip.add_bytes("xl/externalLinks/_rels/externalLink" + n + ".xml.rels", rels);
}

// Every part in the package's order, then the archive's directory.
Result<void> OutputWorkbook::write_package(std::FILE* f) const {
  const auto& d = package_->data();
  // Each add stops the save at the first failure; zip.finish writes the archive's directory after
  // the last part.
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
  // Nothing is written if the workbook is empty, or if any sheet has rows or columns out of order
  // or a row still open.
  if (sheets_.empty()) return failed("工作簿中没有工作表");
  for (auto& s : sheets_)
    if (s->out_of_order_ || s->in_row_) return failed("工作表“" + s->name() + "”的行或列次序错误");

  // Finishing pushes the remaining row and string buffers into their deflated pieces.
  // write_package reads those pieces, so this must come first.
  for (auto& s : sheets_) s->rows_.finish();
  strings_->body.finish();

  // Temporary file beside the target, renamed into place only when complete. It stays
  // locked until then, so a later save can tell a killed writer's leftover from it.
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // For example, target "out/a.xlsx" is staged as "out/.a.xlsx.XXXXXX". Staging in the same folder
  // keeps the final rename within one filesystem.
  auto staged = StagedFile::create((folder / ("." + path.filename().string() + ".XXXXXX")).string());
  if (!staged) return failed(staged.error().text);
  ::fchmod(staged->fd(), 0644);
  // The stream closes its own descriptor; the staged file keeps the lock until the rename.
  int fd = ::fcntl(staged->fd(), F_DUPFD_CLOEXEC, 0);
  // fclose closes only this close-on-exec duplicate. If fcntl or fdopen fails, errno is saved
  // before close can change it.
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!f) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return failed(std::strerror(e));
  }
  // A 1 MiB full buffer batches the many small writes the zip writer makes.
  std::setvbuf(f, nullptr, _IOFBF, size_t(1) << 20);

  auto written = write_package(f);
  // Data are flushed and fsync'd before closing, so the committed file's content is on disk.
  if (written && (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)) written = fail(std::strerror(errno));
  bool closed = std::fclose(f) == 0;
  // A close failure is reported only when every step before it succeeded, so the first error is
  // the one returned.
  if (written && !closed) written = fail(std::strerror(errno));
  if (written) written = staged->commit(path);
  // On any failure the staged file is never committed to the target path.
  if (!written) return failed(written.error().text);  // the staged file goes with it
  return {};
}

}  // namespace varnetta::engine::output

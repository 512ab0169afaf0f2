/*
 * Turns a saved workbook back into plain data. read() unpacks every zip entry, then builds the
 * shared-string list and the cellXfs list. cells() resolves shared-string indexes through that
 * list, so read() must fill it before cells are parsed. Style ids are positions in xfs, which
 * number_format_00 and red_fill inspect.
 */
#pragma once
// Saves an output workbook into a fresh folder and reads its parts back with our zip reader:
// cells by reference (value, formula, type, style) and the cell formats they use.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/output/templates.h"
#include "engine/output/xlsx_writer.h"
#include "engine/output/zip_archive.h"

namespace varnetta::engine::output::testing {

struct Cell {
  std::string type;     // "", "s", "inlineStr", "e"
  std::string value;    // number text, or the resolved text
  std::string formula;  // stored formula text, unescaped
  // True only when the cell holds <v> or an inline <t>; a formula with no cached result leaves it
  // false.
  bool has_value = false;
  // Index into the cellXfs list, or 0 when the cell has no s attribute.
  uint32_t style = 0;
};

inline std::string unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#13;", "\r"}, {"&amp;", "&"}})
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  return s;
}

// The value of attribute `name` in a start tag, or "".
inline std::string attribute(std::string_view tag, std::string_view name) {
  // Without the leading space, looking for s would also match the tail of any attribute name
  // ending in s.
  std::string key = " " + std::string(name) + "=\"";
  auto at = tag.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  return std::string(tag.substr(at, tag.find('"', at) - at));
}

// The text of the first element `name` inside `xml` (its start tag may carry attributes), or "".
inline std::string element_text(std::string_view xml, std::string_view name) {
  std::string open = "<" + std::string(name);
  for (size_t at = 0; (at = xml.find(open, at)) != std::string_view::npos; at += open.size()) {
    char next = xml[at + open.size()];
    // Only an exact tag name counts: for name t, a tag such as <tabColor is skipped, and so is a
    // self-closing <t/>.
    if (next != '>' && next != ' ') continue;
    auto start = xml.find('>', at) + 1;
    return std::string(xml.substr(start, xml.find("</" + std::string(name) + ">", start) - start));
  }
  return "";
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp fills in the XXXXXX in place, so each folder is new.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnetta-out-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // Sorted so tests can compare the whole list of names directly.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

struct WrittenBook {
  // Maps each zip entry name to its uncompressed text.
  std::map<std::string, std::string> parts;
  // Shared strings in table order, so a cell's index picks its text.
  std::vector<std::string> strings;
  // Each <xf> of cellXfs, in order, so a cell's s attribute is its index here.
  std::vector<std::string> xfs;

  static WrittenBook read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto entries = read_zip_entries(std::as_bytes(std::span(bytes.data(), bytes.size())));
    EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().text);
    WrittenBook b;
    if (!entries) return b;
    b.parts = *entries;
    const std::string& sst = b.parts["xl/sharedStrings.xml"];
    for (size_t at = 0; (at = sst.find("<si>", at)) != std::string::npos;) {
      auto end = sst.find("</si>", at);
      // Only the first <t> of each <si> is kept.
      b.strings.push_back(unescape(element_text(std::string_view(sst).substr(at, end - at), "t")));
      at = end;
    }
    const std::string& styles = b.parts["xl/styles.xml"];
    // Starting at <cellXfs and stopping at its closing tag leaves out every <xf> of other style
    // lists.
    auto xfs = styles.substr(styles.find("<cellXfs"));
    // Lazy matching takes either a self-closing xf or one with children up to its first </xf>.
    static const std::regex xf("<xf [^>]*?(/>|>.*?</xf>)");
    for (std::sregex_iterator it(xfs.begin(), xfs.begin() + xfs.find("</cellXfs>"), xf), end; it != end; ++it)
      b.xfs.push_back((*it)[0]);
    return b;
  }

  // Cells of the sheet at position `index` (1-based) from row 5 down. Parsed by hand: a
  // regular expression over a long cell would recurse beyond the stack.
  std::map<std::string, Cell> cells(int index) const {
    std::map<std::string, Cell> out;
    const std::string& xml = parts.at("xl/worksheets/sheet" + std::to_string(index) + ".xml");
    for (size_t at = 0; (at = xml.find("<c r=\"", at)) != std::string::npos;) {
      auto tag_end = xml.find('>', at);
      std::string_view tag(xml.data() + at, tag_end - at);
      bool empty = tag.ends_with("/");
      auto close = empty ? tag_end : xml.find("</c>", tag_end);
      std::string_view inner =
          empty ? std::string_view() : std::string_view(xml).substr(tag_end + 1, close - tag_end - 1);
      at = close;
      std::string ref(attribute(tag, "r"));
      auto digits = ref.find_first_of("0123456789");
      // Rows 1 to 4 are skipped.
      if (std::stoul(ref.substr(digits)) < 5) continue;
      Cell c;
      auto style = attribute(tag, "s");
      c.style = style.empty() ? 0 : std::stoul(std::string(style));
      c.type = attribute(tag, "t");
      c.formula = unescape(element_text(inner, "f"));
      if (inner.find("<v>") != std::string_view::npos) {
        c.has_value = true;
        std::string v = element_text(inner, "v");
        // For type s the stored value is a shared-string index, resolved here to its text.
        c.value = c.type == "s" ? strings.at(std::stoul(v)) : v;
      } else if (inner.find("<t") != std::string_view::npos) {
        c.has_value = true;
        c.value = unescape(element_text(inner, "t"));
      }
      out[ref] = c;
    }
    return out;
  }

  // numFmtId 2 is the built-in 0.00 number format.
  bool number_format_00(uint32_t style) const { return xfs.at(style).find("numFmtId=\"2\"") != std::string::npos; }
  bool red_fill(uint32_t style) const {
    const std::string& styles = parts.at("xl/styles.xml");
    auto fills = styles.substr(styles.find("<fills"), styles.find("</fills>") - styles.find("<fills"));
    size_t red = 0, count = 0;
    // Counts the <fill> entries and keeps the index of the last one whose body contains FFFF0000.
    // A style counts as red when its xf uses that fillId.
    for (size_t at = 0; (at = fills.find("<fill>", at)) != std::string::npos; at += 6, ++count)
      if (fills.find("FFFF0000", at) < fills.find("</fill>", at)) red = count;
    return xfs.at(style).find("fillId=\"" + std::to_string(red) + "\"") != std::string::npos;
  }
};

inline std::shared_ptr<const TemplatePackage> template_of(BalanceStyle style) {
  auto bytes = template_for_style(style);
  EXPECT_TRUE(bytes.has_value());
  auto pkg = TemplatePackage::load(*bytes);
  EXPECT_TRUE(pkg.has_value()) << (pkg ? "" : pkg.error().text);
  return *pkg;
}

}  // namespace varnetta::engine::output::testing

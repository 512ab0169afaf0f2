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
  bool has_value = false;
  uint32_t style = 0;
};

inline std::string unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#13;", "\r"}, {"&amp;", "&"}})
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  return s;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnetta-out-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

struct WrittenBook {
  std::map<std::string, std::string> parts;
  std::vector<std::string> strings;
  std::vector<std::string> xfs;

  static WrittenBook read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto entries = read_zip_entries(std::as_bytes(std::span(bytes.data(), bytes.size())));
    EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().text);
    WrittenBook b;
    if (!entries) return b;
    b.parts = *entries;
    static const std::regex si("<si>(?:<t>|<t xml:space=\"preserve\">)([^<]*)</t></si>");
    const std::string& sst = b.parts["xl/sharedStrings.xml"];
    for (std::sregex_iterator it(sst.begin(), sst.end(), si), end; it != end; ++it)
      b.strings.push_back(unescape((*it)[1]));
    const std::string& styles = b.parts["xl/styles.xml"];
    auto xfs = styles.substr(styles.find("<cellXfs"));
    static const std::regex xf("<xf [^>]*?(/>|>.*?</xf>)");
    for (std::sregex_iterator it(xfs.begin(), xfs.begin() + xfs.find("</cellXfs>"), xf), end; it != end; ++it)
      b.xfs.push_back((*it)[0]);
    return b;
  }

  // Cells of the sheet at position `index` (1-based) from row 5 down.
  std::map<std::string, Cell> cells(int index) const {
    std::map<std::string, Cell> out;
    const std::string& xml = parts.at("xl/worksheets/sheet" + std::to_string(index) + ".xml");
    static const std::regex cell("<c r=\"([A-Z]+)(\\d+)\"(?: s=\"(\\d+)\")?(?: t=\"(\\w+)\")?>(.*?)</c>");
    static const std::regex v("<v>([^<]*)</v>"), f("<f>([^<]*)</f>"), t("<t[^>]*>([^<]*)</t>");
    for (std::sregex_iterator it(xml.begin(), xml.end(), cell), end; it != end; ++it) {
      if (std::stoul((*it)[2]) < 5) continue;
      Cell c;
      c.style = (*it)[3].matched ? std::stoul((*it)[3]) : 0;
      c.type = (*it)[4];
      std::string inner = (*it)[5];
      std::smatch m;
      if (std::regex_search(inner, m, f)) c.formula = unescape(m[1]);
      if (std::regex_search(inner, m, v)) {
        c.has_value = true;
        c.value = c.type == "s" ? strings.at(std::stoul(m[1])) : std::string(m[1]);
      } else if (std::regex_search(inner, m, t)) {
        c.has_value = true;
        c.value = unescape(m[1]);
      }
      out[std::string((*it)[1]) + std::string((*it)[2])] = c;
    }
    return out;
  }

  bool number_format_00(uint32_t style) const { return xfs.at(style).find("numFmtId=\"2\"") != std::string::npos; }
  bool red_fill(uint32_t style) const {
    const std::string& styles = parts.at("xl/styles.xml");
    auto fills = styles.substr(styles.find("<fills"), styles.find("</fills>") - styles.find("<fills"));
    size_t red = 0, count = 0;
    for (size_t at = 0; (at = fills.find("<fill>", at)) != std::string::npos; at += 6, ++count)
      if (fills.find("FFFF0000", at) < fills.find("</fill>", at)) red = count;
    return xfs.at(style).find("fillId=\"" + std::to_string(red) + "\"") != std::string::npos;
  }
};

inline std::shared_ptr<const TemplatePackage> template_of(std::string_view style) {
  auto bytes = template_for_style(style);
  EXPECT_TRUE(bytes.has_value());
  auto pkg = TemplatePackage::load(*bytes);
  EXPECT_TRUE(pkg.has_value()) << (pkg ? "" : pkg.error().text);
  return *pkg;
}

}  // namespace varnetta::engine::output::testing

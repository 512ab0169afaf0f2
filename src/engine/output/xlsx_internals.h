#pragma once
// What the package writer's three files share: the XML helpers, and the state of a
// template, of a workbook's strings and of its styles. Included by xlsx_writer.cpp (sheets
// and cells), template_package.cpp (reading the template) and xlsx_package.cpp (the
// package's parts) only.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/output/deflate_stream.h"
#include "engine/output/xlsx_writer.h"
#include "engine/output/zip_archive.h"

namespace varnetta::engine::output {

namespace xlsx_internals {

// libdeflate's level 6 is the fastest of its levels whose files are no larger than zlib's
// level 6 made them (11 % smaller on a journal, in two thirds of zlib's time); level 5 is a
// third faster again but 2 % larger.
inline constexpr int kLevel = 6;
// The shared string table stops taking new texts beyond this many bytes; later new texts
// are written inline, so a huge sheet cannot make the table's index grow without bound.
inline constexpr size_t kStringIndexBytes = size_t(64) << 20;

inline constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

inline std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  std::string key = " " + std::string(name) + "=\"";
  auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  auto end = tag.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(at, end - at));
}

// Each start tag `<name ...>` of the text, in order.
inline std::vector<std::string_view> tags(std::string_view xml, std::string_view name) {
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

inline std::string xml_unescape(std::string_view s) {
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

inline void append_attr(std::string& out, std::string_view text) {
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

inline void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void append_column(std::string& out, uint32_t col) {
  char buf[8];
  int n = 0;
  while (col > 0) {
    buf[n++] = char('A' + (col - 1) % 26);
    col = (col - 1) / 26;
  }
  while (n > 0) out += buf[--n];
}

inline uint32_t column_number(std::string_view ref) {
  uint32_t col = 0;
  for (char c : ref) {
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + uint32_t(c - 'A' + 1);
  }
  return col;
}

inline uint32_t row_number(std::string_view ref) {
  uint32_t row = 0;
  for (char c : ref)
    if (c >= '0' && c <= '9') row = row * 10 + uint32_t(c - '0');
  return row;
}

inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Sets (or adds) an attribute in an element's start tag.
inline std::string with_attr(std::string element, std::string_view name, std::string_view value) {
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

inline std::string quoted_sheet(std::string_view name) {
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

}  // namespace xlsx_internals

struct TemplatePackage::Sheet {
  std::string name;
  uint32_t index = 0;
  std::string head;  // sheet XML before the dimension's ref value (or the whole head)
  std::string body;  // after the dimension's ref value, up to </sheetData> (rows 1 to 4)
  bool has_dimension = false;
  uint32_t last_row = 0;
  uint32_t last_col = 0;
  std::string tail;                    // from </sheetData> to the end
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

struct OutputWorkbook::Strings {
  DeflateStream body{xlsx_internals::kLevel};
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

struct OutputWorkbook::Styles {
  std::vector<std::string> xfs;
  std::unordered_map<uint64_t, uint32_t> derived;
};

}  // namespace varnetta::engine::output

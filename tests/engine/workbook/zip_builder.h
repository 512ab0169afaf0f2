#pragma once
// Builds small zip packages in memory for the reader tests, including deliberately
// broken ones (sizes that lie, wrong checksums).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libdeflate.h>

namespace varnetta::engine::workbook::testing {

struct ZipEntry {
  ZipEntry(std::string n, std::string c) : name(std::move(n)), content(std::move(c)) {}
  std::string name;
  std::string content;
  bool deflate = true;
  std::optional<uint32_t> stated_size;  // what the directory claims, if not the truth
  std::optional<uint32_t> crc;
  std::optional<size_t> packed_bytes;  // keep only this many of the compressed bytes
  bool garbled = false;                // compressed bytes that open with an invalid block
  std::optional<std::string> packed;   // deflated already (stated_size and crc then say the rest)
};

inline void put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, directory;
  for (const ZipEntry& e : entries) {
    std::string data = e.packed.value_or(e.content);
    if (e.deflate && !e.packed) {
      libdeflate_compressor* c = libdeflate_alloc_compressor(6);
      std::string packed(libdeflate_deflate_compress_bound(c, e.content.size()), '\0');
      packed.resize(libdeflate_deflate_compress(c, e.content.data(), e.content.size(), packed.data(), packed.size()));
      libdeflate_free_compressor(c);
      data = packed;
      if (e.packed_bytes) data.resize(*e.packed_bytes);
      if (e.garbled) data[0] = char(0xFF);  // a final block of the reserved type
    }
    const uint32_t crc = e.crc.value_or(libdeflate_crc32(0, e.content.data(), e.content.size()));
    const uint32_t size = e.stated_size.value_or(uint32_t(e.content.size()));
    const uint32_t offset = uint32_t(out.size());
    auto header = [&](std::string& s, bool central) {
      put32(s, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(s, 20);
      put16(s, 20);
      put16(s, 0);
      put16(s, e.deflate ? 8 : 0);
      put32(s, 0);
      put32(s, crc);
      put32(s, uint32_t(data.size()));
      put32(s, size);
      put16(s, uint32_t(e.name.size()));
      put16(s, 0);
      if (central) {
        put16(s, 0);
        put16(s, 0);
        put16(s, 0);
        put32(s, 0);
        put32(s, offset);
      }
      s += e.name;
    };
    header(out, false);
    out += data;
    header(directory, true);
  }
  const uint32_t dir_offset = uint32_t(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint32_t(entries.size()));
  put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(directory.size()));
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

// A minimal workbook: one sheet "S" with the given <sheetData> content, plus optional
// shared strings and styles parts.
inline const std::string SPREADSHEET_NS = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

inline std::vector<ZipEntry> workbook_parts(const std::string& sheet_data, const std::string& shared_strings = "",
                                            const std::string& styles = "") {
  const std::string& ns = SPREADSHEET_NS;
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string rels = "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"s.xml\"/>";
  if (!shared_strings.empty()) rels += "<Relationship Id=\"rId2\" Type=\"" + rel + "sharedStrings\" Target=\"sst.xml\"/>";
  if (!styles.empty()) rels += "<Relationship Id=\"rId3\" Type=\"" + rel + "styles\" Target=\"styles.xml\"/>";
  rels += "</Relationships>";
  std::vector<ZipEntry> parts = {
      {"xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", rels},
      {"xl/s.xml", "<worksheet " + ns + "><sheetData>" + sheet_data + "</sheetData></worksheet>"},
  };
  if (!shared_strings.empty()) parts.push_back({"xl/sst.xml", "<sst " + ns + ">" + shared_strings + "</sst>"});
  if (!styles.empty()) parts.push_back({"xl/styles.xml", "<styleSheet " + ns + ">" + styles + "</styleSheet>"});
  return parts;
}

}  // namespace varnetta::engine::workbook::testing

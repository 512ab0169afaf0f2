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
inline void put64(std::string& s, uint64_t v) {
  put32(s, uint32_t(v));
  put32(s, uint32_t(v >> 32));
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

// The package of make_zip in the zip64 form: each entry's sizes and offset in its zip64
// extra field, and the directory found through the zip64 end record and its locator.
inline std::string to_zip64(const std::string& zip) {
  auto get16 = [&](size_t at) { return uint32_t(uint8_t(zip[at]) | (uint8_t(zip[at + 1]) << 8)); };
  auto get32 = [&](size_t at) { return get16(at) | (get16(at + 2) << 16); };
  const size_t end = zip.size() - 22;  // make_zip writes no comment
  const uint32_t count = get16(end + 10), dir_offset = get32(end + 16);
  std::string out = zip.substr(0, dir_offset), directory;
  for (size_t i = 0, pos = dir_offset; i < count; ++i) {
    const uint32_t name_len = get16(pos + 28);  // and no extra field or comment
    std::string header = zip.substr(pos, 46 + name_len), extra;
    put16(extra, 0x0001);
    put16(extra, 24);
    for (size_t field : {24, 20, 42}) {  // size, compressed size, offset: in this order
      put64(extra, get32(pos + field));
      header.replace(field, 4, "\xFF\xFF\xFF\xFF");
    }
    header[30] = char(extra.size());
    directory += header + extra;
    pos += 46 + name_len;
  }
  const uint64_t dir_at = out.size(), end64_at = dir_at + directory.size();
  out += directory;
  put32(out, 0x06064b50);
  put64(out, 44);
  put32(out, 45 | (45 << 16));  // versions made by and needed
  put64(out, 0);                // this disk, the directory's disk
  put64(out, count);
  put64(out, count);
  put64(out, directory.size());
  put64(out, dir_at);
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, end64_at);
  put32(out, 1);
  put32(out, 0x06054b50);
  put64(out, 0xFFFFFFFF'00000000ull);  // disks 0, counts 0xFFFF
  put64(out, ~uint64_t(0));            // size and offset 0xFFFFFFFF
  put16(out, 0);
  return out;
}

// A minimal workbook: one sheet "S" with the given <sheetData> content, plus optional
// shared strings and styles parts.
inline const std::string SPREADSHEET_NS =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

inline std::vector<ZipEntry> workbook_parts(const std::string& sheet_data, const std::string& shared_strings = "",
                                            const std::string& styles = "") {
  const std::string& ns = SPREADSHEET_NS;
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string rels = "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"s.xml\"/>";
  if (!shared_strings.empty())
    rels += "<Relationship Id=\"rId2\" Type=\"" + rel + "sharedStrings\" Target=\"sst.xml\"/>";
  if (!styles.empty()) rels += "<Relationship Id=\"rId3\" Type=\"" + rel + "styles\" Target=\"styles.xml\"/>";
  rels += "</Relationships>";
  std::vector<ZipEntry> parts = {
      {"xl/workbook.xml",
       "<workbook " + ns + "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", rels},
      {"xl/s.xml", "<worksheet " + ns + "><sheetData>" + sheet_data + "</sheetData></worksheet>"},
  };
  if (!shared_strings.empty()) parts.push_back({"xl/sst.xml", "<sst " + ns + ">" + shared_strings + "</sst>"});
  if (!styles.empty()) parts.push_back({"xl/styles.xml", "<styleSheet " + ns + ">" + styles + "</styleSheet>"});
  return parts;
}

}  // namespace varnetta::engine::workbook::testing

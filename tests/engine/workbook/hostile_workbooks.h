#pragma once
// Small workbooks that ask a reader for far more than any ledger needs: a text used by a
// million cells, a row or a text of gigabytes, hundreds of millions of empty shared
// strings, cells in far corners. Each is a few kilobytes to a few megabytes of zip that
// inflates to up to 2 GB, built in memory without ever holding the inflated parts.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/workbook/zip_builder.h"

namespace varnetta::engine::workbook::testing {

// `head`, then `unit` `times` over, then `tail`, as one deflated part. The unit is
// compressed once ending in a full flush (a byte-aligned run of blocks that refers to
// nothing before it), and those bytes are repeated.
inline ZipEntry repeated_part(std::string name, const std::string& head, const std::string& unit, uint64_t times,
                              const std::string& tail) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto pack = [&z](const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string packed_head = pack(head, Z_FULL_FLUSH);
  const std::string packed_unit = pack(unit, Z_FULL_FLUSH);
  const std::string packed_tail = pack(tail, Z_FINISH);
  deflateEnd(&z);

  std::string packed = packed_head;
  packed.reserve(packed_head.size() + packed_unit.size() * times + packed_tail.size());
  for (uint64_t i = 0; i < times; ++i) packed += packed_unit;
  packed += packed_tail;

  // The checksum of the repeated units by doubling, so no byte of them is ever made.
  auto crc_of = [](const std::string& s) {
    return uLong(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
  };
  uLong repeated = 0, power = crc_of(unit);
  z_off_t power_len = z_off_t(unit.size());
  for (uint64_t n = times; n; n >>= 1) {
    if (n & 1) repeated = crc32_combine(repeated, power, power_len);
    power = crc32_combine(power, power, power_len);
    power_len *= 2;
  }
  uLong crc = crc32_combine(crc_of(head), repeated, z_off_t(unit.size() * times));
  crc = crc32_combine(crc, crc_of(tail), z_off_t(tail.size()));

  ZipEntry entry(std::move(name), "");
  entry.packed = std::move(packed);
  entry.stated_size = uint32_t(head.size() + unit.size() * times + tail.size());
  entry.crc = uint32_t(crc);
  return entry;
}

inline std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Replaces the part of that name in a workbook's parts.
inline std::vector<ZipEntry> with_part(std::vector<ZipEntry> parts, ZipEntry part) {
  for (ZipEntry& p : parts) {
    if (p.name == part.name) p = std::move(part);
  }
  return parts;
}

inline const std::string SHEET_HEAD = "<worksheet " + SPREADSHEET_NS + "><sheetData>";
inline const std::string SHEET_TAIL = "</sheetData></worksheet>";
inline const std::string MIB_OF_X = std::string(size_t(1) << 20, 'x');

// One shared string of `string_mib` MiB shown by every cell of rows by cols.
inline std::string shared_string_cells(uint64_t string_mib, uint64_t rows, uint32_t cols) {
  const std::string row = "<row>" + repeat("<c t=\"s\"><v>0</v></c>", cols) + "</row>";
  return make_zip(with_part(
      with_part(workbook_parts("", "<si/>"), repeated_part("xl/s.xml", SHEET_HEAD, row, rows, SHEET_TAIL)),
      repeated_part("xl/sst.xml", "<sst " + SPREADSHEET_NS + "><si><t>", MIB_OF_X, string_mib, "</t></si></sst>")));
}

// One row of about `mib` MiB of cells, all in column A.
inline std::string long_row(uint64_t mib) {
  const std::string cells = repeat("<c r=\"A1\"><v>1</v></c>", (size_t(1) << 20) / 22);
  return make_zip(with_part(
      workbook_parts(""), repeated_part("xl/s.xml", SHEET_HEAD + "<row r=\"1\">", cells, mib, "</row>" + SHEET_TAIL)));
}

// One inline text of `mib` MiB.
inline std::string long_inline_string(uint64_t mib) {
  return make_zip(with_part(workbook_parts(""),
                            repeated_part("xl/s.xml", SHEET_HEAD + "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>",
                                          MIB_OF_X, mib, "</t></is></c></row>" + SHEET_TAIL)));
}

// A head of about `mib` MiB before the cells, and one cell A1 = 1.
inline std::string long_head(uint64_t mib) {
  return make_zip(
      with_part(workbook_parts(""),
                repeated_part("xl/s.xml", "<worksheet " + SPREADSHEET_NS + "><sheetPr>", MIB_OF_X, mib,
                              "</sheetPr><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" + SHEET_TAIL)));
}

// `count` empty shared strings (a multiple of 200,000), stating their number or not.
inline std::string empty_shared_strings(uint64_t count, bool stated) {
  const std::string head =
      "<sst " + SPREADSHEET_NS + (stated ? " uniqueCount=\"" + std::to_string(count) + "\">" : ">");
  return make_zip(with_part(workbook_parts("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>", "<si/>"),
                            repeated_part("xl/sst.xml", head, repeat("<si/>", 200000), count / 200000, "</sst>")));
}

// A styles part of about `mib` MiB of cell formats.
inline std::string large_styles(uint64_t mib) {
  return make_zip(
      with_part(workbook_parts("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", "", "<cellXfs/>"),
                repeated_part("xl/styles.xml", "<styleSheet " + SPREADSHEET_NS + "><cellXfs>",
                              repeat("<xf numFmtId=\"0\"/>", (size_t(1) << 20) / 17), mib, "</cellXfs></styleSheet>")));
}

// A value in A1 and one in `last`.
inline std::string far_apart_cells(const std::string& last) {
  const std::string row = last.substr(last.find_first_of("0123456789"));
  return make_zip(workbook_parts("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"" + row + "\"><c r=\"" + last +
                                 "\"><v>2</v></c></row>"));
}

// Error cells whose value is empty, written both ways.
inline std::string empty_error_cells() {
  return make_zip(workbook_parts("<row r=\"1\"><c r=\"A1\" t=\"e\"><v></v></c><c r=\"B1\" t=\"e\"><v/></c></row>"));
}

}  // namespace varnetta::engine::workbook::testing

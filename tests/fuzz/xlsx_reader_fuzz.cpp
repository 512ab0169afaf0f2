// Feeds arbitrary bytes to the .xlsx reader. The first byte chooses what the rest is:
// 0, a whole package; 1, 2, 3, one XML part (sheet, shared strings, styles) placed in an
// otherwise sound package, so mutations reach the XML scanners past the zip checksums.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../engine/workbook/zip_builder.h"
#include "engine/workbook/sheet_reading.h"
#include "engine/workbook/sheet_rows_json.h"
#include "engine/workbook/xlsx_reader.h"

using namespace varnetta::engine::workbook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string package;
  switch (data[0] % 4) {
    case 0: package = rest; break;
    case 1:
      package = testing::make_zip(
          testing::workbook_parts(rest, "<si><t>a</t></si>", "<cellXfs><xf numFmtId=\"14\"/></cellXfs>"));
      break;
    case 2:
      package =
          testing::make_zip(testing::workbook_parts("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>", rest));
      break;
    default:
      package = testing::make_zip(
          testing::workbook_parts("<row><c s=\"0\"><v>1</v></c><c s=\"1\"><v>2</v></c></row>", "", rest));
      break;
  }
  // A small range limit keeps each input fast; the limit itself is what is exercised.
  auto reader = open_xlsx_memory(std::move(package), XlsxLimits{uint64_t(1) << 20});
  if (!reader) return 0;
  for (const std::string& name : (*reader)->sheet_names()) {
    auto sheet = (*reader)->read_sheet(name);
    if (!sheet) continue;
    auto rows = convert_sheet(std::move(*sheet));
    if (rows) sheet_rows_to_json(*rows);
  }
  return 0;
}

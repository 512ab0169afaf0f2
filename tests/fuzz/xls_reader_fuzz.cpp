// Any bytes given to the .xls reader end in a workbook or an error: never a crash, a hang,
// an out-of-bounds read or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/workbook/xls_reader.h"

using namespace varnetta::engine::workbook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto wb = open_xls_bytes(std::span<const uint8_t>(data, size));
  if (!wb) return 0;
  volatile size_t sink = 0;
  for (const std::string& name : (*wb)->sheet_names()) {
    auto sheet = (*wb)->read_sheet(name);
    if (!sheet) continue;
    // Every text must point into storage the sheet owns.
    for (const RawCell& c : sheet->cells) {
      for (char ch : c.text()) sink = sink + uint8_t(ch);
    }
  }
  return 0;
}

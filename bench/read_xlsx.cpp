// Times read_excel_sheet on one workbook sheet, then writing its rows as the data event's
// JSON, with the process's peak resident memory after each step.
// Usage: bench_read_xlsx WORKBOOK SHEET [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/workbook/sheet_reading.h"
#include "engine/workbook/sheet_rows_json.h"

using namespace varnetta::engine::workbook;

namespace {

// Peak resident memory so far in MiB (VmHWM), 0 where /proc is missing.
long peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return 0;
}

// Starts the peak over from the current resident size, so the JSON step shows its own.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORKBOOK SHEET [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  using clock = std::chrono::steady_clock;
  double best_read = 1e9, best_json = 1e9;
  size_t rows = 0, cols = 0, json_bytes = 0;
  long peak_read = 0, peak_json = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = clock::now();
    auto sheet = read_excel_sheet(argv[1], argv[2]);
    const auto t1 = clock::now();
    if (!sheet) {
      std::fprintf(stderr, "%s\n", sheet.error().text.c_str());
      return 1;
    }
    if (!peak_read) {
      peak_read = peak_mib();
      reset_peak();
    }
    const std::string json = sheet_rows_to_json(*sheet).value();
    const auto t2 = clock::now();
    if (!peak_json) peak_json = peak_mib();
    best_read = std::min(best_read, std::chrono::duration<double>(t1 - t0).count());
    best_json = std::min(best_json, std::chrono::duration<double>(t2 - t1).count());
    rows = sheet->row_count();
    cols = sheet->column_count();
    json_bytes = json.size();
  }
  std::printf(
      "rows %zu cols %zu read_excel_sheet %.3f s json %.3f s (%zu bytes); peak MiB after read %ld, during json %ld\n",
      rows, cols, best_read, best_json, json_bytes, peak_read, peak_json);
  return 0;
}

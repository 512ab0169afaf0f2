// Times read_excel_sheet on one workbook sheet, then writing its rows as the data event's
// JSON. Usage: bench_read_xlsx WORKBOOK SHEET [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/workbook/sheet_reading.h"
#include "engine/workbook/sheet_rows_json.h"

using namespace varnetta::engine::workbook;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORKBOOK SHEET [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  using clock = std::chrono::steady_clock;
  double best_read = 1e9, best_json = 1e9;
  size_t rows = 0, cols = 0, json_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = clock::now();
    auto sheet = read_excel_sheet(argv[1], argv[2]);
    const auto t1 = clock::now();
    if (!sheet) {
      std::fprintf(stderr, "%s\n", sheet.error().text.c_str());
      return 1;
    }
    const std::string json = sheet_rows_to_json(*sheet);
    const auto t2 = clock::now();
    best_read = std::min(best_read, std::chrono::duration<double>(t1 - t0).count());
    best_json = std::min(best_json, std::chrono::duration<double>(t2 - t1).count());
    rows = sheet->row_count();
    cols = sheet->column_count();
    json_bytes = json.size();
  }
  std::printf("rows %zu cols %zu read_excel_sheet %.3f s json %.3f s (%zu bytes)\n", rows, cols, best_read, best_json,
              json_bytes);
  return 0;
}

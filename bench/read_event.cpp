// What read_excel_file costs from the worker's start to its data event on a large sheet,
// and what of it is the event's payload: the rows written as JSON. Beside it, the same
// rows written with nlohmann::json, a general JSON library. Not part of the test run.
//
//   /usr/bin/python3 bench/make_journal.py build/bench/journal.xlsx
//   build/bin/bench_read_event build/bench/journal.xlsx 序时账 [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/read_excel_file.h"
#include "engine/workbook/sheet_reading.h"
#include "engine/workbook/sheet_rows_json.h"

using namespace varnetta;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Keeps the payload's size and the moment it arrived.
class TimingWindow : public commands::Window {
 public:
  // Each call overwrites all three fields, so only the last event is kept; main reads them without
  // a lock, after the worker call has returned.
  void emit(std::string_view event, std::string payload_json) override {
    arrived = clock_type::now();
    name = event;
    bytes = payload_json.size();
  }
  clock_type::time_point arrived;
  std::string name;
  size_t bytes = 0;
};

// Builds the same rows as an array of row arrays, one JSON value per cell chosen by its type,
// copying each text cell into a std::string, so the general library does the whole job our payload
// writer does.
nlohmann::json to_nlohmann(const engine::workbook::SheetRows& rows) {
  using engine::workbook::CellType;
  nlohmann::json out = nlohmann::json::array();
  for (size_t r = 0; r < rows.row_count(); ++r) {
    nlohmann::json row = nlohmann::json::array();
    for (const auto& cell : rows.row(r)) {
      switch (cell.type) {
        case CellType::Null: row.push_back(nullptr); break;
        case CellType::Boolean: row.push_back(cell.boolean); break;
        case CellType::Integer: row.push_back(cell.integer); break;
        case CellType::Float: row.push_back(cell.number); break;
        case CellType::Text: row.push_back(std::string(cell.text())); break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORKBOOK SHEET [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1], sheet_name = argv[2];
  // A missing, zero or non-numeric RUNS (atoi gives 0) becomes 1 run at the least; without it
  // there are 3.
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  // The best times start at 1e9 so the first run always replaces them; bytes, rows and cols keep
  // the last run's values.
  double best_worker = 1e9, best_read = 1e9, best_payload = 1e9;
  size_t bytes = 0, rows = 0, cols = 0;
  for (int i = 0; i < runs; ++i) {
    auto window = std::make_shared<TimingWindow>();
    const auto start = clock_type::now();
    // The worker runs on this thread, so its span is measured from here to the moment its data
    // event arrived, not to its return.
    commands::read_excel_file_worker({path, sheet_name, "序时账", window});
    if (window->name != "voucher_data") {
      std::fprintf(stderr, "the worker sent %s instead of voucher_data\n", window->name.c_str());
      return 1;
    }
    best_worker = std::min(best_worker, std::chrono::duration<double>(window->arrived - start).count());
    bytes = window->bytes;

    // The read and the payload are timed again on their own to split the worker's cost into its
    // two main parts.
    auto t0 = clock_type::now();
    auto sheet = engine::workbook::read_excel_sheet(path, sheet_name);
    best_read = std::min(best_read, seconds_since(t0));
    if (!sheet) {
      std::fprintf(stderr, "%s\n", sheet.error().text.c_str());
      return 1;
    }
    rows = sheet->row_count();
    cols = sheet->column_count();
    t0 = clock_type::now();
    const std::string payload = engine::workbook::sheet_rows_to_json(*sheet).value();
    best_payload = std::min(best_payload, seconds_since(t0));
  }

  // The peer runs once, on a fresh read that is not timed; only its build and dump are.
  auto sheet = engine::workbook::read_excel_sheet(path, sheet_name);
  auto t0 = clock_type::now();
  const std::string peer = to_nlohmann(*sheet).dump();
  const double peer_time = seconds_since(t0);

  std::printf("sheet: %zu rows x %zu columns, payload %.1f MB (best of %d runs)\n", rows, cols, bytes / 1e6, runs);
  std::printf("%-44s %8.3f s\n", "worker start to data event", best_worker);
  std::printf("%-44s %8.3f s\n", "  read_excel_sheet", best_read);
  std::printf("%-44s %8.3f s  (%.0f MB/s)\n", "  payload: sheet_rows_to_json", best_payload,
              bytes / 1e6 / best_payload);
  // A ratio above 1 means the peer was slower than our best payload time.
  std::printf("%-44s %8.3f s  (%.1f x ours)\n", "peer: nlohmann::json build + dump", peer_time,
              peer_time / best_payload);
  // A size mismatch is only noted; the exit status stays 0.
  if (peer.size() != bytes) std::printf("note: the peer wrote %zu bytes\n", peer.size());
  return 0;
}

#pragma once
// write_output_workbooks: the cleaned tables of the four stores become the numbered
// output workbooks. Progress, problems and the end go out as events on the sink; the
// stores are read, never changed. The run's plan is in output_run.cpp; its texts in
// run_texts, the order its progress goes out in progress_order, the threads that write
// and save whole workbooks in save_threads, its other files in run_files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/event_sink.h"
#include "engine/output/run_texts.h"
#include "engine/output/sheet_fill.h"
#include "engine/stores.h"
#include "engine/table.h"

namespace varnetta::engine::output {

using TableStores = LedgerStores<LedgerTable>;

// Starts `work` on a thread of its own that nobody joins; fails when the system refuses
// the thread. The command layer passes its own, so that it can account for the thread.
using ThreadStarter = std::function<Result<void>(std::move_only_function<void()> work)>;

struct OutputRunOptions {
  // Where "template.xlsx" is written.
  std::filesystem::path temp_dir;
  // Save threads; empty: plain detached std::thread.
  ThreadStarter start_thread;
  // The pause before the finish event; the user reads the last progress text meanwhile.
  std::chrono::milliseconds finish_pause{1000};
  // Table rows per part sheet. Only tests pass anything but ROWS_PER_SHEET, to see the
  // layout rules on small tables; the writers number rows by ROWS_PER_SHEET regardless.
  size_t rows_per_sheet = ROWS_PER_SHEET;
};

// The names a run derives from the chosen output path.
struct OutputNames {
  std::string folder;           // parent folder of the path, as text
  std::string stem;             // file name without its last extension
  std::string extension;        // after the last dot, without it
  std::string first_file_name;  // stem + "-1." + extension
  // stem + "-" + m + "." + extension in the folder.
  std::filesystem::path file(uint32_t m) const;
};

// Fails with a display text when the path lacks a folder, a stem or an extension.
Result<OutputNames> output_names(std::string_view file_path);

// The whole run. Returns an error only for a failure it leaves to the caller to report
// (the leaf filter of the merged auxiliary balance); every other failure it reports
// itself as write_error and returns success.
// `style` none: the chosen style text was none of the three, which the run refuses.
Result<void> write_output_workbooks(EventSink& window, TableStores& stores, std::optional<BalanceStyle> style,
                                    std::string_view filePath, const OutputRunOptions& options);

}  // namespace varnetta::engine::output

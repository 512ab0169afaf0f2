#pragma once
// A group of part sheets that nothing else joins is written into its workbook and saved on
// a thread of its own, beside the run's next steps. The workbooks are saved in the order
// they were handed over: one is saved only when every sheet handed over before it was
// written, as no file follows a failure on the run's thread either.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/output/output_run.h"
#include "engine/output/progress_order.h"
#include "engine/output/sheet_fill.h"
#include "engine/output/xlsx_writer.h"
#include "engine/table.h"

namespace varnetta::engine::output {

// Fills one part sheet from its rows; `k` is the part number.
using PartWriter =
    std::function<Result<std::vector<uint32_t>>(OutputSheet&, uint8_t k, std::span<const ColumnView> part)>;

// One part sheet of a group: table rows start .. start + count.
struct PartJob {
  std::string name;
  uint8_t k;
  size_t start, count;
};

// Rows start .. start + count of every column, without copying them.
std::vector<ColumnView> views_of(const LedgerTable& table, size_t start, size_t count);

// Appends a copy of template sheet `model` to `book` and fills it with the part's rows.
SheetOutcome write_part(OutputWorkbook& book, std::string_view model, const PartJob& part, const LedgerTable& table,
                        const PartWriter& write);

Result<void> save_workbook_worker(OutputWorkbook& book, const std::filesystem::path& path);

class SaveThreads {
 public:
  // `start_thread` empty: plain detached std::thread.
  explicit SaveThreads(ThreadStarter start_thread);

  // Writes `parts` of `table` into `book` and saves it as file `number` at `path`, on a
  // thread of its own, or on this one when the system gives none. `sheets[i]` learns how
  // part i went.
  void write_and_save(uint32_t number, std::filesystem::path path, std::unique_ptr<OutputWorkbook> book,
                      std::string_view model, std::vector<PartJob> parts, std::shared_ptr<const LedgerTable> table,
                      PartWriter write, std::vector<std::shared_ptr<std::promise<SheetOutcome>>> sheets);

  struct PendingSave {
    uint32_t number;
    std::filesystem::path path;
    std::future<Result<void>> outcome;
  };
  // The saves handed over, in order; `outcome` waits for one of them.
  std::vector<PendingSave>& pending() { return saves_; }
  static Result<void> outcome(PendingSave& save);

 private:
  ThreadStarter start_thread_;
  std::vector<PendingSave> saves_;
  // Whether every sheet handed to a thread so far was written.
  std::shared_future<bool> written_so_far_ = ready_future(true);
  // Workbooks whose sheets are being written at once: each holds its compressed sheets and
  // the raw text still waiting for compression, so a long journal does not start them all.
  std::shared_ptr<std::counting_semaphore<>> writers_;
};

}  // namespace varnetta::engine::output

/*
 * Writes groups of part sheets into their workbooks on detached threads and then saves each
 * workbook. Each job is chained to the job handed over before it through a shared_future<bool>, so
 * a workbook is saved only once every earlier job has written all its sheets. write_and_save
 * builds one closure that holds the workbook, the table and the per-sheet promises. It records the
 * pending save, then runs the closure on a new thread, or on the caller's thread when none starts.
 * A counting semaphore bounds how many closures fill sheets at once, and outcome later collects
 * each save's result from its future.
 */
#include "engine/output/save_threads.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/output/run_texts.h"

namespace varnetta::engine::output {

namespace {

// Slices one column to rows start..start+count without copying. Validity and values become
// subspans, while text keeps the whole byte buffer and takes count+1 offsets, because row i spans
// offsets[i] to offsets[i+1].
ColumnView view_of(const Column& c, size_t start, size_t count) {
  ColumnView v;
  v.size = count;
  // The validity span is set only when the column has nulls; an empty span means every row is
  // present.
  if (c.has_nulls()) v.valid = c.validity().subspan(start, count);
  switch (c.type()) {
    case ColumnType::text:
      v.kind = ColumnView::Kind::Text;
      v.text_bytes = c.text_bytes();
      v.text_offsets = c.text_offsets().subspan(start, count + 1);
      break;
    case ColumnType::f64:
      v.kind = ColumnView::Kind::Float;
      v.floats = c.f64_values().subspan(start, count);
      break;
    case ColumnType::i32:
      v.kind = ColumnView::Kind::Int;
      v.ints = c.i32_values().subspan(start, count);
      break;
  }
  return v;
}

}  // namespace

std::vector<ColumnView> views_of(const LedgerTable& table, size_t start, size_t count) {
  std::vector<ColumnView> out;
  out.reserve(table.width());
  for (size_t i = 0; i < table.width(); ++i) out.push_back(view_of(*table.column_at(i), start, count));
  return out;
}

SheetOutcome write_part(OutputWorkbook& book, std::string_view model, const PartJob& part, const LedgerTable& table,
                        const PartWriter& write) {
  auto sheet = book.append_sheet(model, part.name);
  // A failed append becomes the sheet's outcome and no rows are read.
  if (!sheet) return std::unexpected(sheet.error());
  auto columns = views_of(table, part.start, part.count);
  return write(**sheet, part.k, columns);
}

Result<void> save_workbook_worker(OutputWorkbook& book, const std::filesystem::path& path) { return book.save(path); }

// Sheet-filling slots are half the hardware threads, but never fewer than 2. So 12 threads give 6,
// and a hardware_concurrency of 0 (unknown) gives 2.
SaveThreads::SaveThreads(ThreadStarter start_thread)
    : start_thread_(std::move(start_thread)),
      writers_(std::make_shared<std::counting_semaphore<>>(std::max(2u, std::thread::hardware_concurrency() / 2))) {}

void SaveThreads::write_and_save(uint32_t number, std::filesystem::path path, std::unique_ptr<OutputWorkbook> book,
                                 std::string_view model, std::vector<PartJob> parts,
                                 std::shared_ptr<const LedgerTable> table, PartWriter write,
                                 std::vector<std::shared_ptr<std::promise<SheetOutcome>>> sheets) {
  auto written = std::make_shared<std::promise<bool>>();
  // This job waits on the previous job's flag and becomes the flag the next job waits on. The
  // first job waits on the ready true future.
  std::shared_future<bool> before = std::exchange(written_so_far_, written->get_future().share());
  auto promise = std::make_shared<std::promise<Result<void>>>();
  // Held as a shared_ptr so that copies of the closure share one workbook.
  std::shared_ptr<OutputWorkbook> shared = std::move(book);
  auto body = [shared, model, parts = std::move(parts), table = std::move(table), write = std::move(write),
               sheets = std::move(sheets), before, written, path, promise, writers = writers_]() mutable {
    bool ok = true;
    writers->acquire();
    for (size_t i = 0; i < parts.size(); ++i) {
      // Each part starts out as "not written". After any failure, ok stays false, later parts are
      // not attempted and they keep this failure.
      SheetOutcome flagged = fail(sheet_not_written_text(parts[i].name));
      if (ok) {
        try {
          flagged = write_part(*shared, model, parts[i], *table, write);
        } catch (const std::exception& e) {
          flagged = fail(sheet_failed_text(parts[i].name, e.what()));
        }
      }
      ok = ok && flagged.has_value();
      // Every promise receives a value on every path, so no one waiting on a sheet is left
      // blocked.
      sheets[i]->set_value(std::move(flagged));
    }
    // The table is released before blocking on earlier jobs, so its memory does not wait on them.
    table.reset();
    // Given back before waiting for the workbooks before this one, which may need it.
    writers->release();
    // This flag combines all earlier jobs and this one. A single failed sheet therefore stops the
    // saving of this workbook and of every workbook handed over later.
    ok = before.get() && ok;
    // The flag is set before this save starts, so the next job waits only for this job's writing,
    // not for its save.
    written->set_value(ok);
    Result<void> outcome = fail(file_not_saved_text(path.string()));
    if (ok) {
      try {
        outcome = save_workbook_worker(*shared, path);
      } catch (const std::exception& e) {
        outcome = fail(save_failed_text(path.string(), e.what()));
      }
    }
    shared.reset();  // the workbook's memory goes before the run hears of the outcome
    promise->set_value(std::move(outcome));
  };
  // The pending save and its future are recorded before any thread runs the closure.
  saves_.push_back({number, path, promise->get_future()});
  Result<void> started;
  if (start_thread_) {
    started = start_thread_(body);
  } else {
    try {
      std::thread(body).detach();
    } catch (const std::system_error& e) {
      started = fail(e.what());
    }
  }
  // No thread to be had: the workbook is still written, on this thread.
  if (!started) body();
}

Result<void> SaveThreads::outcome(PendingSave& save) {
  try {
    // A future's get may be called only once. A second call, or a promise destroyed without a
    // value, throws future_error, which is reported as a failed save of this path.
    return save.outcome.get();
  } catch (const std::future_error&) {
    return fail(save_failed_text(save.path.string(), "保存线程没有返回结果"));
  }
}

}  // namespace varnetta::engine::output

// The inline starters of the reading and cleaning commands: they hand the decoded
// arguments to a worker on a thread of its own and return at once.
#include <utility>

#include "commands/commands.h"
#include "commands/stores.h"
#include "engine/json_text.h"

namespace varnetta::commands {

// Sends `text` to the page as a JSON string under `event`; when the window handle is empty,
// nothing is sent.
void emit_text(const WindowHandle& window, std::string_view event, std::string_view text) {
  if (window) window->emit(event, engine::json_string(text));
}

namespace {

// The job is moved into the thread; the window handle is kept apart so the failure to
// start can still be reported to the page.
template <class Job>
void start_worker(void (*worker)(Job), Job job, std::string_view error_event) {
  WindowHandle window = job.window;
  // The lambda owns the job and passes it to `worker` by move. Nothing here waits for the thread,
  // so the caller returns at once.
  auto started = start_detached([worker, job = std::move(job)]() mutable { worker(std::move(job)); });
  // Only a failure to start the thread is reported here, as text under the command's own error
  // event, such as read_excel_error.
  if (!started) emit_text(window, error_event, started.error().text);
}

// Shared by the four cleaning commands, which differ only in their worker, their error event and
// their file path. The job's ticket is taken from the process-wide stores here, on the calling
// thread, before the worker starts.
void start_cleaning(void (*worker)(CleaningJob), std::string_view error_event, engine::JsonRows data,
                    engine::JsonList columns, engine::ClearingBalance clearing, std::string selectType,
                    std::string filePath, WindowHandle window) {
  start_worker(worker,
               CleaningJob{std::move(data), std::move(columns), std::move(clearing), std::move(selectType),
                           std::move(filePath), std::move(window), stores().ticket()},
               error_event);
}

}  // namespace

// Unlike the cleaning commands, reading gets its own job type and takes no ticket.
void read_excel_file(std::string path, std::string sheet, std::string sheetType, WindowHandle window) {
  start_worker(read_excel_file_worker,
               ReadExcelJob{std::move(path), std::move(sheet), std::move(sheetType), std::move(window)},
               "read_excel_error");
}

void cleaning_balance(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                      std::string selectType, WindowHandle window) {
  // The balance command takes no file path, so its job carries an empty one.
  start_cleaning(cleaning_balance_worker, "balance_error", std::move(data), std::move(columns), std::move(clearing),
                 std::move(selectType), {}, std::move(window));
}

void cleaning_chronological(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                    std::string selectType, std::string filePath, WindowHandle window) {
  start_cleaning(cleaning_chronological_worker, "chronological_error", std::move(data), std::move(columns), std::move(clearing),
                 std::move(selectType), std::move(filePath), std::move(window));
}

void cleaning_auxiliary(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                    std::string selectType, std::string filePath, WindowHandle window) {
  start_cleaning(cleaning_auxiliary_worker, "auxiliary_error", std::move(data), std::move(columns), std::move(clearing),
                 std::move(selectType), std::move(filePath), std::move(window));
}

void cleaning_subsidiary(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                    std::string selectType, std::string filePath, WindowHandle window) {
  start_cleaning(cleaning_subsidiary_worker, "subsidiary_error", std::move(data), std::move(columns), std::move(clearing),
                 std::move(selectType), std::move(filePath), std::move(window));
}

}  // namespace varnetta::commands

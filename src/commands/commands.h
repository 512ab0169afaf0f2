#pragma once
// The bodies behind the command table. Each lives in a file of its own so it can be
// built without touching the dispatcher:
//   read_worker.cpp        read_excel_file_worker
//   cleaning_workers.cpp   the four cleaning workers
//   folder_listing.cpp     get_file_info_body
//   output_command.cpp     save_excel_file_body
//   settings_commands.cpp  get_config_body, save_config_body
//   version_check.cpp      request_version_body
//   help_viewer.cpp        open_file_body
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/host.h"
#include "commands/jobs.h"
#include "commands/runtime.h"
#include "engine/error.h"
#include "engine/json_value.h"
#include "engine/payload.h"

namespace varnetta::commands {

// An answer: one JSON value as text ("null", "200", "[200,[],\"\"]"), or the text the
// invocation is rejected with.
using JsonAnswer = engine::Result<std::string>;
// Delivers the answer of a task. Call it exactly once, from any thread, now or later
// (after a timer, say); a body that drops it unanswered gets its invocation rejected.
using AnswerCallback = std::function<void(JsonAnswer)>;

// --- Workers: each runs on a detached thread of its own and reports only by events.
void read_excel_file_worker(ReadExcelJob job);
void cleaning_balance_worker(CleaningJob job);
void cleaning_chronological_worker(CleaningJob job);
void cleaning_auxiliary_worker(CleaningJob job);
void cleaning_subsidiary_worker(CleaningJob job);

// --- Inline body: starts on the window's thread and answers null once the help viewer
// has exited, or its failure at once.
void open_file_body(AnswerCallback done);

// --- Task bodies: start on a task runtime thread with the decoded arguments.
void request_version_body(TaskExecutor executor, AnswerCallback done);
void get_file_info_body(std::string folderPath, AnswerCallback done);
void get_config_body(std::string filePath, std::string sheetType, AnswerCallback done);
void save_config_body(std::string fileName, std::string sheetName, engine::JsonList columns,
                      engine::ClearingBalance clearing, engine::JsonList borrowing, bool checkbox,
                      AnswerCallback done);
void save_excel_file_body(std::string selectType, std::string filePath, WindowHandle window, AnswerCallback done);

// --- Starters: move the arguments into a job and start its worker on a detached thread.
// When the system refuses the thread, the kind's error event reports it instead.
void read_excel_file(std::string path, std::string sheet, std::string sheetType, WindowHandle window);
void cleaning_balance(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                      std::string selectType, WindowHandle window);
void cleaning_chronological(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                            std::string selectType, std::string filePath, WindowHandle window);
void cleaning_auxiliary(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                        std::string selectType, std::string filePath, WindowHandle window);
void cleaning_subsidiary(engine::JsonRows data, engine::JsonList columns, engine::ClearingBalance clearing,
                         std::string selectType, std::string filePath, WindowHandle window);

// --- Helpers shared by the bodies.
// Sends `text` as a JSON string payload; does nothing without a window.
void emit_text(const WindowHandle& window, std::string_view event, std::string_view text);
// Runs an engine operation for a command, turning an exception that escapes it (memory
// exhausted, a fault in a library) into an error with a text, so that the page always
// hears how the work ended. `operation` returns an engine::Result.
template <class F>
auto guarded(std::string_view command, F&& operation) -> decltype(operation()) {
  try {
    return std::forward<F>(operation)();
  } catch (const std::exception& e) {
    return engine::fail(std::string(command) + " failed: " + e.what());
  }
}

}  // namespace varnetta::commands

#pragma once
// What a command file gives the command table, and what the command files share.
//
// Each command lives in the file named after it, with its arguments struct, their
// decoding and its body: open_file.cpp, clear_data.cpp (clear_data and
// clear_readed_excel_file), read_excel_file.cpp, cleaning.cpp (the four cleaning_…),
// request_version.cpp, get_file_info.cpp, get_config.cpp, save_config.cpp,
// save_excel_file.cpp. The table itself is in dispatcher.cpp.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commands/arguments.h"
#include "commands/host.h"
#include "commands/runtime.h"
#include "engine/error.h"
#include "engine/json_text.h"

namespace varnetta::commands {

// An answer: one JSON value as text ("null", "200", "[200,[],\"\"]"), or the text the
// invocation is rejected with.
using JsonAnswer = engine::Result<std::string>;
// Delivers the answer of a task. Call it exactly once, from any thread, now or later
// (after a timer, say); a body that drops it unanswered gets its invocation rejected.
using AnswerCallback = std::function<void(JsonAnswer)>;

inline constexpr std::string_view kNullAnswer = "null";

// An invocation owned by a task. Answers may come from any thread; an invocation that
// its body let go of without answering is rejected rather than left hanging.
class PendingInvocation {
 public:
  explicit PendingInvocation(Invocation invocation) : invocation_(std::move(invocation)) {}
  ~PendingInvocation() {
    if (!invocation_.answered()) invocation_.reject(invocation_.name() + " ended without an answer");
  }
  PendingInvocation(const PendingInvocation&) = delete;
  PendingInvocation& operator=(const PendingInvocation&) = delete;

  const Invocation& invocation() const { return invocation_; }

  void answer(JsonAnswer answer) {
    std::lock_guard lock(mutex_);
    if (answer) invocation_.resolve(std::move(*answer));
    else invocation_.reject(std::move(answer.error().text));
  }

 private:
  std::mutex mutex_;
  Invocation invocation_;
};

using PendingPtr = std::shared_ptr<PendingInvocation>;

inline AnswerCallback answer_callback(PendingPtr pending) {
  return [pending = std::move(pending)](JsonAnswer answer) { pending->answer(std::move(answer)); };
}

// ---- The three things a row of the command table names.

// An inline command runs on the window's thread and must return at once; it answers
// before returning, or hands the invocation on to whoever answers later.
using InlineRun = void (*)(Invocation&);
// A task runs on a task runtime thread and answers through the pending invocation.
using TaskRun = void (*)(const PendingPtr&);
// Decoding alone, for commands that take arguments.
using Check = engine::Result<void> (*)(const Arguments&);

// Decodes with `decode`, rejecting at the first failure; otherwise runs `start`.
template <class Args, class Start>
void decode_then(Invocation& invocation, engine::Result<Args> (*decode)(const Arguments&), Start&& start) {
  auto parsed = Arguments::parse(invocation.name(), invocation.arguments().text(), invocation.arguments().member());
  if (!parsed) return invocation.reject(std::move(parsed.error().text));
  auto args = decode(*parsed);
  if (!args) return invocation.reject(std::move(args.error().text));
  std::forward<Start>(start)(std::move(*args));
}

// The same for a task: the failure is the pending invocation's answer.
template <class Args, class Body>
void task_decode_then(const PendingPtr& pending, engine::Result<Args> (*decode)(const Arguments&), Body&& body) {
  const Invocation& invocation = pending->invocation();
  auto parsed = Arguments::parse(invocation.name(), invocation.arguments().text(), invocation.arguments().member());
  if (!parsed) return pending->answer(std::unexpected(std::move(parsed.error())));
  auto args = decode(*parsed);
  if (!args) return pending->answer(std::unexpected(std::move(args.error())));
  std::forward<Body>(body)(std::move(*args));
}

// A Check made of a decoder: the decoded arguments are dropped.
template <class Args, engine::Result<Args> (*Decode)(const Arguments&)>
engine::Result<void> check(const Arguments& args) {
  auto decoded = Decode(args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

// ---- Helpers of the bodies.

// Sends `text` as a JSON string payload; does nothing without a window.
inline void emit_text(const WindowHandle& window, std::string_view event, std::string_view text) {
  if (window) window->emit(event, engine::json_string(text));
}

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

// Starts `worker` on a detached thread of its own with `job`, which it owns. When the
// system refuses the thread, `error_event` reports it to the job's window instead.
template <class Job>
void start_worker(void (*worker)(Job), Job job, std::string_view error_event) {
  // The window handle is kept apart so the failure to start can still be reported.
  WindowHandle window = job.window;
  auto started = start_detached([worker, job = std::move(job)]() mutable { worker(std::move(job)); });
  if (!started) emit_text(window, error_event, started.error().text);
}

// ---- The commands, by file.

// open_file.cpp: answers null once the help viewer has exited, or its failure at once.
void run_open_file(Invocation& invocation);

// clear_data.cpp (clear_data and clear_readed_excel_file themselves are declared in stores.h)
void run_clear_data(Invocation& invocation);
void run_clear_readed_excel_file(const PendingPtr& pending);
engine::Result<void> check_clear_readed_excel_file(const Arguments& args);

// read_excel_file.cpp
void run_read_excel_file(Invocation& invocation);
engine::Result<void> check_read_excel_file(const Arguments& args);

// cleaning.cpp (the workers are in cleaning.h)
void run_cleaning_balance(Invocation& invocation);
void run_cleaning_chronological(Invocation& invocation);
void run_cleaning_auxiliary(Invocation& invocation);
void run_cleaning_subsidiary(Invocation& invocation);
engine::Result<void> check_cleaning_balance(const Arguments& args);
// The arguments of every cleaning but the balance one.
engine::Result<void> check_keyed_cleaning(const Arguments& args);

// request_version.cpp
void run_request_version(const PendingPtr& pending);

// get_file_info.cpp
void run_get_file_info(const PendingPtr& pending);
engine::Result<void> check_get_file_info(const Arguments& args);

// get_config.cpp
void run_get_config(const PendingPtr& pending);
engine::Result<void> check_get_config(const Arguments& args);

// save_config.cpp
void run_save_config(const PendingPtr& pending);
engine::Result<void> check_save_config(const Arguments& args);

// save_excel_file.cpp
void run_save_excel_file(const PendingPtr& pending);
engine::Result<void> check_save_excel_file(const Arguments& args);

}  // namespace varnetta::commands

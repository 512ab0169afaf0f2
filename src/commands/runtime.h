#pragma once
// Threads of the command layer: the task runtime that runs the asynchronous commands,
// the tracking of detached background work, and the runtime the entry point builds.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "engine/error.h"

namespace varnetta::commands {

// --- Task runtime ---------------------------------------------------------------
// A thread pool with timers, created the first time a task needs it and kept for the
// life of the process (never torn down, so ending the process never waits on a task).
using TaskExecutor = boost::asio::thread_pool::executor_type;

// The runtime's executor, for steady_timer and post; builds the runtime on first use
// (throws std::system_error when its threads cannot be started).
TaskExecutor task_executor();

// Runs `task` on the task runtime, tracked as background work until it returns.
// Fails when the runtime cannot be built.
engine::Result<void> post_task(std::move_only_function<void()> task);

// --- Background work --------------------------------------------------------------
// Starts `work` on a new operating-system thread that nobody joins. Fails (and runs
// nothing) when the system refuses the thread. An exception escaping `work` is written
// to standard error instead of ending the process.
engine::Result<void> start_detached(std::move_only_function<void()> work);

// Blocks until every piece of work started through start_detached or post_task has
// returned, including work started meanwhile by that work.
void wait_for_background_work();

// How many pieces of background work were started in this process so far.
std::size_t background_work_started();

// --- Entry runtime ----------------------------------------------------------------
// The runtime that carries the program's main body. Its threads stay idle: the main
// body runs on the calling thread.
class EntryRuntime {
 public:
  explicit EntryRuntime(std::size_t threads);
  ~EntryRuntime();
  EntryRuntime(const EntryRuntime&) = delete;
  EntryRuntime& operator=(const EntryRuntime&) = delete;

 private:
  boost::asio::thread_pool pool_;
};

// Builds the entry runtime with one thread per core; `make` replaces the construction
// (tests use it to see a failure). The error text is "Failed building the Runtime: " and
// the cause.
engine::Result<std::unique_ptr<EntryRuntime>> build_entry_runtime(
    std::function<std::unique_ptr<EntryRuntime>()> make = {});

// The entry point's job: build the runtime, then run `main_body` on the calling thread
// and return 0. When the runtime cannot be built, writes the error to standard error and
// returns a failure exit code without running the body.
int run_on_entry_runtime(const std::function<void()>& main_body,
                         std::function<std::unique_ptr<EntryRuntime>()> make = {});

}  // namespace varnetta::commands

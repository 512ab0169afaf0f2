/*
 * Runs the command layer's background work: a thread pool built on first use and kept for the life
 * of the process for posted tasks, plain detached threads for other work, and an entry runtime
 * that lives while the main body runs. post_task and start_detached both count their work in one
 * shared tracker before it can start, and run_tracked uncounts it only after the work is
 * destroyed. That is why wait_for_background_work returns only when every tracked piece has
 * finished, including pieces that other tracked work started.
 */
#include "commands/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

namespace varnetta::commands {
namespace {

// hardware_concurrency gives 0 when the count is unknown, so the pool falls back to one thread and
// is never empty.
std::size_t default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// running_ counts unfinished work and started_ counts every start; both change under one mutex,
// and started_ never goes down.
class BackgroundTracker {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
    ++started_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    // Waiters are woken only when the count reaches zero; they check running_ again under the
    // lock.
    if (--running_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    // The predicate form protects against spurious wakeups, and the call returns at once when
    // nothing runs.
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t started_ = 0;
};

// Never destroyed: detached threads may still finish while the process exits.
BackgroundTracker& tracker() {
  static auto* instance = new BackgroundTracker;
  return *instance;
}

// Runs one piece of tracked work. The work (and whatever it captured) is destroyed
// before the tracker hears that it ended, so a waiter sees everything released.
void run_tracked(std::move_only_function<void()>& work) {
  try {
    // Because the callable is moved into a local inside the try, it is destroyed there, even when
    // it throws.
    auto local = std::move(work);
    local();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "background work ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "background work ended with an unknown exception\n");
  }
  // end is reached after success and after either catch, so it matches the begin made for this
  // work.
  tracker().end();
}

std::mutex runtime_mutex;
boost::asio::thread_pool* runtime = nullptr;  // never destroyed, see runtime.h

boost::asio::thread_pool& task_runtime() {
  std::lock_guard lock(runtime_mutex);
  // The lock makes concurrent first callers share one pool. If the constructor throws, runtime
  // stays null and the next call tries again.
  if (!runtime) runtime = new boost::asio::thread_pool(default_threads());
  return *runtime;
}

}  // namespace

TaskExecutor task_executor() { return task_runtime().get_executor(); }

engine::Result<void> post_task(std::move_only_function<void()> task) {
  boost::asio::thread_pool* pool = nullptr;
  try {
    pool = &task_runtime();
  } catch (const std::exception& e) {
    return engine::fail(std::string("failed to start the task runtime: ") + e.what());
  }
  // begin comes only after the pool exists, so a failed build leaves the count unchanged.
  tracker().begin();
  boost::asio::post(pool->get_executor(), [task = std::move(task)]() mutable { run_tracked(task); });
  return {};
}

engine::Result<void> start_detached(std::move_only_function<void()> work) {
  // begin comes before the thread exists; otherwise a fast thread could call end first, and the
  // unsigned count would wrap. The catch undoes it.
  tracker().begin();
  try {
    std::thread([work = std::move(work)]() mutable { run_tracked(work); }).detach();
  } catch (const std::system_error& e) {
    tracker().end();
    return engine::fail(std::string("failed to start a thread: ") + e.what());
  }
  return {};
}

void wait_for_background_work() { tracker().wait_idle(); }

std::size_t background_work_started() { return tracker().started(); }

EntryRuntime::EntryRuntime(std::size_t threads) : pool_(threads) {}

EntryRuntime::~EntryRuntime() {
  // stop drops handlers still queued, and join waits for the pool's threads to return.
  pool_.stop();
  pool_.join();
}

engine::Result<std::unique_ptr<EntryRuntime>> build_entry_runtime(std::function<std::unique_ptr<EntryRuntime>()> make) {
  try {
    if (make) return make();
    return std::make_unique<EntryRuntime>(default_threads());
  } catch (const std::exception& e) {
    return engine::fail(std::string("Failed building the Runtime: ") + e.what());
  }
}

int run_on_entry_runtime(const std::function<void()>& main_body, std::function<std::unique_ptr<EntryRuntime>()> make) {
  auto built = build_entry_runtime(std::move(make));
  if (!built) {
    std::cerr << built.error().text << std::endl;
    return EXIT_FAILURE;
  }
  // The runtime in built stays alive while the body runs and is destroyed when this returns.
  main_body();
  return EXIT_SUCCESS;
}

}  // namespace varnetta::commands

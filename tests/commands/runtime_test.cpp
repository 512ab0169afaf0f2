/*
 * Checks the runtime helpers. Detached work and posted tasks are counted and awaited together by
 * wait_for_background_work, even when started from inside other work. The task executor runs tasks
 * and timers off the caller's thread. The entry runtime runs a body on the calling thread, or,
 * when building it throws, reports the failure text and a nonzero result without running the body.
 */
#include "commands/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace varnetta::commands {
namespace {

TEST(BackgroundWork, WaitCoversWorkStartedByOtherWork) {
  std::atomic<int> finished{0};
  size_t before = background_work_started();
  for (int i = 0; i < 8; ++i) {
    // Each of the eight outer jobs adds 3 to finished: its inner detached job, its posted task and
    // itself, giving 24.
    ASSERT_TRUE(start_detached([&] {
      // Work that starts more work before it ends, as an output run starts save threads.
      ASSERT_TRUE(start_detached([&] { ++finished; }));
      ASSERT_TRUE(post_task([&] { ++finished; }));
      ++finished;
    }));
  }
  ASSERT_TRUE(start_detached([] { throw std::runtime_error("a worker that throws does not end the process"); }));
  wait_for_background_work();
  EXPECT_EQ(finished, 24);
  // 25 = 8 outer + 8 inner detached + 8 posted + 1 throwing, so posted tasks count as started work
  // too.
  EXPECT_EQ(background_work_started(), before + 25);
}

TEST(TaskRuntime, RunsTasksOffTheCallersThreadAndServesTimers) {
  std::promise<std::thread::id> ran_on;
  ASSERT_TRUE(post_task([&] {
    // The handler holds the shared_ptr, which keeps the timer alive after the posting task
    // returns.
    auto timer = std::make_shared<boost::asio::steady_timer>(task_executor(), std::chrono::milliseconds(1));
    timer->async_wait(
        [timer, &ran_on](const boost::system::error_code&) { ran_on.set_value(std::this_thread::get_id()); });
  }));
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  wait_for_background_work();
}

TEST(EntryRuntime, RunsTheBodyOnTheCallingThreadOrReportsTheFailure) {
  std::thread::id body_thread;
  EXPECT_EQ(run_on_entry_runtime([&] { body_thread = std::this_thread::get_id(); }), 0);
  EXPECT_EQ(body_thread, std::this_thread::get_id());

  // A factory that throws as if no thread could be made.
  auto refuse = []() -> std::unique_ptr<EntryRuntime> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
  };
  auto built = build_entry_runtime(refuse);
  ASSERT_FALSE(built.has_value());
  // The system_error's what() begins with "no threads", which follows the fixed prefix.
  EXPECT_EQ(built.error().text.rfind("Failed building the Runtime: no threads", 0), 0u) << built.error().text;

  bool ran = false;
  ::testing::internal::CaptureStderr();
  // When building fails, the body never runs, the result is nonzero and the message goes to
  // stderr.
  EXPECT_NE(run_on_entry_runtime([&] { ran = true; }, refuse), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran);
  EXPECT_EQ(err.rfind("Failed building the Runtime: ", 0), 0u) << err;
}

}  // namespace
}  // namespace varnetta::commands

// When the program gives memory back to the system: after clear_data, which ends a
// conversion, and after every output run, whatever its outcome.
#include "commands/memory.h"

#include <gtest/gtest.h>

#include <atomic>

#include "commands/stores.h"
#include "commands/support.h"
#include "engine/json_text.h"
#include "engine/output/ledger_tables.h"
#include "engine/output/written_book.h"

namespace varnetta::commands {
namespace {

// Counts calls to the release hook. It is atomic so that a call from another thread is not lost.
std::atomic<int> releases{0};
void count_release() { ++releases; }

// Each test routes memory release to the counter, starting from zero. TearDown clears the hook so
// later tests count nothing.
class MemoryRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    releases = 0;
    set_memory_release(count_release);
  }
  void TearDown() override { set_memory_release(nullptr); }
};

// The path goes through json_string, so quotes or backslashes in it keep the line valid JSON.
std::string save_args(const std::string& path) {
  return R"({"selectType":"余额以正负反应借贷方向","filePath":)" + engine::json_string(path) + "}";
}

TEST_F(MemoryRelease, AfterClearData) {
  EXPECT_TRUE(testing::dispatch("clear_data", "{}").ok);
  EXPECT_EQ(releases, 1);
}

TEST_F(MemoryRelease, AfterAnOutputRunThatFinishesAndOneThatFails) {
  using namespace engine::output::testing;
  stores().put_balance(std::make_shared<engine::LedgerTable>(balance_table()));
  stores().put(engine::DataKind::journal, "/in/j.xlsx", std::make_shared<engine::LedgerTable>(journal_table(4)));
  TempFolder out;
  auto window = std::make_shared<testing::RecordingWindow>();
  EXPECT_TRUE(testing::dispatch("save_excel_file", save_args((out.path() / "r.xlsx").string()), window).ok);
  ASSERT_FALSE(window->events().empty());
  EXPECT_EQ(window->events().back().name, "change_finish");
  // The count is already 1 when dispatch returns, so release happens before the command answers.
  EXPECT_EQ(releases, 1) << "released before the answer";

  // No balance table: the run stops at its check.
  stores().clear_balance();
  window = std::make_shared<testing::RecordingWindow>();
  EXPECT_TRUE(testing::dispatch("save_excel_file", save_args((out.path() / "r.xlsx").string()), window).ok);
  EXPECT_EQ(window->events().back().name, "write_error");
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace varnetta::commands

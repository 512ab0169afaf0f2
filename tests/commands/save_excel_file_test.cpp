// save_excel_file through the dispatcher: the output run on the task runtime, its events on
// the invoking window, the command's own write_error for an error the run hands back, and
// two runs at once taking turns at the store locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "commands/stores.h"
#include "commands/support.h"
#include "engine/json_text.h"
#include "engine/output/ledger_tables.h"
#include "engine/output/written_book.h"

namespace varnetta::commands {
namespace {

using engine::DataKind;
using engine::LedgerTable;
using namespace engine::output::testing;

// kCheck is the text of the first write_progress event of a run, and ASecondRunWaitsAtTheFirstLock
// finds each run's start in the shared log by it. kBalanceDone is the progress text that test
// treats as the point where the first run has given up the balance store.
const std::string kCheck = "请稍后…………正在检查所需数据的完整性…………";
const std::string kBalanceDone = "请稍后…………“科目余额表-1”数据表生成完成…………";

// Both values go through engine::json_string rather than being pasted raw, so a path holding
// quotes or backslashes still gives valid argument JSON.
std::string args(const std::string& style, const std::string& path) {
  return R"({"selectType":)" + engine::json_string(style) + R"(,"filePath":)" + engine::json_string(path) + "}";
}

// clear_data comes first so that nothing stored by an earlier test remains. Each test then starts
// from one balance table and one journal keyed by "/in/j.xlsx".
void fill_balance_and_journal() {
  clear_data();
  stores().put_balance(std::make_shared<LedgerTable>(balance_table()));
  stores().put(DataKind::journal, "/in/j.xlsx", std::make_shared<LedgerTable>(journal_table(4)));
}

// Each recorded payload is turned into plain text with string_of, so expectations can compare
// name/text pairs with Event values.
std::vector<engine::output::testing::Event> events_of(const testing::RecordingWindow& window) {
  std::vector<engine::output::testing::Event> out;
  for (const auto& e : window.events()) out.push_back({e.name, string_of(e.payload)});
  return out;
}

TEST(SaveExcelFile, RunsTheOutputAndAnswersNullAfterItsFinish) {
  fill_balance_and_journal();
  TempFolder out;
  auto window = std::make_shared<testing::RecordingWindow>();
  auto answer =
      testing::dispatch("save_excel_file", args("余额以正负反应借贷方向", (out.path() / "r.xlsx").string()), window);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
  auto events = events_of(*window);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().text, kCheck);
  EXPECT_EQ(events.back(), (Event{"change_finish", "生成前端数据完成，文件储存在：r-*.xlsx"}));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.name == "write_error"; }), 0);
  // The requested name "r.xlsx" is saved as "r-1.xlsx", and it is the only file the run leaves in
  // the folder.
  EXPECT_EQ(out.files(), std::vector<std::string>{"r-1.xlsx"});
}

TEST(SaveExcelFile, AnErrorTheRunReturnsIsSentOnceAsWriteError) {
  fill_balance_and_journal();
  // The 科目编号 column is replaced by an f64 column, which the run rejects with the text below. The
  // same table goes under two paths, so a run that raised one error per store entry would show two
  // write_error events instead of one.
  auto numeric_codes = auxiliary_balance_rows(1);
  ASSERT_TRUE(numeric_codes.add_column("科目编号", engine::Column::make_f64({1001})));
  for (auto path : {"/in/a.xlsx", "/in/b.xlsx"})
    stores().put(DataKind::auxiliary_balance, path, std::make_shared<LedgerTable>(numeric_codes));
  stores().put(DataKind::auxiliary_detail, "/in/d.xlsx", std::make_shared<LedgerTable>(auxiliary_detail_rows(1)));
  TempFolder out;
  auto window = std::make_shared<testing::RecordingWindow>();
  auto answer =
      testing::dispatch("save_excel_file", args("余额以正负反应借贷方向", (out.path() / "r.xlsx").string()), window);
  // Even a failed run answers "null". The failure reaches the window only as an event.
  EXPECT_EQ(answer.payload, "null");
  auto events = events_of(*window);
  std::vector<Event> errors;
  std::copy_if(events.begin(), events.end(), std::back_inserter(errors),
               [](auto& e) { return e.name == "write_error"; });
  EXPECT_EQ(errors, (std::vector<Event>{{"write_error", "列“科目编号”不是文本列"}}));
  // write_error is the last event, so the run sends nothing after its error.
  EXPECT_EQ(events.back(), errors.back());
  clear_data();  // every lock is free again
}

TEST(SaveExcelFile, ABadPathIsReportedAndTheStoresStayAsTheyWere) {
  fill_balance_and_journal();
  // The balance pointer is captured before the run, so the comparison below can show that the
  // failed run did not replace it.
  auto before = stores().take_all().balance();
  auto window = std::make_shared<testing::RecordingWindow>();
  auto answer = testing::dispatch("save_excel_file", args("余额以正负反应借贷方向", "/no/such/folder/r.xlsx"), window);
  EXPECT_EQ(answer.payload, "null");
  // The error names the folder part of the path ("/no/such/folder"), not the file name.
  EXPECT_EQ(events_of(*window).back(), (Event{"write_error", "保存位置“/no/such/folder”不存在，请重新选择保存位置。"}));
  auto all = stores().take_all();
  EXPECT_EQ(all.balance(), before);
  EXPECT_EQ(all.keyed(DataKind::journal).size(), 1u);
}

// The window of each run writes into one shared log, so the order across runs shows.
class LoggingWindow : public Window {
 public:
  // The mutex and the log are borrowed by reference. They must outlive every emit of every window
  // built on them, which the test's stack frame does.
  LoggingWindow(int run, std::mutex& mutex, std::vector<std::pair<int, std::string>>& log)
      : run_(run), mutex_(mutex), log_(log) {}
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    // For write_progress the payload text is logged, so progress messages such as kCheck can be
    // found. Every other event logs only its name, for example "change_finish".
    log_.push_back({run_, std::string(event) == "write_progress" ? string_of(payload) : std::string(event)});
  }

 private:
  int run_;
  std::mutex& mutex_;
  std::vector<std::pair<int, std::string>>& log_;
};

TEST(SaveExcelFile, ASecondRunWaitsAtTheFirstLock) {
  fill_balance_and_journal();
  TempFolder out;
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> log;
  std::vector<std::future<testing::Answer>> answers;
  for (int run : {1, 2}) {
    // The promise is held through a shared_ptr so the completion callback can still reach it after
    // this loop iteration ends. Each run gets its own future.
    auto promise = std::make_shared<std::promise<testing::Answer>>();
    answers.push_back(promise->get_future());
    // dispatch_command is called directly so that both runs are started before either is awaited.
    // testing::dispatch in the tests above hands back the finished answer.
    dispatch_command(
        Invocation("save_excel_file",
                   simdjson::padded_string(
                       args("余额以正负反应借贷方向", (out.path() / ("r" + std::to_string(run) + ".xlsx")).string())),
                   std::make_shared<LoggingWindow>(run, mutex, log), [promise](bool ok, std::string payload) {
                     promise->set_value({ok, std::move(payload)});
                   }));
  }
  // This blocks until both runs have answered.
  for (auto& a : answers) EXPECT_EQ(a.get().payload, "null");

  // Whichever run took the locks first, the other one began only after the first had
  // given up the balance store, and both ran to their finish on the same tables.
  auto at = [&](int run, const std::string& text) {
    // at gives the index of the first matching entry, or log.size() when there is none. The two
    // change_finish checks below are therefore presence checks.
    return std::find(log.begin(), log.end(), std::pair{run, text}) - log.begin();
  };
  // second = 3 - first picks the other run: first 1 gives 2, first 2 gives 1.
  int first = at(1, kCheck) < at(2, kCheck) ? 1 : 2, second = 3 - first;
  // The other run's first progress event comes after the first run's balance-done event, so the
  // two runs did not overlap at the balance lock.
  EXPECT_LT(at(first, kBalanceDone), at(second, kCheck));
  EXPECT_LT(at(1, "change_finish"), std::ssize(log));
  EXPECT_LT(at(2, "change_finish"), std::ssize(log));
  // Each run's requested name gets the same "-1" suffix: r1.xlsx becomes r1-1.xlsx.
  EXPECT_EQ(out.files(), (std::vector<std::string>{"r1-1.xlsx", "r2-1.xlsx"}));
}

}  // namespace
}  // namespace varnetta::commands

// The reading and cleaning workers, driven through the dispatcher as a page drives them:
// which events reach the window, with which payloads, and what the stores hold after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/cleaning.h"
#include "commands/read_excel_file.h"
#include "commands/runtime.h"
#include "commands/stores.h"
#include "commands/support.h"
#include "engine/cleaning/cleaning.h"
#include "engine/json_text.h"
#include "engine/table_fixtures.h"

namespace varnetta::commands {
namespace {

using engine::DataKind;
using testing::dispatch;
using testing::Event;
using testing::RecordingWindow;

const std::string FIXTURES = std::string(VARNETTA_FIXTURES) + "/";

std::vector<Event> run_command(const std::string& command, const std::string& args) {
  auto window = std::make_shared<RecordingWindow>();
  auto answer = dispatch(command, args, window);
  EXPECT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(answer.payload, "null");
  wait_for_background_work();
  return window->events();
}

// ---- read_excel_file

std::string read_args(const std::string& path, const std::string& sheet, const std::string& sheetType) {
  return R"({"path":)" + engine::json_string(path) + R"(,"sheet":)" + engine::json_string(sheet) +
         R"(,"sheetType":)" + engine::json_string(sheetType) + "}";
}

TEST(ReadWorker, SendsTheRowsAsTheKindsDataEventOrOneError) {
  const std::string c5 = FIXTURES + "xlsx/offset_c5.xlsx";
  const std::string c5_rows = R"([["左上",null,1],[null,null,null],[null,"右下",null]])";
  const std::string no_kind = R"("没有可读取的文件")";
  const std::string damaged = R"j("Failed to open .xlsx file: not a zip package (no central directory)")j";
  struct Case {
    std::string path, sheet, sheetType;
    std::string event, payload;
  };
  const std::vector<Case> cases = {
      {c5, "偏移", "科目余额表", "balance_data", c5_rows},
      {c5, "偏移", "序时账", "voucher_data", c5_rows},
      {c5, "偏移", "辅助科目余额表", "auxiliary_data", c5_rows},
      {c5, "偏移", "辅助明细账", "subsidiary_data", c5_rows},
      // Nothing to read is not a failure: the data event carries no rows.
      {c5, "空表", "序时账", "voucher_data", "[]"},
      {c5, "没有这张表", "科目余额表", "balance_data", "[]"},
      {FIXTURES + "xlsx/make_fixtures.py", "偏移", "辅助明细账", "subsidiary_data", "[]"},
      // A kind the pages do not have, compared byte for byte.
      {c5, "偏移", "", "read_excel_error", no_kind},
      {c5, "偏移", "科目余额表 ", "read_excel_error", no_kind},
      {c5, "偏移", "凭证表-1", "read_excel_error", no_kind},
      {c5, "空表", "其他", "read_excel_error", no_kind},
      // The sheet is read first, so a damaged workbook is reported as such whatever the kind.
      {FIXTURES + "xlsx/damaged.xlsx", "Sheet1", "序时账", "read_excel_error", damaged},
      {FIXTURES + "xlsx/damaged.xlsx", "Sheet1", "", "read_excel_error", damaged},
      {FIXTURES + "xlsx/missing.xlsx", "Sheet1", "序时账", "read_excel_error",
       R"("Failed to open .xlsx file: cannot open the file: No such file or directory")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.sheet + " / " + c.sheetType);
    auto events = run_command("read_excel_file", read_args(c.path, c.sheet, c.sheetType));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.event);
    EXPECT_EQ(events[0].payload, c.payload);
  }
}

// The page of the newest read takes the data event of its kind whatever workbook it came
// from: a read the page has left since (a newer one was started) must send nothing,
// neither its rows nor its failure.
TEST(ReadWorker, AReadReplacedByANewerOneSendsNothing) {
  const std::string c5 = FIXTURES + "xlsx/offset_c5.xlsx";
  auto window = std::make_shared<RecordingWindow>();
  const auto left = begin_read();
  const auto shown = begin_read();
  read_excel_file_worker({c5, "偏移", "序时账", window, left});
  read_excel_file_worker({FIXTURES + "xlsx/damaged.xlsx", "Sheet1", "序时账", window, left});
  read_excel_file_worker({c5, "偏移", "", window, left});
  EXPECT_TRUE(window->events().empty());

  read_excel_file_worker({c5, "偏移", "序时账", window, shown});
  ASSERT_EQ(window->events().size(), 1u);
  EXPECT_EQ(window->events()[0].name, "voucher_data");

  // Through the command: each invocation is the newest when its worker ends here.
  EXPECT_EQ(run_command("read_excel_file", read_args(c5, "偏移", "辅助明细账")).size(), 1u);
  read_excel_file_worker({c5, "偏移", "序时账", window, shown});
  EXPECT_EQ(window->events().size(), 1u);
}

TEST(ReadWorker, LegacyWorkbooksReadAndFailAlike) {
  auto good = run_command("read_excel_file", read_args(FIXTURES + "xls/cells_lo.xls", "数字", "序时账"));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].name, "voucher_data");
  EXPECT_TRUE(good[0].payload.starts_with("[[1,2,3")) << good[0].payload;

  for (const char* broken : {"xls/truncated.xls", "xls/fat_loop.xls"}) {
    auto events = run_command("read_excel_file", read_args(FIXTURES + broken, "Sheet1", "序时账"));
    ASSERT_EQ(events.size(), 1u) << broken;
    EXPECT_EQ(events[0].name, "read_excel_error") << broken;
    EXPECT_TRUE(events[0].payload.starts_with(R"("Failed to open .xls file: )")) << events[0].payload;
  }
}

// A window that cannot take the data event (no memory for it, as a sheet of gigabytes
// would leave it) still hears how the read ended.
TEST(ReadWorker, AnEventThatCannotBeSentEndsInTheReadError) {
  class FailingWindow : public RecordingWindow {
   public:
    void emit(std::string_view event, std::string payload_json) override {
      if (event.ends_with("_data")) throw std::bad_alloc();
      RecordingWindow::emit(event, std::move(payload_json));
    }
  };
  auto window = std::make_shared<FailingWindow>();
  auto answer = dispatch("read_excel_file", read_args(FIXTURES + "xlsx/offset_c5.xlsx", "偏移", "序时账"), window);
  EXPECT_TRUE(answer.ok) << answer.payload;
  wait_for_background_work();
  auto events = window->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "read_excel_error");
  EXPECT_EQ(events[0].payload, R"("read_excel_file failed: the rows could not be sent: std::bad_alloc")");
}

// ---- the four cleanings

const std::string kClearing =
    R"({"year":2022,"account_num":"","account_name":"","before_num":0,"after_num":0,"column_name":"","keywords":""})";

struct Kind {
  std::string command, finished, error;
  std::optional<DataKind> store;  // none: the balance slot
  std::string style;
  engine::test::Mapping mapping;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> codes;  // 科目编号 of the cleaned table
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"cleaning_balance", "cleaned_balance", "balance_error", std::nullopt, "余额以正负反应借贷方向",
       engine::test::titles({"科目编号", "科目名称", "借贷方向", "期初数", "借方发生额", "贷方发生额", "期末数"}),
       {{"2", "b", "借", "1", "2", "3", "4"}, {"1", "a", "贷", "1", "2", "3", "4"}},
       {"1", "2"}},
      {"cleaning_chronological", "cleaned_chronological", "chronological_error", DataKind::journal,
       "余额分借贷两列",
       engine::test::titles({"记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号",
                             "借方发生额", "贷方发生额"}),
       {{"2022-01-05", "2022", "01", "记", "0001", "收款", "1001", "100", "0"},
        {"2022-01-05", "2022", "01", "记", "0001", "收款", "6001", "0", "100"}},
       {"1001", "6001"}},
      {"cleaning_auxiliary", "cleaned_auxiliary", "auxiliary_error", DataKind::auxiliary_balance, "余额以正负反应借贷方向",
       engine::test::titles({"科目编号", "核算项目编号", "核算项目名称", "期初数", "借方发生额", "贷方发生额",
                             "期末数", "核算项目类型编号", "核算项目类型名称"}),
       {{"1122", "C1", "甲", "1", "2", "3", "4", "1000", "客商辅助"},
        {"112201", "C2", "乙", "1", "2", "3", "4", "1000", "客商辅助"}},
       {"112201"}},
      {"cleaning_subsidiary", "cleaned_subsidiary", "subsidiary_error", DataKind::auxiliary_detail, "余额分借贷两列",
       engine::test::titles({"记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "业务说明", "科目编号",
                             "核算项目类型编号", "核算项目类型名称", "核算项目ID", "核算项目名称", "借方发生额",
                             "贷方发生额"}),
       {{"2022-01-05", "2022", "01", "记", "0001", "收款", "1122", "1000", "客商辅助", "C01", "甲", "100", "0"}},
       {"1122"}},
  };
  return all;
}

std::string cleaning_args(const Kind& kind, const std::string& data, const std::string& columns,
                          const std::string& filePath) {
  return R"({"data":)" + data + R"(,"columns":)" + columns + R"(,"clearing":)" + kClearing + R"(,"selectType":)" +
         engine::json_string(kind.style) + R"(,"filePath":)" + engine::json_string(filePath) + "}";
}

std::string good_args(const Kind& kind, const std::string& filePath) {
  return cleaning_args(kind, engine::test::rows_json(kind.rows), engine::test::columns_json(kind.mapping), filePath);
}

// The table the kind's store holds for `path` (the balance slot ignores the path).
Stores::TablePtr stored(const Kind& kind, const std::string& path) {
  auto all = stores().take_all();
  if (!kind.store) return all.balance();
  const auto& tables = all.keyed(*kind.store);
  auto it = tables.find(path);
  return it == tables.end() ? nullptr : it->second;
}

size_t entries(const Kind& kind) {
  auto all = stores().take_all();
  if (!kind.store) return all.balance() ? 1 : 0;
  return all.keyed(*kind.store).size();
}

TEST(CleaningWorkers, SuccessStoresTheTableAndSendsOneFinishedEvent) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.command);
    clear_data();
    auto events = run_command(kind.command, good_args(kind, "/in/a.xlsx"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, kind.finished);
    EXPECT_EQ(events[0].payload, R"("")");
    auto table = stored(kind, "/in/a.xlsx");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(engine::test::texts(*table, "科目编号"), engine::test::Texts(kind.codes.begin(), kind.codes.end()));
  }
}

TEST(CleaningWorkers, SameFileReplacesAnotherFileAdds) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.command);
    clear_data();
    run_command(kind.command, good_args(kind, "/in/a.xlsx"));
    auto first = stored(kind, "/in/a.xlsx");
    run_command(kind.command, good_args(kind, "/in/a.xlsx"));
    auto second = stored(kind, "/in/a.xlsx");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(entries(kind), 1u);
    // Keys are compared byte for byte; the balance table has one slot whatever the path.
    run_command(kind.command, good_args(kind, "/in/A.xlsx"));
    EXPECT_EQ(entries(kind), kind.store ? 2u : 1u);
  }
}

// A cleaning of the previous conversion that ends after the stores were emptied (a new
// folder listed, clear_data) must not put its table into the new conversion's stores,
// nor a cleaning of a file whose kind the user changed meanwhile into the old kind's
// store. The page still hears that it ended.
TEST(CleaningWorkers, AResultOfWorkStartedBeforeTheStoresWereEmptiedIsDropped) {
  using Worker = void (*)(CleaningJob);
  const std::vector<Worker> workers = {cleaning_balance_worker, cleaning_journal_worker,
                                       cleaning_auxiliary_balance_worker, cleaning_auxiliary_detail_worker};
  const std::vector<std::string> kind_names = {"科目余额表", "序时账", "辅助科目余额表", "辅助明细账"};
  auto job = [](const Kind& kind, const std::string& path, std::shared_ptr<RecordingWindow> window) {
    // Taken as the starter takes it when the command arrives.
    return CleaningJob{engine::test::parse(engine::test::rows_json(kind.rows)),
                       engine::test::parse(engine::test::columns_json(kind.mapping)),
                       {},
                       *engine::balance_style_of(kind.style),
                       path,
                       std::move(window),
                       stores().ticket()};
  };
  for (size_t k = 0; k < kinds().size(); ++k) {
    const Kind& kind = kinds()[k];
    SCOPED_TRACE(kind.command);
    clear_data();
    auto window = std::make_shared<RecordingWindow>();
    CleaningJob running = job(kind, "/in/a.xlsx", window);
    clear_data();
    workers[k](std::move(running));
    ASSERT_EQ(window->events().size(), 1u);
    EXPECT_EQ(window->events()[0].name, kind.finished);
    EXPECT_EQ(entries(kind), 0u);

    // Another kind for the file: only that file's earlier work of the old kind is dropped.
    CleaningJob same_file = job(kind, "/in/a.xlsx", window);
    CleaningJob other_file = job(kind, "/in/b.xlsx", window);
    clear_readed_excel_file("/in/a.xlsx", kind_names[k]);
    workers[k](std::move(same_file));
    EXPECT_EQ(stored(kind, "/in/a.xlsx"), nullptr);
    workers[k](std::move(other_file));
    // The balance slot has no paths: any balance cleaning started before it was emptied is dropped.
    EXPECT_EQ(entries(kind), kind.store ? 1u : 0u);

    // Work started after the emptying is stored as usual.
    workers[k](job(kind, "/in/a.xlsx", window));
    EXPECT_NE(stored(kind, "/in/a.xlsx"), nullptr);
  }
}

// Whatever the page sends, a failing cleaning sends its kind's error event with the
// engine's own text and leaves an earlier table of the same file in place.
TEST(CleaningWorkers, FailureSendsTheKindsErrorAndKeepsTheStore) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.command);
    const std::string rows = engine::test::rows_json(kind.rows);
    const std::string columns = engine::test::columns_json(kind.mapping);
    // The code's column marked as not used.
    auto without_code = kind.mapping;
    for (size_t i = 0; i < without_code.size(); ++i) {
      if (without_code[i].title == "科目编号") without_code[i] = {"不适用", "其他", static_cast<int>(i)};
    }
    struct Bad {
      const char* what;
      std::string data, columns;
    };
    const std::vector<Bad> bad = {
        {"no rows", "[]", columns},
        {"short row", rows.substr(0, rows.size() - 1) + ",[\"1\"]]", columns},
        {"columns element that does not decode", rows, R"([{"title":5}])"},
        {"no account code", rows, engine::test::columns_json(without_code)},
        {"too few titles", rows, R"([{"background":"","dataKey":0,"title":"科目编号","label":"必选","width":1}])"},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.what);
      clear_data();
      run_command(kind.command, good_args(kind, "/in/a.xlsx"));
      auto before = stored(kind, "/in/a.xlsx");
      ASSERT_NE(before, nullptr);

      auto events = run_command(kind.command, cleaning_args(kind, b.data, b.columns, "/in/a.xlsx"));
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].name, kind.error);
      // The text the engine gives for the same input, unchanged.
      auto data = engine::test::parse(b.data);
      auto cols = engine::test::parse(b.columns);
      const auto style = *engine::balance_style_of(kind.style);
      auto direct = kind.command == "cleaning_balance"        ? engine::clean_balance(data, cols, {}, style)
                    : kind.command == "cleaning_chronological" ? engine::clean_journal(data, cols, {}, style)
                    : kind.command == "cleaning_auxiliary"     ? engine::clean_auxiliary_balance(data, cols, {}, style)
                                                               : engine::clean_auxiliary_detail(data, cols, {}, style);
      ASSERT_FALSE(direct.has_value());
      EXPECT_FALSE(direct.error().text.empty());
      EXPECT_EQ(events[0].payload, engine::json_string(direct.error().text));
      EXPECT_EQ(stored(kind, "/in/a.xlsx"), before);
      EXPECT_EQ(entries(kind), 1u);
    }
  }
}

// While the page hears of the table, the store's lock is still held: a reader that
// wants the stores then gets them only after the event has gone out, and finds the table.
class ProbingWindow : public RecordingWindow {
 public:
  explicit ProbingWindow(const Kind& kind) : kind_(kind) {}
  ~ProbingWindow() override {
    if (probe_.joinable()) probe_.join();
  }
  void emit(std::string_view event, std::string payload_json) override {
    RecordingWindow::emit(event, std::move(payload_json));
    if (event != kind_.finished) return;
    probe_ = std::thread([this] {
      auto table = stored(kind_, "/in/probe.xlsx");
      found_after_event = emitted.load() && table != nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    emitted = true;
  }
  void join() {
    if (probe_.joinable()) probe_.join();
  }

  std::atomic<bool> emitted{false};
  std::atomic<bool> found_after_event{false};

 private:
  const Kind& kind_;
  std::thread probe_;
};

TEST(CleaningWorkers, FinishedEventIsSentWhileTheStoreIsStillLocked) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.command);
    clear_data();
    auto window = std::make_shared<ProbingWindow>(kind);
    auto answer = dispatch(kind.command, good_args(kind, "/in/probe.xlsx"), window);
    EXPECT_TRUE(answer.ok);
    wait_for_background_work();
    window->join();
    EXPECT_TRUE(window->found_after_event);
  }
}

}  // namespace
}  // namespace varnetta::commands

/*
 * Drives write_output_workbooks end to end. The run checks which kinds of cleaned table the
 * TableStores hold, writes the style's template to the temporary folder, and writes numbered
 * workbooks beside the chosen path. Each kind is cut into part sheets of rows_per_sheet rows, and
 * some files are saved on threads got from start_thread. Tests compare the recorded events
 * exactly, then read the packages back: sheet names, cells, and a CRC digest of all parts. Save
 * threads are collected so they can be joined before files are checked or the stores replaced.
 */
#include "engine/output/output_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/output/ledger_tables.h"
#include "engine/output/written_book.h"

namespace varnetta::engine::output {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Sheets = std::vector<std::string>;

// Texts the run emits, compared byte for byte.
const std::string kCheck = "请稍后…………正在检查所需数据的完整性…………";
const std::string kBalanceStart = "请稍后…………正在生成“科目余额表-1”数据表…………";
const std::string kBalanceDone = "请稍后…………“科目余额表-1”数据表生成完成…………";
const std::string kJournalPrep = "请稍后…………正在准备序时账数据…………";
const std::string kAuxiliaryBalancePrep = "请稍后…………正在准备辅助余额表所需数据…………";
const std::string kAuxiliaryDetailPrep = "请稍后…………正在准备辅助明细账所需数据…………";
const std::string kUnmatched =
    "辅助明细账中的凭证编号与序时账中的凭证编号无法对应，请核查辅助明细账是否存在重复或错误项";
const std::string kDropped = "辅助明细账有凭证不在序时账中，已剔除，请核实源数据。";
const std::string kNoBalance = "获取科目余额表的数据失败，请确认是否正确设置完成对应关系。";
const std::string kBadStyle = "释放模板文件错误了，请确认保存位置是否正确。";

std::string starting(const std::string& sheet) { return "请稍后…………正在生成“" + sheet + "”数据表…………"; }
std::string finished(const std::string& sheet) { return "请稍后…………“" + sheet + "”数据表生成完成…………"; }
// The problem items, as row_item builds them, inside the text of a warring_finish event.
std::string warning(const std::string& items) {
  return "生成前端数据完成，但数据有错误：" + items + "，请检查标红的单元格，确保源数据无问题后，将错误反馈给作者";
}

Sheets sheet_names(const WrittenBook& book) {
  Sheets out;
  // Matches each sheet entry of the workbook part in document order, which is the order of the
  // sheets in the file.
  static const std::regex sheet("<sheet name=\"([^\"]+)\"");
  const std::string& xml = book.parts.at("xl/workbook.xml");
  for (std::sregex_iterator it(xml.begin(), xml.end(), sheet), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

class OutputRunTest : public ::testing::Test {
 protected:
  ~OutputRunTest() override {
    // Save threads may still be writing into the output folder, so they are joined before the
    // small file system is detached.
    join_save_threads();
    if (mounted_) ::umount2(out_.path().c_str(), MNT_DETACH);
  }

  // A file system of 16 KiB over the output folder (needs the right to mount).
  bool mount_output_folder(unsigned long flags) {
    // Mounting needs privileges; when it fails, mounted_ stays false and the caller skips its
    // test.
    mounted_ = ::mount("varnetta-test", out_.path().c_str(), "tmpfs", flags, "size=16k") == 0;
    return mounted_;
  }

  OutputRunOptions options(size_t rows_per_sheet = ROWS_PER_SHEET) {
    OutputRunOptions o;
    o.temp_dir = temp_.path();
    // No pause at the end, so runs return at once.
    o.finish_pause = 0ms;
    o.rows_per_sheet = rows_per_sheet;
    // Kept so that a test can wait for save threads a run that ended early left behind.
    o.start_thread = [this](std::move_only_function<void()> work) -> Result<void> {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(work));
      return {};
    };
    return o;
  }

  Result<void> run(size_t rows_per_sheet = ROWS_PER_SHEET, std::optional<BalanceStyle> style = BalanceStyle::Signed,
                   const std::string& name = "report.xlsx") {
    // Writes report-1.xlsx, report-2.xlsx and so on into the output folder.
    return write_output_workbooks(sink_, *stores_, style, (out_.path() / name).string(), options(rows_per_sheet));
  }

  void join_save_threads() {
    std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void put_journal(const std::string& path, LedgerTable t) {
    stores_->put(DataKind::journal, path, std::make_shared<LedgerTable>(std::move(t)));
  }
  void put_auxiliary_balance(const std::string& path, LedgerTable t) {
    stores_->put(DataKind::auxiliary_balance, path, std::make_shared<LedgerTable>(std::move(t)));
  }
  void put_auxiliary_detail(const std::string& path, LedgerTable t) {
    stores_->put(DataKind::auxiliary_detail, path, std::make_shared<LedgerTable>(std::move(t)));
  }
  // Balance and journal, and both auxiliary kinds when their row counts are given.
  void fill(size_t journal_rows, std::optional<size_t> auxiliary_balance_rows = {},
            std::optional<size_t> auxiliary_detail_rows = {}) {
    // The balance table has two rows, and the journal is stored under j.xlsx.
    stores_->put_balance(std::make_shared<LedgerTable>(balance_table()));
    put_journal("j.xlsx", journal_table(journal_rows));
    if (auxiliary_balance_rows)
      put_auxiliary_balance("a.xlsx", testing::auxiliary_balance_rows(*auxiliary_balance_rows));
    // Every detail line matches the journal's first line.
    if (auxiliary_detail_rows)
      put_auxiliary_detail("d.xlsx", auxiliary_detail_table(std::vector<std::string>(*auxiliary_detail_rows, "k0")));
  }

  WrittenBook book(int m) { return WrittenBook::read(out_.path() / ("report-" + std::to_string(m) + ".xlsx")); }
  std::vector<Sheets> written_layout() {
    std::vector<Sheets> out;
    // Counts from 1 and stops at the first number without a file.
    for (int m = 1; std::filesystem::exists(out_.path() / ("report-" + std::to_string(m) + ".xlsx")); ++m)
      out.push_back(sheet_names(book(m)));
    return out;
  }
  bool template_written() const { return std::filesystem::exists(temp_.path() / "template.xlsx"); }

  TempFolder out_, temp_;
  void reset_stores() { stores_ = std::make_unique<TableStores>(); }
  // Held by pointer, so reset_stores can give a case fresh stores.
  std::unique_ptr<TableStores> stores_ = std::make_unique<TableStores>();
  RecordingSink sink_;
  bool mounted_ = false;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

// The path splits at its last '/' and its last '.'. The stem may hold dots, the extension keeps
// its case, and file(n) puts "-n" before the extension. A path without a folder, without an
// extension, with an empty extension or with an empty stem is refused with the same text naming
// the path.
TEST(OutputNames, DerivedFromTheChosenPath) {
  struct Case {
    std::string path, folder, stem, extension, first;
  } cases[] = {
      {"/out/report.xlsx", "/out", "report", "xlsx", "report-1.xlsx"},
      {"/out/a.b.xlsx", "/out", "a.b", "xlsx", "a.b-1.xlsx"},
      {"/report.xlsx", "/", "report", "xlsx", "report-1.xlsx"},
      {"/报表/输出.XLSX", "/报表", "输出", "XLSX", "输出-1.XLSX"},
  };
  for (const auto& c : cases) {
    auto n = output_names(c.path);
    ASSERT_TRUE(n) << c.path;
    EXPECT_EQ(n->folder, c.folder) << c.path;
    EXPECT_EQ(n->stem, c.stem) << c.path;
    EXPECT_EQ(n->extension, c.extension) << c.path;
    EXPECT_EQ(n->first_file_name, c.first) << c.path;
  }
  EXPECT_EQ(output_names("/out/report.xlsx")->file(12), std::filesystem::path("/out/report-12.xlsx"));
  for (std::string bad : {"report.xlsx", "/out/report", "/out/report.", "/out/.xlsx", "/out/", ""}) {
    auto n = output_names(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().text, "保存路径“" + bad + "”无效：需要包含文件夹、文件名和扩展名，请重新选择保存位置。");
  }
}

// Up to three row numbers are listed as given, repeats kept, ending in close_short. A longer list
// shows its first three numbers and its count and ends in close_long, so {5, 6, 7, 8} gives
// "第5、6、7...共4行。". An empty list gives the empty text.
TEST(RowItem, JoinsUpToThreeRowsAndShortensLongerLists) {
  std::vector<uint32_t> many(250, 7);
  many[0] = 5, many[1] = 5, many[2] = 6;
  struct Case {
    std::vector<uint32_t> rows;
    std::string_view close_short, close_long;
    std::string item;
  } cases[] = {
      {{}, "行。", "行。", ""},
      {{5}, "行。", "行。", "科目余额表-1的第5行。"},
      {{5, 17}, "行。", "行。", "科目余额表-1的第5、17行。"},
      {{9, 9, 12}, "行。", "行。", "科目余额表-1的第9、9、12行。"},
      {{5, 6, 7, 8}, "行。", "行。", "科目余额表-1的第5、6、7...共4行。"},
      {many, "行。", "行。", "科目余额表-1的第5、5、6...共250行。"},
      {{7}, "行", "行。", "科目余额表-1的第7行"},
      {{5, 6, 7, 8}, "行", "行。", "科目余额表-1的第5、6、7...共4行。"},
      {{5, 6, 7, 8}, "行", "行", "科目余额表-1的第5、6、7...共4行"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_item("科目余额表-1", c.rows, c.close_short, c.close_long), c.item);
}

// Every combination of kinds present: the check's message (nothing written, not even the
// template), the missing balance table found at the balance sheet, or a finished run.
TEST_F(OutputRunTest, CompletenessCheckRowByRow) {
  const std::string tail = "的数据，请根据文件选择目标数据表类型，设置完成对应关系并确定，等待数据处理完成后重试！";
  // b, c, a and s are the balance table, the journal, the auxiliary balance and the auxiliary
  // detail, in the order of completeness_message's arguments and of the puts below. Either
  // auxiliary kind without the other names the other as missing.
  struct Case {
    bool b, c, a, s;
    std::string missing;  // "" when the check lets the run go on
  } cases[] = {
      {true, true, true, true, ""},
      {true, true, false, false, ""},
      {true, false, false, false, "序时账"},
      {false, true, false, false, ""},
      {false, false, false, false, ""},
      {false, false, false, true, "科目余额表、序时账和辅助科目余额表"},
      {false, false, true, false, "科目余额表、序时账和辅助明细账"},
      {false, false, true, true, "科目余额表和序时账"},
      {false, true, false, true, "科目余额表和辅助科目余额表"},
      {false, true, true, false, "科目余额表和辅助明细账"},
      {false, true, true, true, "科目余额表"},
      {true, false, false, true, "序时账和辅助科目余额表"},
      {true, false, true, false, "序时账和辅助明细账"},
      {true, false, true, true, "序时账"},
      {true, true, false, true, "辅助科目余额表"},
      {true, true, true, false, "辅助明细账"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.b) + std::to_string(c.c) + std::to_string(c.a) + std::to_string(c.s));
    // The message is checked directly, then through a full run on this case's own stores, folders
    // and sink.
    EXPECT_EQ(completeness_message(c.b, c.c, c.a, c.s), c.missing.empty() ? "" : "缺少" + c.missing + tail);

    TableStores stores;
    if (c.b) stores.put_balance(std::make_shared<LedgerTable>(balance_table()));
    if (c.c) stores.put(DataKind::journal, "j", std::make_shared<LedgerTable>(journal_table(2)));
    if (c.a) stores.put(DataKind::auxiliary_balance, "a", std::make_shared<LedgerTable>(auxiliary_balance_rows(1)));
    if (c.s) stores.put(DataKind::auxiliary_detail, "d", std::make_shared<LedgerTable>(auxiliary_detail_rows(1)));
    TempFolder out, temp;
    RecordingSink sink;
    auto o = options();
    o.temp_dir = temp.path();
    // The run reports its failures through the sink and still returns success here.
    ASSERT_TRUE(write_output_workbooks(sink, stores, BalanceStyle::Signed, (out.path() / "r.xlsx").string(), o));
    join_save_threads();
    auto events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (Event{"write_progress", kCheck}));
    if (!c.missing.empty()) {
      EXPECT_EQ(events, (std::vector<Event>{{"write_progress", kCheck}, {"write_error", "缺少" + c.missing + tail}}));
      EXPECT_FALSE(std::filesystem::exists(temp.path() / "template.xlsx"));
    } else if (!c.b) {
      EXPECT_EQ(events,
                (std::vector<Event>{
                    {"write_progress", kCheck}, {"write_progress", kBalanceStart}, {"write_error", kNoBalance}}));
      EXPECT_TRUE(std::filesystem::exists(temp.path() / "template.xlsx"));
    } else {
      EXPECT_EQ(events.back().name, "change_finish");
    }
    // An output file exists only when the run got past the balance stage.
    EXPECT_EQ(out.files(),
              c.missing.empty() && c.b ? std::vector<std::string>{"r-1.xlsx"} : std::vector<std::string>{});
  }
}

TEST_F(OutputRunTest, SmallestRunSendsEveryTextInOrderAndLeavesTheStoresAsTheyWere) {
  // Three journal rows and no auxiliary data fit one file with no save texts, yet the template's
  // two auxiliary sheets still appear in the layout.
  fill(3);
  // The tables held before the run, to check that it puts the same ones back.
  auto before_balance = stores_->take_all().balance();
  auto before_journal = stores_->take_all().keyed(DataKind::journal);
  ASSERT_TRUE(run());
  EXPECT_EQ(sink_.events(), (std::vector<Event>{
                                {"write_progress", kCheck},
                                {"write_progress", kBalanceStart},
                                {"write_progress", kBalanceDone},
                                {"write_progress", kJournalPrep},
                                {"write_progress", starting("凭证表-1")},
                                {"write_progress", finished("凭证表-1")},
                                {"write_progress", "1/1 文件创建全部完成，正在清理缓存，请稍后…………"},
                                {"change_finish", "生成前端数据完成，文件储存在：report-*.xlsx"},
                            }));
  EXPECT_EQ(out_.files(), std::vector<std::string>{"report-1.xlsx"});
  EXPECT_EQ(written_layout(),
            (std::vector<Sheets>{{"科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"}}));
  EXPECT_TRUE(template_written());

  auto all = stores_->take_all();
  EXPECT_EQ(all.balance(), before_balance);
  EXPECT_EQ(all.keyed(DataKind::journal), before_journal);
  EXPECT_TRUE(all.keyed(DataKind::auxiliary_balance).empty());
}

TEST_F(OutputRunTest, AuxiliaryBalanceRunSavesOnThreadsAndReportsEachSave) {
  // With both auxiliary kinds present, the single file is handed to start_thread. That is why its
  // two save texts follow the last sheet and one thread was asked for.
  fill(2, 1, 1);
  ASSERT_TRUE(run());
  EXPECT_EQ(sink_.events(), (std::vector<Event>{
                                {"write_progress", kCheck},
                                {"write_progress", kBalanceStart},
                                {"write_progress", kBalanceDone},
                                {"write_progress", kJournalPrep},
                                {"write_progress", starting("凭证表-1")},
                                {"write_progress", finished("凭证表-1")},
                                {"write_progress", kAuxiliaryBalancePrep},
                                {"write_progress", starting("核算项目余额表-1")},
                                {"write_progress", finished("核算项目余额表-1")},
                                {"write_progress", kAuxiliaryDetailPrep},
                                {"write_progress", starting("核算项目明细表-1")},
                                {"write_progress", finished("核算项目明细表-1")},
                                {"write_progress", "数据写入完成，正在保存文件report-1, 1/1，请稍后…………"},
                                {"write_progress", "文件：report-1, 1/1创建完成"},
                                {"write_progress", "1/1 文件创建全部完成，正在清理缓存，请稍后…………"},
                                {"change_finish", "生成前端数据完成，文件储存在：report-*.xlsx"},
                            }));
  EXPECT_EQ(written_layout(),
            (std::vector<Sheets>{{"科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"}}));
  EXPECT_EQ(threads_.size(), 1u);
}

TEST_F(OutputRunTest, AWorkbookWithoutASaveThreadIsWrittenOnTheRunsThread) {
  fill(2, 1, 1);
  auto o = options();
  // When start_thread fails, the run saves that file itself and still finishes.
  o.start_thread = [](std::move_only_function<void()>) -> Result<void> { return fail("no threads left"); };
  ASSERT_TRUE(write_output_workbooks(sink_, *stores_, BalanceStyle::Signed, (out_.path() / "report.xlsx").string(), o));
  EXPECT_EQ(sink_.events().back().name, "change_finish");
  EXPECT_EQ(written_layout(),
            (std::vector<Sheets>{{"科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"}}));
}

// Which sheets go into which file, with two table rows to a part sheet.
TEST_F(OutputRunTest, PartsAndGroupsLaidOutIntoNumberedFiles) {
  // At two rows a part, 5 journal rows make three parts and 6 make four, since an exact multiple
  // adds an empty last part; 4 auxiliary balance or detail rows likewise make three. The first
  // file takes the balance sheet and up to three journal parts, later files take three journal
  // parts each, and the auxiliary sheets follow the last journal part.
  struct Case {
    std::string what;
    size_t journal;
    std::optional<size_t> auxiliary_balance, auxiliary_detail;
    std::vector<Sheets> files;
  } cases[] = {
      {"journal of three parts, no auxiliary data",
       5,
       {},
       {},
       {{"科目余额表-1", "凭证表-1", "凭证表-2", "凭证表-3"}, {"核算项目余额表-1", "核算项目明细表-1"}}},
      {"journal of four parts",
       6,
       {},
       {},
       {{"科目余额表-1", "凭证表-1", "凭证表-2", "凭证表-3"}, {"凭证表-4", "核算项目余额表-1", "核算项目明细表-1"}}},
      {"journal of seven parts: two files on threads, the last on the run's thread",
       13,
       {},
       {},
       {{"科目余额表-1", "凭证表-1", "凭证表-2", "凭证表-3"},
        {"凭证表-4", "凭证表-5", "凭证表-6"},
        {"凭证表-7", "核算项目余额表-1", "核算项目明细表-1"}}},
      {"journal of two parts waits for the auxiliary sheets",
       3,
       {},
       {},
       {{"科目余额表-1", "凭证表-1", "凭证表-2", "核算项目余额表-1", "核算项目明细表-1"}}},
      {"one part of each kind", 1, 1, 1, {{"科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1"}}},
      {"detail of three parts",
       1,
       1,
       4,
       {{"科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目明细表-1", "核算项目明细表-2"},
        {"核算项目明细表-3"}}},
      {"auxiliary balance of three parts",
       1,
       4,
       1,
       {{"科目余额表-1", "凭证表-1", "核算项目余额表-1", "核算项目余额表-2"},
        {"核算项目余额表-3", "核算项目明细表-1"}}},
      {"journal of four parts with auxiliary data",
       7,
       1,
       1,
       {{"科目余额表-1", "凭证表-1", "凭证表-2", "凭证表-3"}, {"凭证表-4", "核算项目余额表-1", "核算项目明细表-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_stores();
    fill(c.journal, c.auxiliary_balance, c.auxiliary_detail);
    // Clears the previous case's files, so the layout read belongs to this run alone.
    for (const auto& f : out_.files()) std::filesystem::remove(out_.path() / f);
    RecordingSink sink;
    auto o = options(2);
    ASSERT_TRUE(
        write_output_workbooks(sink, *stores_, BalanceStyle::Signed, (out_.path() / "report.xlsx").string(), o));
    EXPECT_EQ(written_layout(), c.files);
    EXPECT_EQ(out_.files().size(), c.files.size());
    // Every file is announced: the ones saved on threads with both texts, and the end.
    std::string total = std::to_string(c.files.size());
    auto progress = sink.texts("write_progress");
    // Each file but the last must show its waiting text directly followed by its completion text.
    for (size_t m = 1; m < c.files.size(); ++m) {
      std::string label = "report-" + std::to_string(m) + ", " + std::to_string(m) + "/" + total;
      auto waiting = std::find(progress.begin(), progress.end(), "数据写入完成，正在保存文件" + label + "，请稍后…………");
      ASSERT_NE(waiting, progress.end()) << label;
      EXPECT_EQ(*(waiting + 1), "文件：" + label + "创建完成");
    }
    EXPECT_EQ(progress.back(), total + "/" + total + " 文件创建全部完成，正在清理缓存，请稍后…………");
    EXPECT_EQ(sink.events().back().name, "change_finish");
    // Sheets written on save threads are told in sheet order all the same, each kind after
    // its preparation text; the template's own auxiliary sheets are not told.
    Sheets sheets;
    for (const auto& file : c.files) sheets.insert(sheets.end(), file.begin(), file.end());
    std::vector<std::string> expected;
    // Adds the start and finish texts of every sheet of one kind, in the order the files hold
    // them.
    auto tell_kind = [&](const std::string& prefix) {
      for (const auto& sheet : sheets)
        if (sheet.starts_with(prefix)) expected.insert(expected.end(), {starting(sheet), finished(sheet)});
    };
    expected = {kBalanceStart, kBalanceDone, kJournalPrep};
    tell_kind("凭证表-");
    // Without auxiliary tables the auxiliary sheets come from the template and are not told, so
    // their preparation texts are expected only with data.
    if (c.auxiliary_balance) {
      expected.push_back(kAuxiliaryBalancePrep);
      tell_kind("核算项目余额表-");
      expected.push_back(kAuxiliaryDetailPrep);
      tell_kind("核算项目明细表-");
    }
    std::vector<std::string> told;
    // Keeps only sheet texts and preparation texts, dropping the check and save texts.
    for (const auto& text : progress)
      if (text.find("数据表") != std::string::npos || text.find("正在准备") != std::string::npos) told.push_back(text);
    EXPECT_EQ(told, expected);
    // Joined before the next case replaces the stores and clears the folder.
    join_save_threads();
  }
}

TEST_F(OutputRunTest, PartSheetsHoldTheirRowsAndAnExactMultipleLeavesAnEmptyLastPart) {
  // Four rows at two a part give parts of 2, 2 and 0 rows. cells(3) is the third sheet, 凭证表-2,
  // whose data starts at row 5; column F holds the 凭证编号.
  fill(4);
  ASSERT_TRUE(run(2));
  auto b = book(1);
  ASSERT_EQ(sheet_names(b), (Sheets{"科目余额表-1", "凭证表-1", "凭证表-2", "凭证表-3"}));
  auto second = b.cells(3);
  EXPECT_EQ(second.at("F5").value, "000001");  // rows 2 and 3 of the journal
  EXPECT_EQ(second.at("F6").value, "000001");
  EXPECT_EQ(second.count("A7"), 0u);
  EXPECT_TRUE(b.cells(4).empty());
}

TEST_F(OutputRunTest, JournalFilesMergedAndInterleavedByLineNumber) {
  fill(4);
  // One more line, tagged x, in voucher 000000 with line number 1.
  put_journal("other.xlsx", journal_table(1, "x"));
  ASSERT_TRUE(run());
  ASSERT_EQ(sink_.events().back().name, "change_finish") << sink_.events().back().text;
  auto cells = book(1).cells(2);
  std::vector<std::string> vouchers, numbers;
  for (uint32_t r = 5; cells.count("F" + std::to_string(r)); ++r) {
    vouchers.push_back(cells.at("F" + std::to_string(r)).value);
    numbers.push_back(cells.at("G" + std::to_string(r)).value);
  }
  EXPECT_EQ(vouchers, (std::vector<std::string>{"000000", "000000", "000000", "000001", "000001"}));
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "1", "2", "1", "2"}));
  EXPECT_EQ(cells.at("A9").value, "5");
}

// A table that does not fit the first one of its kind (here: the same columns in another
// order) is left out of the merge without a word; the run goes on with the other.
TEST_F(OutputRunTest, ATableThatDoesNotFitIsLeftOutOfTheMerge) {
  fill(4);
  auto other = journal_table(1, "x");
  std::vector<std::string_view> reversed(other.names().rbegin(), other.names().rend());
  auto reordered = other.select(reversed);
  ASSERT_TRUE(reordered);
  put_journal("other.xlsx", *reordered);
  ASSERT_TRUE(run());
  EXPECT_EQ(sink_.events().back().name, "change_finish") << sink_.events().back().text;
  // Which one is first depends on the store's order.
  auto cells = book(1).cells(2);
  size_t rows = 0;
  while (cells.count("A" + std::to_string(5 + rows))) ++rows;
  // Either table may be the one kept: the sheet holds the four rows of j.xlsx or the single other
  // row.
  EXPECT_TRUE(rows == 4 || rows == 1) << rows;
}

TEST_F(OutputRunTest, AuxiliaryDetailLinesTakeTheJournalNumberAndUnmatchedOnesAreDropped) {
  // Journal lines k0 to k3 carry 编号 1, 2, 1, 2. So "k3" and "k0" take 2 and 1 and are written in
  // 编号 order. "zz" matches no line and is dropped with kUnmatched. With k0 in two journal files,
  // the k0 detail line is written once per match, giving three rows.
  struct Case {
    std::string what;
    std::vector<std::string> keys;     // of the detail lines
    bool second_journal;               // a second journal file repeats line k0
    std::vector<std::string> numbers;  // 编号 of the written detail rows
    bool reported;
  } cases[] = {
      {"all matched", {"k3", "k0"}, false, {"1", "2"}, false},
      {"a line without a journal line", {"k3", "zz", "k0"}, false, {"1", "2"}, true},
      {"a line whose key is twice in the journal", {"k3", "k0"}, true, {"1", "1", "2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_stores();
    // One auxiliary balance row and no detail; this case's detail table is added next.
    fill(4, 1);
    if (c.second_journal) put_journal("again.xlsx", journal_table(1));
    put_auxiliary_detail("d.xlsx", auxiliary_detail_table(c.keys));
    RecordingSink sink;
    ASSERT_TRUE(write_output_workbooks(sink, *stores_, BalanceStyle::Signed, (out_.path() / "report.xlsx").string(),
                                       options()));
    join_save_threads();
    auto b = book(1);
    ASSERT_EQ(sheet_names(b).back(), "核算项目明细表-1");
    // The fourth sheet is the detail sheet, with 编号 in column G.
    auto cells = b.cells(4);
    std::vector<std::string> numbers;
    for (uint32_t r = 5; cells.count("G" + std::to_string(r)); ++r)
      numbers.push_back(cells.at("G" + std::to_string(r)).value);
    EXPECT_EQ(numbers, c.numbers);
    auto progress = sink.texts("write_progress");
    EXPECT_EQ(std::count(progress.begin(), progress.end(), kUnmatched), c.reported ? 1 : 0);
    if (c.reported) {
      EXPECT_EQ(sink.events().back(), (Event{"warring_finish", warning(kDropped)}));
    } else {
      EXPECT_EQ(sink.events().back().name, "change_finish");
    }
  }
}

TEST_F(OutputRunTest, AuxiliaryBalanceFromSeveralFilesIsFilteredForLeavesAgain) {
  // With several files, the merged auxiliary balance keeps only leaf codes: 1001 goes because
  // 100101 and 100102 from the other file extend it. A single file is written as stored.
  struct Case {
    std::vector<std::vector<std::string>> files;
    std::vector<std::string> codes;  // written, in order
  } cases[] = {
      {{{"1001"}, {"100101", "100102"}}, {"100101", "100102"}},
      {{{"1001", "100101"}}, {"1001", "100101"}},  // one file stays as its cleaning left it
  };
  for (const auto& c : cases) {
    reset_stores();
    fill(1);
    for (size_t i = 0; i < c.files.size(); ++i)
      put_auxiliary_balance("a" + std::to_string(i), auxiliary_balance_table(c.files[i]));
    put_auxiliary_detail("d.xlsx", auxiliary_detail_rows(1));
    RecordingSink sink;
    ASSERT_TRUE(write_output_workbooks(sink, *stores_, BalanceStyle::Signed, (out_.path() / "report.xlsx").string(),
                                       options()));
    join_save_threads();
    // The third sheet is 核算项目余额表-1, with 科目编号 in column A.
    auto cells = book(1).cells(3);
    std::vector<std::string> codes;
    for (uint32_t r = 5; cells.count("A" + std::to_string(r)); ++r)
      codes.push_back(cells.at("A" + std::to_string(r)).value);
    EXPECT_EQ(codes, c.codes);
  }
}

TEST_F(OutputRunTest, LeafFilterFailureIsReturnedForTheCallerToReport) {
  fill(1, {}, 1);
  auto numeric_codes = auxiliary_balance_rows(1);
  // With a numeric 科目编号 in two files, the leaf filter fails. The failure comes back from the call
  // rather than as an event, and the last event is the preparation text.
  ASSERT_TRUE(numeric_codes.add_column("科目编号", Column::make_f64({1001})));
  put_auxiliary_balance("a.xlsx", numeric_codes);
  put_auxiliary_balance("b.xlsx", numeric_codes);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "列“科目编号”不是文本列");
  auto events = sink_.events();
  EXPECT_EQ(events.back(), (Event{"write_progress", kAuxiliaryBalancePrep}));
  // Every lock is free again.
  stores_->clear_all();
}

TEST_F(OutputRunTest, ProblemItemsFollowEachOtherInSheetOrder) {
  stores_->put_balance(std::make_shared<LedgerTable>(balance_table()));
  // Journal rows 6 and 10 fall on rows 5 and 9 of 凭证表-2 at six rows to a part.
  put_journal("j.xlsx", journal_table(12, "k", [](size_t i) -> std::optional<std::string> {
                if (i == 6 || i == 10) return std::nullopt;
                return "摘要";
              }));
  auto auxiliary_balance = auxiliary_balance_rows(3);
  // The third auxiliary balance row has no 核算项目名称 and lands on sheet row 7.
  ASSERT_TRUE(auxiliary_balance.add_column("核算项目名称", Column::from_texts({"甲", "乙", std::nullopt})));
  put_auxiliary_balance("a.xlsx", auxiliary_balance);
  put_auxiliary_detail("d.xlsx", auxiliary_detail_rows(1));
  ASSERT_TRUE(run(6));
  // Items come in sheet order. Each ends in "行。" except the last, which ends in "行" because the
  // warning text goes on after it.
  EXPECT_EQ(sink_.events().back(), (Event{"warring_finish", warning("凭证表-2的第5、9行。核算项目余额表-1的第7行")}));
}

TEST_F(OutputRunTest, EachStyleUsesItsOwnTemplateAndOtherTextsNone) {
  fill(1);
  ASSERT_TRUE(run(ROWS_PER_SHEET, BalanceStyle::Signed));
  // The signed template's balance sheet has its check formula in K.
  EXPECT_NE(book(1).cells(1).at("K5").formula, "");

  // Texts naming no known style, even one off by a trailing space, stop the run with kBadStyle
  // before any template or output is written.
  for (std::string_view bad : {"余额分借贷两列 ", "", "余额"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove(temp_.path() / "template.xlsx");
    std::filesystem::remove(out_.path() / "report-1.xlsx");
    RecordingSink sink;
    ASSERT_TRUE(write_output_workbooks(sink, *stores_, balance_style_of(bad), (out_.path() / "report.xlsx").string(),
                                       options()));
    EXPECT_EQ(sink.events(),
              (std::vector<Event>{
                  {"write_progress", kCheck}, {"write_progress", kBalanceStart}, {"write_error", kBadStyle}}));
    EXPECT_FALSE(template_written());
    EXPECT_TRUE(out_.files().empty());
  }
}

// A save killed halfway leaves its hidden temporary workbook in the user's folder (and
// the template's in the temporary folder); the next run removes those of our naming
// that no writer holds, and nothing else.
TEST_F(OutputRunTest, TheNextRunRemovesWhatAKilledSaveLeftBehind) {
  fill(1);
  auto make = [](const std::filesystem::path& file) { std::ofstream(file) << "half"; };
  // Each removed name starts with a dot, then a stem, a dash, digits, ".xlsx" and a six-character
  // suffix, whatever the stem; the probe file goes too.
  const std::vector<std::string> leftovers = {".report-1.xlsx.Ab12Cd", ".report-12.xlsx.zZ09aA",
                                              ".earlier-3.xlsx.Qw12Er", ".varnetta-probe.Pr12Be"};
  // Each of these breaks that form once: a five-character suffix, no number, a number that is not
  // digits, no leading dot, another extension, another pattern. The last is held by the lock
  // below.
  const std::vector<std::string> others = {".report-1.xlsx.Ab12C", ".report.xlsx.Ab12Cd",  ".report-x.xlsx.Ab12Cd",
                                           "report-1.xlsx.Ab12Cd", ".report-1.csv.Ab12Cd", ".notes.txt.Ab12Cd",
                                           ".report-2.xlsx.Busy12"};
  for (const auto& name : leftovers) make(out_.path() / name);
  for (const auto& name : others) make(out_.path() / name);
  make(temp_.path() / ".template.xlsx.Tp12Lf");
  // A save of another run still writing: its file is locked.
  int busy = ::open((out_.path() / ".report-2.xlsx.Busy12").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  ASSERT_TRUE(run());
  join_save_threads();
  ::close(busy);
  // Only the leftovers go, and the new output joins what stays.
  std::vector<std::string> expected = others;
  expected.push_back("report-1.xlsx");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out_.files(), expected);
  // The template's leftover is removed too, leaving only the template.
  EXPECT_EQ(temp_.files(), std::vector<std::string>{"template.xlsx"});
}

// The temporary template that cannot be made, or cannot be put in place: its own text,
// and the run goes no further.
TEST_F(OutputRunTest, TemplateFileFailuresEndTheRun) {
  fill(1);
  struct Case {
    std::string what;
    std::function<std::filesystem::path()> temp_dir;
    std::string error;
  } cases[] = {
      {"no temporary folder", [&] { return temp_.path() / "missing"; }, "创建模板文件失败！"},
      {"a folder in the template's place",
       [&] {
         // A folder with content sits where the template goes, so the template cannot be put in
         // place.
         std::filesystem::create_directories(temp_.path() / "blocked" / "template.xlsx" / "inside");
         return temp_.path() / "blocked";
       },
       "写入模板文件失败！"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options();
    o.temp_dir = c.temp_dir();
    RecordingSink sink;
    ASSERT_TRUE(
        write_output_workbooks(sink, *stores_, BalanceStyle::Signed, (out_.path() / "report.xlsx").string(), o));
    EXPECT_EQ(
        sink.events(),
        (std::vector<Event>{{"write_progress", kCheck}, {"write_progress", kBalanceStart}, {"write_error", c.error}}));
    EXPECT_TRUE(out_.files().empty());
    // Nothing of the attempt is left beside the template's place.
    if (std::filesystem::exists(o.temp_dir)) {
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(o.temp_dir)) left.push_back(e.path().filename());
      // Only the blocking folder remains, with no temporary template beside it.
      EXPECT_EQ(left, std::vector<std::string>{"template.xlsx"});
    }
  }
}

TEST_F(OutputRunTest, UnusablePathsAreReportedBeforeAnySheetIsWritten) {
  fill(1);
  std::filesystem::create_directory(out_.path() / "sub");
  { std::ofstream file(out_.path() / "plain"); }
  struct Case {
    std::string path, error;
  } cases[] = {
      {"report.xlsx", "保存路径“report.xlsx”无效：需要包含文件夹、文件名和扩展名，请重新选择保存位置。"},
      {(out_.path() / "report").string(),
       "保存路径“" + (out_.path() / "report").string() + "”无效：需要包含文件夹、文件名和扩展名，请重新选择保存位置。"},
      {(out_.path() / "missing" / "report.xlsx").string(),
       "保存位置“" + (out_.path() / "missing").string() + "”不存在，请重新选择保存位置。"},
      {(out_.path() / "plain" / "report.xlsx").string(),
       "保存位置“" + (out_.path() / "plain").string() + "”不是文件夹，请重新选择保存位置。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    ASSERT_TRUE(write_output_workbooks(sink, *stores_, BalanceStyle::Signed, c.path, options()));
    EXPECT_EQ(
        sink.events(),
        (std::vector<Event>{{"write_progress", kCheck}, {"write_progress", kBalanceStart}, {"write_error", c.error}}));
    // Only the entries made above remain.
    EXPECT_EQ(out_.files(), (std::vector<std::string>{"plain", "sub"}));
  }
}

// A save that fails, on a save thread or on the run's own thread: write_error with the
// writer's text, no finish, and nothing under a final name but what was written whole.
TEST_F(OutputRunTest, FailedSavesEndTheRunWithoutAFinish) {
  for (int blocked : {1, 2}) {
    SCOPED_TRACE(blocked);
    // remove_all, because a case leaves a folder under an output name.
    for (const auto& f : out_.files()) std::filesystem::remove_all(out_.path() / f);
    reset_stores();
    fill(2);  // three parts at one row each: file 1 on a thread, file 2 on the run's thread
    std::string name = "report-" + std::to_string(blocked) + ".xlsx";
    std::filesystem::create_directory(out_.path() / name);  // nothing can be renamed over it
    RecordingSink sink;
    ASSERT_TRUE(write_output_workbooks(sink, *stores_, BalanceStyle::Signed, (out_.path() / "report.xlsx").string(),
                                       options(1)));
    join_save_threads();
    auto events = sink.events();
    ASSERT_EQ(events.back().name, "write_error");
    EXPECT_TRUE(events.back().text.starts_with("保存文件“" + (out_.path() / name).string() + "”失败："))
        << events.back().text;
    if (blocked == 1) {
      // File 1 fails on its thread, so its waiting text comes just before the error. File 2, saved
      // on the run's thread, is still written whole.
      EXPECT_EQ(events[events.size() - 2],
                (Event{"write_progress", "数据写入完成，正在保存文件report-1, 1/2，请稍后…………"}));
      EXPECT_EQ(out_.files(), (std::vector<std::string>{"report-1.xlsx", "report-2.xlsx"}));
      EXPECT_TRUE(std::filesystem::is_directory(out_.path() / "report-1.xlsx"));
    } else {
      // File 2 fails on the run's thread after its last sheet, while file 1 is already in place
      // from its thread.
      EXPECT_EQ(events[events.size() - 2], (Event{"write_progress", finished("凭证表-3")}));
      EXPECT_EQ(out_.files(), (std::vector<std::string>{"report-1.xlsx", "report-2.xlsx"}));
      EXPECT_TRUE(std::filesystem::is_regular_file(out_.path() / "report-1.xlsx"));
    }
  }
}

TEST_F(OutputRunTest, FullDiskIsAWriteErrorAndLeavesNoFile) {
  // A folder of 16 KiB cannot take even one output workbook.
  if (!mount_output_folder(0)) GTEST_SKIP() << "cannot mount a small file system here";
  // The error carries the system's text, and no partial file is left in the folder.
  fill(50);
  ASSERT_TRUE(run());
  auto events = sink_.events();
  ASSERT_EQ(events.back().name, "write_error");
  EXPECT_NE(events.back().text.find("No space left on device"), std::string::npos) << events.back().text;
  EXPECT_TRUE(out_.files().empty());
}

TEST_F(OutputRunTest, AFolderThatCannotBeWrittenIsReportedBeforeAnySheet) {
  if (!mount_output_folder(MS_RDONLY)) GTEST_SKIP() << "cannot mount a read-only file system here";
  fill(1);
  ASSERT_TRUE(run());
  // The folder is tested for writing before any sheet, and the system's text appears in brackets.
  EXPECT_EQ(sink_.events(),
            (std::vector<Event>{{"write_progress", kCheck},
                                {"write_progress", kBalanceStart},
                                {"write_error", "保存位置“" + out_.path().string() +
                                                    "”无法写入（Read-only file system），请重新选择保存位置。"}}));
}

// Each lock is given up when its stage is done: a cleaning that finishes meanwhile can
// store its table while later stages still run. Without auxiliary data the auxiliary
// balance lock is kept to the end, with the detail lock.
TEST_F(OutputRunTest, StoreLocksReleasedStageByStage) {
  // The cast DataKind(store) below relies on journal, auxiliary_balance and auxiliary_detail
  // having the numbers of the same DataKind values; balance goes through put_balance instead.
  enum Store { balance, journal, auxiliary_balance, auxiliary_detail };
  // One row to a part sheet puts the journal's sheets on a save thread of their own.
  for (auto [with_auxiliary, rows_per_sheet] :
       {std::pair{true, ROWS_PER_SHEET}, {false, ROWS_PER_SHEET}, {true, size_t{1}}, {false, size_t{1}}}) {
    SCOPED_TRACE(with_auxiliary ? "with auxiliary data" : "without auxiliary data");
    SCOPED_TRACE("rows per sheet " + std::to_string(rows_per_sheet));
    reset_stores();
    with_auxiliary ? fill(2, 1, 1) : fill(2);
    auto table = std::make_shared<LedgerTable>();
    std::future<void> puts[4];
    auto put_later = [&](Store store) {
      // Each put runs on its own thread and waits while the run holds that store's lock, so
      // readiness after a wait shows whether the lock is held: 50 ms to see it held, up to 10 s to
      // see it released.
      puts[store] = std::async(std::launch::async, [&, store] {
        if (store == balance) stores_->put_balance(table);
        else stores_->put(DataKind(store), "late", table);
      });
    };
    auto ready = [&](Store store, std::chrono::milliseconds wait) {
      return puts[store].wait_for(wait) == std::future_status::ready;
    };
    RecordingSink sink;
    // on_event runs inside emit on the run's thread, so the run is held at each of these events
    // while the checks wait; a put started at one stage is checked at a later one.
    sink.on_event = [&](const Event& e) {
      if (e.text == kCheck) {
        put_later(balance);
        EXPECT_FALSE(ready(balance, 50ms));
      } else if (e.text == kJournalPrep) {
        EXPECT_TRUE(ready(balance, 10s));
        put_later(journal);
        put_later(auxiliary_balance);
        EXPECT_FALSE(ready(journal, 50ms));
      } else if (e.text.starts_with("请稍后…………“凭证表-")) {
        // Held until its last sheet is written, wherever that sheet is written.
        EXPECT_FALSE(ready(journal, 50ms));
      } else if (e.text == kAuxiliaryBalancePrep) {
        EXPECT_TRUE(ready(journal, 10s));
        put_later(auxiliary_detail);
        EXPECT_FALSE(ready(auxiliary_balance, 50ms));
      } else if (e.text == kAuxiliaryDetailPrep) {
        EXPECT_TRUE(ready(auxiliary_balance, 10s));
      } else if (e.text.ends_with(" 文件创建全部完成，正在清理缓存，请稍后…………")) {
        EXPECT_TRUE(ready(journal, 10s));
        // Without auxiliary data the detail put starts only here, and it must still be waiting at
        // the finish.
        if (!with_auxiliary) put_later(auxiliary_detail);
      } else if (e.name == "change_finish") {
        // Held to the very end.
        EXPECT_FALSE(ready(auxiliary_detail, 50ms));
        if (!with_auxiliary) {
          EXPECT_FALSE(ready(auxiliary_balance, 50ms));
        }
      }
    };
    ASSERT_TRUE(write_output_workbooks(sink, *stores_, BalanceStyle::Signed, (out_.path() / "report.xlsx").string(),
                                       options(rows_per_sheet)));
    // Every put must have been started, so every stage was reached; get waits for those freed only
    // when the run returns.
    for (auto& p : puts) {
      ASSERT_TRUE(p.valid());
      p.get();
    }
    EXPECT_EQ(sink.events().back().name, "change_finish");
    join_save_threads();
  }
}

// The real sheet size: 190,001 journal rows fill 凭证表-1 and put one row on 凭证表-2,
// numbered on from the first.
TEST_F(OutputRunTest, JournalCutAtOneHundredNinetyThousandRows) {
  fill(ROWS_PER_SHEET + 1);
  ASSERT_TRUE(run());
  auto b = book(1);
  ASSERT_EQ(sheet_names(b), (Sheets{"科目余额表-1", "凭证表-1", "凭证表-2", "核算项目余额表-1", "核算项目明细表-1"}));
  const std::string& first = b.parts.at("xl/worksheets/sheet2.xml");
  // Data starts at sheet row 5, so the 190,000th row sits at A190004 and no row 190005 exists;
  // sheet2.xml is 凭证表-1.
  EXPECT_NE(first.find("<c r=\"A190004\" t=\"inlineStr\"><is><t>190000</t>"), std::string::npos);
  EXPECT_EQ(first.find("<row r=\"190005\""), std::string::npos);
  auto second = b.cells(3);
  EXPECT_EQ(second.at("A5").value, "190001");
  EXPECT_EQ(second.count("A6"), 0u);
}

// The written packages and the events of a fixed run, part by part, against the digest
// recorded when they were last changed on purpose: a change of the writing code that
// alters a single byte of what users get shows here. The document properties carry the
// save time and the link targets the output folder, so they are left out.
TEST_F(OutputRunTest, WrittenPackagesAndEventsKeepTheirRecordedDigest) {
  // Each text is followed by a zero byte, so the boundaries count: "ab" then "c" gives another
  // digest than "a" then "bc".
  auto add = [](uint32_t digest, std::string_view text) {
    digest = uint32_t(crc32(digest, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
    return uint32_t(crc32(digest, reinterpret_cast<const Bytef*>("\0"), 1));
  };
  auto add_package = [&](uint32_t digest, const std::filesystem::path& file) {
    for (const auto& [name, body] : WrittenBook::read(file).parts) {
      if (name == "docProps/core.xml" || name.starts_with("xl/externalLinks/_rels/")) continue;
      digest = add(add(digest, name), body);
    }
    return digest;
  };
  uint32_t digest = 0;
  size_t files = 0;
  // Both styles run into one digest, the output folder emptied between them; files counts the
  // workbooks of both runs, four in all.
  for (BalanceStyle style : {BalanceStyle::Signed, BalanceStyle::TwoColumns}) {
    reset_stores();
    fill(7, 3, 4);
    put_journal("j2.xlsx", journal_table(3, "m", [](size_t i) -> std::optional<std::string> {
                  if (i == 1) return std::nullopt;
                  return "摘要 <&>";
                }));
    RecordingSink sink;
    ASSERT_TRUE(write_output_workbooks(sink, *stores_, style, (out_.path() / "report.xlsx").string(), options(2)));
    join_save_threads();
    // The events enter the digest first, then the template, then each workbook in number order.
    for (const auto& e : sink.events()) digest = add(add(digest, e.name), e.text);
    digest = add_package(digest, temp_.path() / "template.xlsx");
    for (int m = 1; std::filesystem::exists(out_.path() / ("report-" + std::to_string(m) + ".xlsx")); ++m, ++files)
      digest = add_package(digest, out_.path() / ("report-" + std::to_string(m) + ".xlsx"));
    for (const auto& f : out_.files()) std::filesystem::remove(out_.path() / f);
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", digest);
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(std::string(text), "593f53d3");
}

}  // namespace
}  // namespace varnetta::engine::output

#include "engine/output/output_run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cleaning/cleaning.h"
#include "engine/json_text.h"
#include "engine/output/auxiliary_balance_sheet.h"
#include "engine/output/auxiliary_detail_sheet.h"
#include "engine/output/balance_sheet.h"
#include "engine/output/journal_sheet.h"
#include "engine/output/progress_order.h"
#include "engine/output/run_files.h"
#include "engine/output/save_threads.h"
#include "engine/output/templates.h"
#include "engine/output/xlsx_writer.h"
#include "engine/staged_file.h"

namespace varnetta::engine::output {

namespace {

constexpr std::string_view kBalanceSheet = "科目余额表-1";
constexpr std::string_view kJournalModel = "凭证表-1";
constexpr std::string_view kAuxiliaryBalanceModel = "核算项目余额表-1";
constexpr std::string_view kAuxiliaryDetailModel = "核算项目明细表-1";
constexpr std::string_view kTemplateFile = "template.xlsx";
// A part number is held in 8 bits.
constexpr size_t kMostParts = 255;

constexpr std::string_view kJournalColumns[] = {"记账时间", "会计年",   "会计月",   "凭证种类",   "凭证编号",
                                                "编号",     "业务说明", "科目编号", "借方发生额", "贷方发生额"};
constexpr std::string_view kAuxiliaryDetailColumns[] = {
    "记账时间", "会计年",           "会计月",           "凭证种类",   "凭证编号",     "编号",       "业务说明",
    "科目编号", "核算项目类型编号", "核算项目类型名称", "核算项目ID", "核算项目名称", "借方发生额", "贷方发生额"};
constexpr std::string_view kLineKey = "比较";
constexpr std::string_view kLineNumber = "编号";

// The first table, with the rows of every further one that fits it appended below;
// a table whose columns differ is left out.
LedgerTable merge(const TableStores::KeyedTables& tables) {
  std::optional<LedgerTable> merged;
  for (const auto& [path, table] : tables) {
    if (!table) continue;
    if (!merged) {
      merged = *table;
      continue;
    }
    if (auto joined = merged->append_rows(*table)) merged = std::move(*joined);
  }
  return merged ? std::move(*merged) : LedgerTable{};
}

// Sorted by the voucher keys and the line number; an already sorted table (one source
// file, as its cleaning left it) is kept as it is instead of being copied.
Result<LedgerTable> sort_voucher_lines(const LedgerTable& table) {
  static const SortKey keys[] = {{"会计月"}, {"凭证种类"}, {"凭证编号"}, {"编号"}};
  auto order = table.sort_indices(keys);
  if (!order) return std::unexpected(order.error());
  bool identity = true;
  for (size_t i = 0; i < order->size() && identity; ++i) identity = (*order)[i] == i;
  if (identity) return table;
  return table.take(*order);
}

std::string decimal(uint64_t n) { return std::to_string(n); }

// How a kind's groups of part sheets are closed.
enum class Closing : uint8_t {
  Journal,           // a full group is saved; a shorter one waits for what follows
  AuxiliaryBalance,  // saved unless it is the last group, which waits for the detail
  AuxiliaryDetail,   // always saved
};

struct KindLayout {
  std::string_view prefix;  // sheet name without its part number
  std::string_view model;
  size_t group_size;
  Closing closing;
  std::string_view close_short, close_long;  // closing texts of the row item
};

constexpr KindLayout kJournalLayout{"凭证表-", kJournalModel, 3, Closing::Journal, "行。", "行。"};
constexpr KindLayout kAuxiliaryBalanceLayout{
    "核算项目余额表-", kAuxiliaryBalanceModel, 2, Closing::AuxiliaryBalance, "行", "行。"};
constexpr KindLayout kAuxiliaryDetailLayout{
    "核算项目明细表-", kAuxiliaryDetailModel, 2, Closing::AuxiliaryDetail, "行", "行"};

// The plan of a run: check, template, balance sheet, journal, then the two auxiliary
// kinds or the template's empty auxiliary sheets, the saves, and the finish.
class OutputRun {
 public:
  OutputRun(EventSink& sink, TableStores& stores, std::optional<BalanceStyle> style, std::string_view path,
            const OutputRunOptions& options)
      : sink_(sink),
        locks_(stores.take_all()),
        style_(style),
        path_(path),
        options_(options),
        saves_(options.start_thread) {
    if (options_.rows_per_sheet == 0) options_.rows_per_sheet = ROWS_PER_SHEET;
  }

  // False: the run ended early, having said why (or leaving `returned_` to the caller).
  bool run();
  std::optional<EngineError> returned_;

 private:
  void progress(std::string_view text) { told_.say(text); }
  void then(std::function<void()> action) { told_.then(std::move(action)); }
  bool stop(std::string_view text) {
    if (told_.tell(true)) sink_.emit("write_error", json_string(text));
    return false;
  }
  std::unique_ptr<OutputWorkbook> new_workbook() { return std::make_unique<OutputWorkbook>(package_); }
  uint32_t next_file_number() { return ++file_count_; }

  bool prepare_files();
  bool balance_step();
  bool journal_step();
  bool auxiliary_balance_step();
  bool auxiliary_detail_step();
  bool empty_auxiliary_step();
  bool finish();
  bool lay_out(const KindLayout& kind, std::shared_ptr<const LedgerTable> table, const PartWriter& write);
  std::vector<PartJob> group_parts(const KindLayout& kind, size_t group, size_t parts, size_t rows) const;
  // Writes the group's part sheets into `book` and saves it, both on a thread of its own.
  void write_and_save_on_thread(std::unique_ptr<OutputWorkbook> book, const KindLayout& kind,
                                std::vector<PartJob> parts, std::shared_ptr<const LedgerTable> table, PartWriter write);
  bool wait_for_saves();
  std::string save_label(uint32_t m) const {
    return names_.stem + "-" + decimal(m) + ", " + decimal(m) + "/" + decimal(file_count_);
  }

  EventSink& sink_;
  TableStores::AllStores locks_;
  std::optional<BalanceStyle> style_;
  std::string path_;
  OutputRunOptions options_;
  OutputNames names_;
  std::shared_ptr<const TemplatePackage> package_;
  std::unique_ptr<OutputWorkbook> running_;
  std::string error_items_;
  uint32_t file_count_ = 0;
  LedgerTable journal_keys_;
  ProgressQueue told_{sink_, error_items_};
  SaveThreads saves_;
};

bool OutputRun::run() {
  progress(kCheckingText);
  const bool has_auxiliary_detail = !locks_.keyed(DataKind::auxiliary_detail).empty();
  const bool has_auxiliary_balance = !locks_.keyed(DataKind::auxiliary_balance).empty();
  std::string missing = completeness_message(locks_.balance() != nullptr, !locks_.keyed(DataKind::journal).empty(),
                                             has_auxiliary_balance, has_auxiliary_detail);
  if (!missing.empty()) return stop(missing);

  progress(sheet_starting_text(kBalanceSheet));
  if (!prepare_files()) return false;
  if (!balance_step() || !journal_step()) return false;
  if (has_auxiliary_balance) {
    if (!auxiliary_balance_step()) {
      // A sheet that failed before comes first, as it would have ended the run there.
      if (returned_ && !told_.tell(true)) returned_.reset();
      return false;
    }
    if (!auxiliary_detail_step()) return false;
  } else if (!empty_auxiliary_step()) {
    return false;
  }
  if (!told_.tell(true) || !wait_for_saves()) return false;
  return finish();
}

// The template written out and read back, the output folder checked and cleared of what
// killed saves left, and the first workbook begun.
bool OutputRun::prepare_files() {
  auto bytes = style_ ? template_for_style(*style_) : std::nullopt;
  if (!bytes) return stop(kBadStyleText);
  std::filesystem::path template_path = options_.temp_dir / kTemplateFile;
  if (auto written = write_template_file(template_path, *bytes); !written) return stop(written.error().text);

  auto names = output_names(path_);
  if (!names) return stop(names.error().text);
  names_ = std::move(*names);
  if (auto usable = check_output_folder(names_.folder); !usable) return stop(usable.error().text);
  remove_leftovers(names_.folder, [&](std::string_view name) {
    return is_output_temporary(name, names_.extension) || is_temporary_name(name, kProbePrefix);
  });

  auto package = read_template_file(template_path);
  if (!package) return stop(package.error().text);
  package_ = std::move(*package);
  running_ = new_workbook();
  return true;
}

bool OutputRun::finish() {
  progress(all_files_saved_text(file_count_));
  std::this_thread::sleep_for(options_.finish_pause);
  if (!error_items_.empty()) sink_.emit("warring_finish", json_string(finish_with_problems_text(error_items_)));
  else sink_.emit("change_finish", json_string(finish_text(names_.stem, names_.extension)));
  return true;
}

bool OutputRun::balance_step() {
  const auto& table = locks_.balance();
  if (!table) return stop(kNoBalanceText);
  auto columns = views_of(*table, 0, table->height());
  auto sheet = running_->append_sheet(kBalanceSheet, std::string(kBalanceSheet));
  if (!sheet) return stop(sheet.error().text);
  auto rows = write_balance_sheet(**sheet, *style_, columns);
  if (!rows) return stop(rows.error().text);
  progress(sheet_done_text(kBalanceSheet));
  error_items_ += row_item(kBalanceSheet, *rows, "行。", "行。");
  then([this] { locks_.release_balance(); });
  return true;
}

bool OutputRun::journal_step() {
  progress(kJournalPrepText);
  LedgerTable journal = merge(locks_.keyed(DataKind::journal));
  auto sorted = sort_voucher_lines(journal);
  if (!sorted) return stop(sorted.error().text);
  journal = LedgerTable{};
  if (!locks_.keyed(DataKind::auxiliary_detail).empty()) {
    auto keys = sorted->select({kLineKey, kLineNumber});
    if (!keys) return stop(keys.error().text);
    journal_keys_ = std::move(*keys);
  }
  auto final_table = sorted->select(kJournalColumns);
  if (!final_table) return stop(final_table.error().text);
  sorted = LedgerTable{};
  PartWriter write = [folder = names_.folder, first = names_.first_file_name](OutputSheet& sheet, uint8_t k,
                                                                              std::span<const ColumnView> part) {
    return write_journal_sheet(sheet, k, part, folder, first);
  };
  if (!lay_out(kJournalLayout, std::make_shared<const LedgerTable>(std::move(*final_table)), write)) return false;
  then([this] { locks_.release(DataKind::journal); });
  return true;
}

bool OutputRun::auxiliary_balance_step() {
  progress(kAuxiliaryBalancePrepText);
  const auto& stored = locks_.keyed(DataKind::auxiliary_balance);
  LedgerTable table = merge(stored);
  if (stored.size() >= 2) {
    // Codes that were leaves in their own file may be parents of codes in another.
    auto leaves = keep_leaf_accounts(table);
    if (!leaves) {
      returned_ = leaves.error();
      return false;
    }
    table = std::move(*leaves);
  }
  PartWriter write = [style = *style_, folder = names_.folder, first = names_.first_file_name](
                         OutputSheet& sheet, uint8_t, std::span<const ColumnView> part) {
    return write_auxiliary_balance_sheet(sheet, style, part, folder, first);
  };
  if (!lay_out(kAuxiliaryBalanceLayout, std::make_shared<const LedgerTable>(std::move(table)), write)) return false;
  then([this] { locks_.release(DataKind::auxiliary_balance); });
  return true;
}

bool OutputRun::auxiliary_detail_step() {
  progress(kAuxiliaryDetailPrepText);
  LedgerTable auxiliary_detail = merge(locks_.keyed(DataKind::auxiliary_detail));
  const size_t merged_rows = auxiliary_detail.height();
  auto joined = auxiliary_detail.left_join(journal_keys_, kLineKey);
  if (!joined) return stop(joined.error().text);
  auxiliary_detail = LedgerTable{};
  journal_keys_ = LedgerTable{};
  const Column* numbers = joined->find(kLineNumber);
  if (!numbers) return stop(kNoLineNumberText);
  std::vector<uint8_t> matched(joined->height());
  for (size_t r = 0; r < matched.size(); ++r) matched[r] = !numbers->is_null(r);
  auto kept = joined->filter(matched);
  if (!kept) return stop(kept.error().text);
  joined = LedgerTable{};
  if (kept->height() != merged_rows) {
    progress(kUnmatchedAuxiliaryDetailText);
    error_items_ += kDroppedAuxiliaryDetailItem;
  }
  auto sorted = sort_voucher_lines(*kept);
  if (!sorted) return stop(sorted.error().text);
  kept = LedgerTable{};
  auto final_table = sorted->select(kAuxiliaryDetailColumns);
  if (!final_table) return stop(final_table.error().text);
  sorted = LedgerTable{};
  PartWriter write = [folder = names_.folder, first = names_.first_file_name](OutputSheet& sheet, uint8_t k,
                                                                              std::span<const ColumnView> part) {
    return write_auxiliary_detail_sheet(sheet, k, part, folder, first);
  };
  return lay_out(kAuxiliaryDetailLayout, std::make_shared<const LedgerTable>(std::move(*final_table)), write);
}

// No auxiliary data: the two auxiliary sheets as the template has them close the last
// workbook, which is written here rather than on a thread of its own.
bool OutputRun::empty_auxiliary_step() {
  for (auto model : {kAuxiliaryBalanceModel, kAuxiliaryDetailModel})
    if (auto sheet = running_->append_sheet(model, std::string(model)); !sheet) return stop(sheet.error().text);
  if (!told_.tell(true)) return false;
  auto last = std::move(running_);
  if (auto saved = save_workbook_worker(*last, names_.file(next_file_number())); !saved)
    return stop(saved.error().text);
  return true;
}

// Part sheets of group `group` (from 0): parts group * size + 1 onwards, as many as fit.
std::vector<PartJob> OutputRun::group_parts(const KindLayout& kind, size_t group, size_t parts, size_t rows) const {
  const size_t per_sheet = options_.rows_per_sheet;
  const size_t first = group * kind.group_size + 1, last = std::min(parts, first + kind.group_size - 1);
  std::vector<PartJob> jobs;
  for (size_t k = first; k <= last; ++k) {
    const size_t start = (k - 1) * per_sheet;
    jobs.push_back({std::string(kind.prefix) + decimal(k), uint8_t(k), start, std::min(per_sheet, rows - start)});
  }
  return jobs;
}

bool OutputRun::lay_out(const KindLayout& kind, std::shared_ptr<const LedgerTable> table, const PartWriter& write) {
  const size_t rows = table->height();
  const size_t parts = rows / options_.rows_per_sheet + 1;
  if (parts > kMostParts) return stop(too_many_parts_text(kind.prefix, kMostParts, rows));
  const size_t groups = (parts + kind.group_size - 1) / kind.group_size;
  for (size_t i = 0; i < groups; ++i) {
    std::unique_ptr<OutputWorkbook> book = i == 0 ? std::move(running_) : new_workbook();
    std::vector<PartJob> jobs = group_parts(kind, i, parts, rows);
    const bool full = jobs.size() == kind.group_size;
    bool saved = false;
    switch (kind.closing) {
      case Closing::Journal: saved = full; break;
      case Closing::AuxiliaryBalance: saved = i + 1 < groups; break;
      case Closing::AuxiliaryDetail: saved = true; break;
    }
    if (saved) {
      // Nothing else goes into this workbook: its sheets are written beside the next ones.
      write_and_save_on_thread(std::move(book), kind, std::move(jobs), table, write);
      if (kind.closing != Closing::AuxiliaryBalance) running_ = new_workbook();
      continue;
    }
    // A workbook that later steps add to is written here, sheet by sheet.
    for (const PartJob& job : jobs) {
      progress(sheet_starting_text(job.name));
      auto flagged = write_part(*book, kind.model, job, *table, write);
      if (!flagged) return stop(flagged.error().text);
      told_.sheet_end(job.name, kind.close_short, kind.close_long, ready_future<SheetOutcome>(std::move(flagged)));
      told_.tell(false);
    }
    running_ = std::move(book);
  }
  return true;
}

void OutputRun::write_and_save_on_thread(std::unique_ptr<OutputWorkbook> book, const KindLayout& kind,
                                         std::vector<PartJob> parts, std::shared_ptr<const LedgerTable> table,
                                         PartWriter write) {
  const uint32_t m = next_file_number();
  std::vector<std::shared_ptr<std::promise<SheetOutcome>>> sheets;
  for (const PartJob& job : parts) {
    auto sheet = std::make_shared<std::promise<SheetOutcome>>();
    progress(sheet_starting_text(job.name));
    told_.sheet_end(job.name, kind.close_short, kind.close_long, sheet->get_future().share());
    sheets.push_back(std::move(sheet));
  }
  saves_.write_and_save(m, names_.file(m), std::move(book), kind.model, std::move(parts), std::move(table),
                        std::move(write), std::move(sheets));
}

bool OutputRun::wait_for_saves() {
  for (auto& save : saves_.pending()) {
    std::string label = save_label(save.number);
    progress(saving_file_text(label));
    Result<void> outcome = SaveThreads::outcome(save);
    if (!outcome) return stop(outcome.error().text);
    progress(file_saved_text(label));
  }
  return true;
}

}  // namespace

std::filesystem::path OutputNames::file(uint32_t m) const {
  return std::filesystem::path(folder) / (stem + "-" + decimal(m) + "." + extension);
}

Result<OutputNames> output_names(std::string_view file_path) {
  std::filesystem::path path{std::string(file_path)};
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  OutputNames names;
  names.folder = path.parent_path().string();
  if (dot != std::string::npos) {
    names.stem = name.substr(0, dot);
    names.extension = name.substr(dot + 1);
  }
  if (names.folder.empty() || names.stem.empty() || names.extension.empty()) return fail(bad_path_text(file_path));
  names.first_file_name = names.stem + "-1." + names.extension;
  return names;
}

Result<void> write_output_workbooks(EventSink& window, TableStores& stores, std::optional<BalanceStyle> style,
                                    std::string_view filePath, const OutputRunOptions& options) {
  std::optional<EngineError> returned;
  {
    // Leaving this scope ends a failed run the same way as a finished one: the locks still
    // held go in reverse order, save threads already started write on by themselves.
    OutputRun run(window, stores, style, filePath, options);
    run.run();
    returned = std::move(run.returned_);
  }
  if (returned) return std::unexpected(std::move(*returned));
  return {};
}

}  // namespace varnetta::engine::output

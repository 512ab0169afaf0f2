#include "engine/output/output_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cleaning/cleaning.h"
#include "engine/json_text.h"
#include "engine/output/auxiliary_sheet.h"
#include "engine/output/balance_sheet.h"
#include "engine/output/journal_sheet.h"
#include "engine/output/subsidiary_sheet.h"
#include "engine/output/templates.h"
#include "engine/output/xlsx_writer.h"
#include "engine/staged_file.h"

namespace varnetta::engine::output {

namespace {

constexpr std::string_view kBalanceSheet = "科目余额表-1";
constexpr std::string_view kJournalModel = "凭证表-1";
constexpr std::string_view kAuxiliaryModel = "核算项目余额表-1";
constexpr std::string_view kDetailModel = "核算项目明细表-1";
constexpr std::string_view kTemplateFile = "template.xlsx";
// The file that shows the output folder takes new files; removed at once.
constexpr std::string_view kProbePrefix = ".varnetta-probe.";
// A part number is held in 8 bits.
constexpr size_t kMostParts = 255;

constexpr std::string_view kJournalColumns[] = {"记账时间", "会计年",   "会计月",   "凭证种类",   "凭证编号",
                                                "编号",     "业务说明", "科目编号", "借方发生额", "贷方发生额"};
constexpr std::string_view kDetailColumns[] = {
    "记账时间",         "会计年",           "会计月",     "凭证种类",     "凭证编号",   "编号",       "业务说明",
    "科目编号",         "核算项目类型编号", "核算项目类型名称", "核算项目ID", "核算项目名称", "借方发生额", "贷方发生额"};
constexpr std::string_view kLineKey = "比较";
constexpr std::string_view kLineNumber = "编号";

std::string system_error_text() { return std::strerror(errno); }

ColumnView view_of(const Column& c, size_t start, size_t count) {
  ColumnView v;
  v.size = count;
  if (c.has_nulls()) v.valid = c.validity().subspan(start, count);
  switch (c.type()) {
    case ColumnType::text:
      v.kind = ColumnView::Kind::Text;
      v.text_bytes = c.text_bytes();
      v.text_offsets = c.text_offsets().subspan(start, count + 1);
      break;
    case ColumnType::f64:
      v.kind = ColumnView::Kind::Float;
      v.floats = c.f64_values().subspan(start, count);
      break;
    case ColumnType::i32:
      v.kind = ColumnView::Kind::Int;
      v.ints = c.i32_values().subspan(start, count);
      break;
  }
  return v;
}

// Rows start .. start + count of every column, without copying them.
std::vector<ColumnView> views_of(const LedgerTable& table, size_t start, size_t count) {
  std::vector<ColumnView> out;
  out.reserve(table.width());
  for (size_t i = 0; i < table.width(); ++i) out.push_back(view_of(*table.column_at(i), start, count));
  return out;
}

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

// Writes the template where the run reads it back. A fresh file renamed over the fixed
// name: an existing entry of that name (a link planted in a shared temporary folder,
// say) is replaced, never written through.
Result<void> write_template_file(const std::filesystem::path& target, std::span<const std::byte> bytes) {
  const std::string prefix = "." + target.filename().string() + ".";
  remove_leftovers(target.parent_path(), [&](std::string_view name) { return is_temporary_name(name, prefix); });
  auto staged = StagedFile::create((target.parent_path() / (prefix + "XXXXXX")).string());
  if (!staged) return fail("创建模板文件失败！");
  ::fchmod(staged->fd(), 0644);
  auto written = staged->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (written) written = staged->commit(target);
  if (!written) return fail("写入模板文件失败！");
  return {};
}

// The hidden temporary name a save gives an output workbook of this extension
// (".report-2.xlsx.Ab12Cd"); what a killed save leaves behind.
bool is_output_temporary(std::string_view name, std::string_view extension) {
  if (name.size() < 7 || !is_temporary_name(name, name.substr(0, name.size() - 6))) return false;
  std::string_view final_name = name.substr(1, name.size() - 8);
  const std::string tail = "." + std::string(extension);
  if (!name.starts_with('.') || name[name.size() - 7] != '.' || !final_name.ends_with(tail)) return false;
  std::string_view stem = final_name.substr(0, final_name.size() - tail.size());
  size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == stem.size()) return false;
  return std::all_of(stem.begin() + dash + 1, stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::shared_ptr<const TemplatePackage>> read_template_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return fail("读取模板文件失败！");
  auto package = TemplatePackage::load(std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!package) return fail("读取模板文件失败！" + package.error().text);
  return package;
}

// The output folder must take new files: checked once, before any sheet is written,
// rather than found out by the first save after all the work.
Result<void> check_output_folder(const std::string& folder) {
  std::error_code ec;
  auto status = std::filesystem::status(folder, ec);
  if (ec || !std::filesystem::exists(status)) return fail("保存位置“" + folder + "”不存在，请重新选择保存位置。");
  if (!std::filesystem::is_directory(status)) return fail("保存位置“" + folder + "”不是文件夹，请重新选择保存位置。");
  std::string probe = (std::filesystem::path(folder) / (std::string(kProbePrefix) + "XXXXXX")).string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return fail("保存位置“" + folder + "”无法写入（" + system_error_text() + "），请重新选择保存位置。");
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<void> save_workbook_worker(OutputWorkbook& book, const std::filesystem::path& path) { return book.save(path); }

// How a kind's groups of part sheets are closed.
enum class Closing : uint8_t {
  Journal,           // a full group is saved; a shorter one waits for what follows
  AuxiliaryBalance,  // saved unless it is the last group, which waits for the detail
  Detail,            // always saved
};

struct KindLayout {
  std::string_view prefix;  // sheet name without its part number
  std::string_view model;
  size_t group_size;
  Closing closing;
  std::string_view close_short, close_long;  // closing texts of the row item
};

constexpr KindLayout kJournalLayout{"凭证表-", kJournalModel, 3, Closing::Journal, "行。", "行。"};
constexpr KindLayout kAuxiliaryLayout{"核算项目余额表-", kAuxiliaryModel, 2, Closing::AuxiliaryBalance, "行", "行。"};
constexpr KindLayout kDetailLayout{"核算项目明细表-", kDetailModel, 2, Closing::Detail, "行", "行"};

using PartWriter =
    std::function<Result<std::vector<uint32_t>>(OutputSheet&, uint8_t k, std::span<const ColumnView> part)>;
using SheetOutcome = Result<std::vector<uint32_t>>;

// One part sheet of a group: table rows start .. start + count.
struct PartJob {
  std::string name;
  uint8_t k;
  size_t start, count;
};

SheetOutcome write_part(OutputWorkbook& book, const KindLayout& kind, const PartJob& part, const LedgerTable& table,
                        const PartWriter& write) {
  auto sheet = book.append_sheet(kind.model, part.name);
  if (!sheet) return std::unexpected(sheet.error());
  auto columns = views_of(table, part.start, part.count);
  return write(**sheet, part.k, columns);
}

template <class T>
std::shared_future<T> ready_future(T value) {
  std::promise<T> promise;
  promise.set_value(std::move(value));
  return promise.get_future().share();
}

class OutputRun {
 public:
  OutputRun(EventSink& sink, TableStores& stores, std::string_view style, std::string_view path,
            const OutputRunOptions& options)
      : sink_(sink), locks_(stores.take_all()), style_(style), path_(path), options_(options) {
    if (options_.rows_per_sheet == 0) options_.rows_per_sheet = ROWS_PER_SHEET;
  }

  // False: the run ended early, having said why (or leaving `returned_` to the caller).
  bool run();
  std::optional<EngineError> returned_;

 private:
  // Progress goes out in the order the steps produce it, also while the sheets of a group
  // bound for a save thread are still being written there: what follows such a sheet waits
  // in `told_` until that sheet is done.
  void progress(std::string_view text) {
    told_.push_back(Told{.text = std::string(text), .kind = nullptr, .outcome = {}, .action = {}});
    tell(false);
  }
  // Runs `action` on this thread once everything told before it is out.
  void then(std::function<void()> action) {
    told_.push_back(Told{.text = {}, .kind = nullptr, .outcome = {}, .action = std::move(action)});
    tell(false);
  }
  // False when a sheet written on a thread failed: its error went out, nothing after it.
  bool tell(bool wait);
  bool stop(std::string_view text) {
    if (tell(true)) sink_.emit("write_error", json_string(text));
    return false;
  }
  std::unique_ptr<OutputWorkbook> new_workbook() { return std::make_unique<OutputWorkbook>(package_); }
  uint32_t next_file_number() { return ++file_count_; }

  bool balance_step();
  bool journal_step();
  bool auxiliary_step();
  bool detail_step();
  bool lay_out(const KindLayout& kind, std::shared_ptr<const LedgerTable> table, const PartWriter& write);
  // Writes the group's part sheets into `book` and saves it, both on a thread of its own.
  void write_and_save_on_thread(std::unique_ptr<OutputWorkbook> book, const KindLayout& kind,
                                std::vector<PartJob> parts, std::shared_ptr<const LedgerTable> table,
                                PartWriter write);
  bool wait_for_saves();
  std::string save_label(uint32_t m) const {
    return names_.stem + "-" + decimal(m) + ", " + decimal(m) + "/" + decimal(file_count_);
  }

  struct PendingSave {
    uint32_t number;
    std::future<Result<void>> outcome;
  };

  EventSink& sink_;
  TableStores::AllStores locks_;
  std::string style_;
  std::string path_;
  OutputRunOptions options_;
  OutputNames names_;
  std::shared_ptr<const TemplatePackage> package_;
  std::unique_ptr<OutputWorkbook> running_;
  std::string error_items_;
  uint32_t file_count_ = 0;
  std::vector<PendingSave> save_list_;
  LedgerTable journal_keys_;

  struct Told {
    std::string text;                   // a progress text, or the name of the sheet that ends
    const KindLayout* kind = nullptr;  // set: the end of a part sheet, once `outcome` is known
    std::shared_future<SheetOutcome> outcome;
    std::function<void()> action;
  };
  static Told sheet_end(const std::string& name, const KindLayout& kind, std::shared_future<SheetOutcome> outcome) {
    return Told{.text = name, .kind = &kind, .outcome = std::move(outcome), .action = {}};
  }
  std::deque<Told> told_;
  // Whether every sheet handed to a thread so far was written: a workbook is saved only
  // when nothing before it failed, as no file follows a failure on this thread either.
  std::shared_future<bool> written_so_far_ = ready_future(true);
  // Workbooks whose sheets are being written at once: each holds its compressed sheets and
  // the raw text still waiting for compression, so a long journal does not start them all.
  std::shared_ptr<std::counting_semaphore<>> writers_ =
      std::make_shared<std::counting_semaphore<>>(std::max(2u, std::thread::hardware_concurrency() / 2));
};

bool OutputRun::tell(bool wait) {
  while (!told_.empty()) {
    Told& next = told_.front();
    if (next.kind) {
      if (!wait && next.outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
      const SheetOutcome& flagged = next.outcome.get();
      if (!flagged) {
        // Only a final telling reports it; the steps go on until they next stop or end.
        if (!wait) return true;
        std::string text = flagged.error().text;
        told_.clear();
        sink_.emit("write_error", json_string(text));
        return false;
      }
      sink_.emit("write_progress", json_string("请稍后…………“" + next.text + "”数据表生成完成…………"));
      error_items_ += row_item(next.text, *flagged, next.kind->close_short, next.kind->close_long);
    } else if (next.action) {
      next.action();
    } else {
      sink_.emit("write_progress", json_string(next.text));
    }
    told_.pop_front();
  }
  return true;
}

bool OutputRun::run() {
  progress("请稍后…………正在检查所需数据的完整性…………");
  const bool has_detail = !locks_.keyed(KeyedKind::subsidiary).empty();
  const bool has_auxiliary = !locks_.keyed(KeyedKind::auxiliary).empty();
  std::string missing = completeness_message(locks_.balance() != nullptr,
                                             !locks_.keyed(KeyedKind::chronological).empty(), has_auxiliary,
                                             has_detail);
  if (!missing.empty()) return stop(missing);

  progress("请稍后…………正在生成“科目余额表-1”数据表…………");
  auto bytes = template_for_style(style_);
  if (!bytes) return stop("释放模板文件错误了，请确认保存位置是否正确。");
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

  if (!balance_step() || !journal_step()) return false;
  if (has_auxiliary) {
    if (!auxiliary_step()) {
      // A sheet that failed before comes first, as it would have ended the run there.
      if (returned_ && !tell(true)) returned_.reset();
      return false;
    }
    if (!detail_step()) return false;
  } else {
    // No auxiliary data: the two auxiliary sheets as the template has them close the
    // last workbook, which is written here rather than on a thread of its own.
    for (auto model : {kAuxiliaryModel, kDetailModel})
      if (auto sheet = running_->append_sheet(model, std::string(model)); !sheet) return stop(sheet.error().text);
    if (!tell(true)) return false;
    auto last = std::move(running_);
    if (auto saved = save_workbook_worker(*last, names_.file(next_file_number())); !saved)
      return stop(saved.error().text);
  }
  if (!tell(true) || !wait_for_saves()) return false;

  progress(decimal(file_count_) + "/" + decimal(file_count_) + " 文件创建全部完成，正在清理缓存，请稍后…………");
  std::this_thread::sleep_for(options_.finish_pause);
  if (!error_items_.empty())
    sink_.emit("warring_finish", json_string("生成前端数据完成，但数据有错误：" + error_items_ +
                                             "，请检查标红的单元格，确保源数据无问题后，将错误反馈给作者"));
  else
    sink_.emit("change_finish",
               json_string("生成前端数据完成，文件储存在：" + names_.stem + "-*." + names_.extension));
  return true;
}

bool OutputRun::balance_step() {
  const auto& table = locks_.balance();
  if (!table) return stop("获取科目余额表的数据失败，请确认是否正确设置完成对应关系。");
  auto columns = views_of(*table, 0, table->height());
  auto sheet = running_->append_sheet(kBalanceSheet, std::string(kBalanceSheet));
  if (!sheet) return stop(sheet.error().text);
  auto rows = write_balance_sheet(**sheet, style_, columns);
  if (!rows) return stop(rows.error().text);
  progress("请稍后…………“科目余额表-1”数据表生成完成…………");
  error_items_ += row_item(kBalanceSheet, *rows, "行。", "行。");
  then([this] { locks_.release_balance(); });
  return true;
}

bool OutputRun::journal_step() {
  progress("请稍后…………正在准备序时账数据…………");
  LedgerTable journal = merge(locks_.keyed(KeyedKind::chronological));
  auto sorted = sort_voucher_lines(journal);
  if (!sorted) return stop(sorted.error().text);
  journal = LedgerTable{};
  if (!locks_.keyed(KeyedKind::subsidiary).empty()) {
    auto keys = sorted->select({kLineKey, kLineNumber});
    if (!keys) return stop(keys.error().text);
    journal_keys_ = std::move(*keys);
  }
  auto final_table = sorted->select(kJournalColumns);
  if (!final_table) return stop(final_table.error().text);
  sorted = LedgerTable{};
  PartWriter write = [folder = names_.folder, first = names_.first_file_name](
                         OutputSheet& sheet, uint8_t k, std::span<const ColumnView> part) {
    return write_voucher_sheet(sheet, k, part, folder, first);
  };
  if (!lay_out(kJournalLayout, std::make_shared<const LedgerTable>(std::move(*final_table)), write)) return false;
  then([this] { locks_.release(KeyedKind::chronological); });
  return true;
}

bool OutputRun::auxiliary_step() {
  progress("请稍后…………正在准备辅助余额表所需数据…………");
  const auto& stored = locks_.keyed(KeyedKind::auxiliary);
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
  PartWriter write = [style = style_, folder = names_.folder, first = names_.first_file_name](
                         OutputSheet& sheet, uint8_t, std::span<const ColumnView> part) {
    return write_auxiliary_balance_sheet(sheet, style, part, folder, first);
  };
  if (!lay_out(kAuxiliaryLayout, std::make_shared<const LedgerTable>(std::move(table)), write)) return false;
  then([this] { locks_.release(KeyedKind::auxiliary); });
  return true;
}

bool OutputRun::detail_step() {
  progress("请稍后…………正在准备辅助明细账所需数据…………");
  LedgerTable detail = merge(locks_.keyed(KeyedKind::subsidiary));
  const size_t merged_rows = detail.height();
  auto joined = detail.left_join(journal_keys_, kLineKey);
  if (!joined) return stop(joined.error().text);
  detail = LedgerTable{};
  journal_keys_ = LedgerTable{};
  const Column* numbers = joined->find(kLineNumber);
  if (!numbers) return stop("缺少必需的列：编号");
  std::vector<uint8_t> matched(joined->height());
  for (size_t r = 0; r < matched.size(); ++r) matched[r] = !numbers->is_null(r);
  auto kept = joined->filter(matched);
  if (!kept) return stop(kept.error().text);
  joined = LedgerTable{};
  if (kept->height() != merged_rows) {
    progress("辅助明细账中的凭证编号与序时账中的凭证编号无法对应，请核查辅助明细账是否存在重复或错误项");
    error_items_ += "辅助明细账有凭证不在序时账中，已剔除，请核实源数据。";
  }
  auto sorted = sort_voucher_lines(*kept);
  if (!sorted) return stop(sorted.error().text);
  kept = LedgerTable{};
  auto final_table = sorted->select(kDetailColumns);
  if (!final_table) return stop(final_table.error().text);
  sorted = LedgerTable{};
  PartWriter write = [folder = names_.folder, first = names_.first_file_name](
                         OutputSheet& sheet, uint8_t k, std::span<const ColumnView> part) {
    return write_auxiliary_detail_sheet(sheet, k, part, folder, first);
  };
  return lay_out(kDetailLayout, std::make_shared<const LedgerTable>(std::move(*final_table)), write);
}

bool OutputRun::lay_out(const KindLayout& kind, std::shared_ptr<const LedgerTable> table,
                        const PartWriter& write) {
  const size_t rows = table->height(), per_sheet = options_.rows_per_sheet;
  const size_t parts = rows / per_sheet + 1;
  if (parts > kMostParts)
    return stop("“" + std::string(kind.prefix) + "1”所需的数据表超过" + decimal(kMostParts) + "个（共" + decimal(rows) +
                "行），无法生成。");
  const size_t groups = (parts + kind.group_size - 1) / kind.group_size;
  for (size_t i = 0; i < groups; ++i) {
    std::unique_ptr<OutputWorkbook> book = i == 0 ? std::move(running_) : new_workbook();
    const size_t first = i * kind.group_size + 1, last = std::min(parts, first + kind.group_size - 1);
    std::vector<PartJob> jobs;
    for (size_t k = first; k <= last; ++k) {
      const size_t start = (k - 1) * per_sheet;
      jobs.push_back({std::string(kind.prefix) + decimal(k), uint8_t(k), start, std::min(per_sheet, rows - start)});
    }
    const bool full = last - first + 1 == kind.group_size;
    bool saved = false;
    switch (kind.closing) {
      case Closing::Journal: saved = full; break;
      case Closing::AuxiliaryBalance: saved = i + 1 < groups; break;
      case Closing::Detail: saved = true; break;
    }
    if (saved) {
      // Nothing else goes into this workbook: its sheets are written beside the next ones.
      write_and_save_on_thread(std::move(book), kind, std::move(jobs), table, write);
      if (kind.closing != Closing::AuxiliaryBalance) running_ = new_workbook();
      continue;
    }
    // A workbook that later steps add to is written here, sheet by sheet.
    for (const PartJob& job : jobs) {
      progress("请稍后…………正在生成“" + job.name + "”数据表…………");
      auto flagged = write_part(*book, kind, job, *table, write);
      if (!flagged) return stop(flagged.error().text);
      told_.push_back(sheet_end(job.name, kind, ready_future<SheetOutcome>(std::move(flagged))));
      tell(false);
    }
    running_ = std::move(book);
  }
  return true;
}

void OutputRun::write_and_save_on_thread(std::unique_ptr<OutputWorkbook> book, const KindLayout& kind,
                                         std::vector<PartJob> parts, std::shared_ptr<const LedgerTable> table,
                                         PartWriter write) {
  const uint32_t m = next_file_number();
  std::filesystem::path path = names_.file(m);
  std::vector<std::shared_ptr<std::promise<SheetOutcome>>> sheets;
  for (const PartJob& job : parts) {
    auto sheet = std::make_shared<std::promise<SheetOutcome>>();
    progress("请稍后…………正在生成“" + job.name + "”数据表…………");
    told_.push_back(sheet_end(job.name, kind, sheet->get_future().share()));
    sheets.push_back(std::move(sheet));
  }
  auto written = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> before = std::exchange(written_so_far_, written->get_future().share());
  auto promise = std::make_shared<std::promise<Result<void>>>();
  std::shared_ptr<OutputWorkbook> shared = std::move(book);
  auto body = [shared, &kind, parts = std::move(parts), table = std::move(table), write = std::move(write),
               sheets = std::move(sheets), before, written, path, promise, writers = writers_]() mutable {
    bool ok = true;
    writers->acquire();
    for (size_t i = 0; i < parts.size(); ++i) {
      SheetOutcome flagged = fail("工作表“" + parts[i].name + "”没有生成");
      if (ok) {
        try {
          flagged = write_part(*shared, kind, parts[i], *table, write);
        } catch (const std::exception& e) {
          flagged = fail("生成工作表“" + parts[i].name + "”失败：" + e.what());
        }
      }
      ok = ok && flagged.has_value();
      sheets[i]->set_value(std::move(flagged));
    }
    table.reset();
    // Given back before waiting for the workbooks before this one, which may need it.
    writers->release();
    ok = before.get() && ok;
    written->set_value(ok);
    Result<void> outcome = fail("文件“" + path.string() + "”没有保存");
    if (ok) {
      try {
        outcome = save_workbook_worker(*shared, path);
      } catch (const std::exception& e) {
        outcome = fail("保存文件“" + path.string() + "”失败：" + e.what());
      }
    }
    shared.reset();  // the workbook's memory goes before the run hears of the outcome
    promise->set_value(std::move(outcome));
  };
  save_list_.push_back({m, promise->get_future()});
  Result<void> started;
  if (options_.start_thread) {
    started = options_.start_thread(body);
  } else {
    try {
      std::thread(body).detach();
    } catch (const std::system_error& e) {
      started = fail(e.what());
    }
  }
  // No thread to be had: the workbook is still written, on this thread.
  if (!started) body();
}

bool OutputRun::wait_for_saves() {
  for (auto& save : save_list_) {
    std::string label = save_label(save.number);
    progress("数据写入完成，正在保存文件" + label + "，请稍后…………");
    Result<void> outcome;
    try {
      outcome = save.outcome.get();
    } catch (const std::future_error&) {
      outcome = fail("保存文件“" + names_.file(save.number).string() + "”失败：保存线程没有返回结果");
    }
    if (!outcome) return stop(outcome.error().text);
    progress("文件：" + label + "创建完成");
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
  if (names.folder.empty() || names.stem.empty() || names.extension.empty())
    return fail("保存路径“" + std::string(file_path) + "”无效：需要包含文件夹、文件名和扩展名，请重新选择保存位置。");
  names.first_file_name = names.stem + "-1." + names.extension;
  return names;
}

std::string row_item(std::string_view sheet_name, std::span<const uint32_t> rows, std::string_view close_short,
                     std::string_view close_long) {
  if (rows.empty()) return {};
  std::string item = std::string(sheet_name) + "的第";
  for (size_t i = 0; i < std::min<size_t>(rows.size(), 3); ++i) {
    if (i) item += "、";
    item += decimal(rows[i]);
  }
  if (rows.size() <= 3) return item + std::string(close_short);
  return item + "...共" + decimal(rows.size()) + std::string(close_long);
}

std::string completeness_message(bool balance, bool journal, bool auxiliary, bool detail) {
  std::vector<std::string_view> missing;
  if (auxiliary || detail) {
    // Auxiliary data asks for everything.
    if (!balance) missing.push_back("科目余额表");
    if (!journal) missing.push_back("序时账");
    if (!auxiliary) missing.push_back("辅助科目余额表");
    if (!detail) missing.push_back("辅助明细账");
  } else if (balance && !journal) {
    // Without auxiliary data only the journal is asked for; a missing balance table is
    // reported when the balance sheet is due.
    missing.push_back("序时账");
  }
  if (missing.empty()) return {};
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) list += i + 1 == missing.size() ? "和" : "、";
    list += missing[i];
  }
  return "缺少" + list + "的数据，请根据文件选择目标数据表类型，设置完成对应关系并确定，等待数据处理完成后重试！";
}

Result<void> write_output_workbooks(EventSink& window, TableStores& stores, std::string_view selectType,
                                    std::string_view filePath, const OutputRunOptions& options) {
  std::optional<EngineError> returned;
  {
    // Leaving this scope is step E as much as the orderly end: the locks still held go
    // in reverse order, save threads already started write on by themselves.
    OutputRun run(window, stores, selectType, filePath, options);
    run.run();
    returned = std::move(run.returned_);
  }
  if (returned) return std::unexpected(std::move(*returned));
  return {};
}

}  // namespace varnetta::engine::output

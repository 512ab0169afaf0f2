// A user converting several companies in one sitting: read -> clean -> save -> clear_data,
// repeated in one process through dispatch_command, as the pages drive it. Prints the
// resident size after each cycle's save and after its clear_data, and the time of each
// cleaning and output run; the goal is the last cycle's size within 1.2 x the first's.
// With several workbooks each runs in a process of its own, so every series starts from a
// fresh program.
//
//   /usr/bin/python3 bench/make_journal.py build/bench/journal-250k.xlsx 250000
//   /usr/bin/python3 bench/make_journal.py build/bench/journal-1m.xlsx 1000000
//   build/bin/bench_memory_cycles [--cycles N] WORKBOOK...
//
// To compare allocators, run it under LD_PRELOAD (libjemalloc.so.2, libmimalloc.so.2) or
// with another arena count in configure_allocator (it overrides MALLOC_ARENA_MAX).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <simdjson.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "commands/dispatcher.h"
#include "commands/host.h"
#include "commands/memory.h"
#include "commands/runtime.h"
#include "engine/json_text.h"

using namespace varnetta;
using clock_type = std::chrono::steady_clock;

namespace {

// Keeps each event until it is waited for.
class EventWindow : public commands::Window {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
    cv_.notify_all();
  }
  // The first event whose name is one of `names`; earlier others are dropped.
  std::pair<std::string, std::string> wait_for(std::initializer_list<std::string_view> names) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!events_.empty()) {
        auto event = std::move(events_.front());
        events_.pop_front();
        for (auto name : names)
          if (event.first == name) return event;
      }
      cv_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> events_;
};

void dispatch(const char* cmd, std::string args, const std::shared_ptr<EventWindow>& window) {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::string rejection;
  commands::dispatch_command(
      commands::Invocation(cmd, simdjson::padded_string(args), window, [&](bool ok, std::string p) {
        std::lock_guard lock(m);
        if (!ok) rejection = std::move(p);
        answered = true;
        cv.notify_all();
      }));
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return answered; });
  if (!rejection.empty()) {
    std::fprintf(stderr, "%s rejected: %s\n", cmd, rejection.c_str());
    std::exit(1);
  }
}

// A field of /proc/self/status in MiB: VmRSS (all resident), RssAnon (the program's data,
// without the mapped files of its code).
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  return -1;
}
double rss_mib() { return status_mib("VmRSS:"); }

// Bytes the program holds in allocations (glibc's count; -1 under another allocator).
double in_use_mib() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1 << 20);
#else
  return -1;
#endif
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

std::string text_json(std::string_view s) {
  std::string out;
  engine::append_json_string(out, s);
  return out;
}

std::string columns_json(const std::vector<std::pair<const char*, const char*>>& columns) {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += "{\"background\":\"\",\"dataKey\":" + std::to_string(i) + ",\"title\":" + text_json(columns[i].first) +
           ",\"label\":" + text_json(columns[i].second) + ",\"width\":160}";
  }
  return out + "]";
}

constexpr const char* kClearing =
    R"({"year":null,"account_num":"","account_name":"","before_num":1,"after_num":0,"column_name":"业务说明","keywords":"合计#小计"})";

// The journal page's rows: the sheet's cells and its own 会计年 and 会计月, taken from the date.
std::string journal_rows(const std::string& payload) {
  simdjson::dom::parser parser;
  simdjson::dom::array rows;
  if (parser.parse(payload).get(rows)) std::abort();
  std::string out = "[";
  bool header = true;
  for (simdjson::dom::element row : rows) {
    std::string cells = simdjson::minify(row);
    cells.pop_back();
    if (out.size() > 1) out += ',';
    out += cells;
    std::string_view date;
    if (header || row.at(0).get_string().get(date) || date.size() < 7) out += R"(,"会计年","会计月"])";
    else out += ",\"" + std::string(date.substr(0, 4)) + "\",\"" + std::string(date.substr(5, 2)) + "\"]";
    header = false;
  }
  return out + "]";
}

int run_series(const std::string& workbook, int cycles) {
  auto window = std::make_shared<EventWindow>();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("varnetta-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string output = (folder / "out.xlsx").string();
  // 日期 期间 凭证字 凭证号 分录号 摘要 科目编码 科目名称 借方金额 贷方金额 币别 制单人 + 会计年 会计月
  const std::string journal_columns = columns_json({{"记账时间", "必选"},
                                                    {"不适用", "其他"},
                                                    {"凭证种类", "必选"},
                                                    {"凭证编号", "必选"},
                                                    {"编号", "有则选"},
                                                    {"业务说明", "必选"},
                                                    {"科目编号", "必选"},
                                                    {"科目名称", "必选"},
                                                    {"借方发生额", "必选"},
                                                    {"贷方发生额", "必选"},
                                                    {"不适用", "其他"},
                                                    {"不适用", "其他"},
                                                    {"会计年", "必选"},
                                                    {"会计月", "必选"}});
  const std::string balance_args =
      R"({"data":[["科目编号","科目名称","借贷方向","期初数","借方发生额","贷方发生额","期末数"],)"
      R"(["1001","库存现金","借",100,50,20,130],["1002","银行存款","借",1000,500,200,1300]],"columns":)" +
      columns_json({{"科目编号", "必选"},
                    {"科目名称", "必选"},
                    {"借贷方向", "必选"},
                    {"期初数", "必选"},
                    {"借方发生额", "必选"},
                    {"贷方发生额", "必选"},
                    {"期末数", "必选"}}) +
      ",\"clearing\":" + kClearing + R"(,"selectType":"余额以正负反应借贷方向"})";

  std::printf("%s\n", workbook.c_str());
  std::printf("%-6s %8s %8s %9s %9s %10s %11s %12s %9s %9s\n", "cycle", "read s", "clean s", "clean cpu", "output s",
              "output cpu", "after save", "after clear", "anon", "in use");
  std::printf("%-6s %77.1f MiB %9.1f MiB %5.1f MiB\n", "start", rss_mib(), status_mib("RssAnon:"), in_use_mib());
  double first = 0, last = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    auto t0 = clock_type::now();
    dispatch("read_excel_file", "{\"path\":" + text_json(workbook) + R"(,"sheet":"序时账","sheetType":"序时账"})",
             window);
    auto [event, payload] = window->wait_for({"voucher_data", "read_excel_error"});
    const double read_s = since(t0);
    if (event != "voucher_data") {
      std::fprintf(stderr, "%s: %s\n", event.c_str(), payload.c_str());
      return 1;
    }
    std::string args = "{\"data\":" + journal_rows(payload) + ",\"columns\":" + journal_columns +
                       ",\"clearing\":" + kClearing + R"(,"selectType":"余额分借贷两列","filePath":)" +
                       text_json(workbook) + "}";
    std::string().swap(payload);  // assigning an empty string would keep the capacity

    t0 = clock_type::now();
    const double clean_cpu0 = cpu_seconds();
    dispatch("cleaning_chronological", std::move(args), window);
    auto cleaned = window->wait_for({"cleaned_chronological", "chronological_error"});
    const double clean_s = since(t0);
    const double clean_cpu = cpu_seconds() - clean_cpu0;
    if (cleaned.first != "cleaned_chronological") {
      std::fprintf(stderr, "%s: %s\n", cleaned.first.c_str(), cleaned.second.c_str());
      return 1;
    }
    dispatch("cleaning_balance", balance_args, window);
    if (auto b = window->wait_for({"cleaned_balance", "balance_error"}); b.first != "cleaned_balance") {
      std::fprintf(stderr, "%s: %s\n", b.first.c_str(), b.second.c_str());
      return 1;
    }

    t0 = clock_type::now();
    const double cpu0 = cpu_seconds();
    dispatch("save_excel_file", R"({"selectType":"余额以正负反应借贷方向","filePath":)" + text_json(output) + "}",
             window);
    auto finish = window->wait_for({"change_finish", "warring_finish", "write_error"});
    commands::wait_for_background_work();
    const double output_s = since(t0) - 1.0;  // the run's fixed pause before its finish
    const double output_cpu = cpu_seconds() - cpu0;
    if (finish.first == "write_error") {
      std::fprintf(stderr, "write_error: %s\n", finish.second.c_str());
      return 1;
    }
    const double after_save = rss_mib();
    dispatch("clear_data", "{}", window);
    const double after_clear = rss_mib();
    if (cycle == 1) first = after_clear;
    last = after_clear;
    std::printf("%-6d %8.2f %8.2f %9.2f %9.2f %10.2f %7.0f MiB %8.1f MiB %5.1f MiB %5.1f MiB\n", cycle, read_s, clean_s,
                clean_cpu, output_s, output_cpu, after_save, after_clear, status_mib("RssAnon:"), in_use_mib());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(folder);
  std::printf("last / first (after clear_data): %.2f (goal <= 1.2: %s)\n\n", last / first,
              last <= 1.2 * first ? "holds" : "fails");
  return last <= 1.2 * first ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program and the harness do first thing.
  commands::configure_allocator();
  int cycles = 10;
  std::vector<std::string> workbooks;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) cycles = std::atoi(argv[++i]);
    else workbooks.emplace_back(argv[i]);
  }
  if (workbooks.empty()) {
    std::fprintf(stderr, "usage: %s [--cycles N] WORKBOOK...\n", argv[0]);
    return 2;
  }
  if (workbooks.size() == 1) return run_series(workbooks[0], cycles);
  int status = 0;
  for (const auto& workbook : workbooks) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(run_series(workbook, cycles));
    int child_status = 0;
    ::waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}

// A whole output run through the command layer, from the save_excel_file invocation to
// its finish event, on deterministic cleaned tables put into the stores as the cleaning
// workers would. Beside it, the single-thread floor: gzip -6 (zlib level 6) over all the
// sheet and string XML the run wrote, one thread, its CPU time and size against ours.
//
//   bench_output_run [--balance N] [--journal N] [--auxiliary N] [--detail N] [--keep DIR]
//
// Defaults: balance 5,000, journal 570,000, auxiliary balance 50,000 and auxiliary detail
// 300,000 rows, every detail line matching a journal line. Prints the run's time, the
// peak resident memory during the run and the floor, the cores kept busy, the time between
// the progress texts that open each stage (as the window hears them: sheets written on save
// threads are told when done, so later stages may show as nothing), and a digest of the
// written packages to compare the output of two builds on the same rows. The goal: the
// run's CPU time at most half the floor's, and our sheet and string parts no larger than
// gzip -6 makes them.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <zlib.h>
#include <string>

#include "commands/dispatcher.h"
#include "commands/host.h"
#include "commands/stores.h"
#include "engine/output/zip_archive.h"
#include "engine/table.h"
#include "xorshift.h"

using namespace varnetta;
using engine::Column;
using engine::ColumnPtr;
using engine::LedgerTable;
using clock_type = std::chrono::steady_clock;

namespace {

template <class F>
ColumnPtr texts(size_t rows, F&& f) {
  engine::TextColumnBuilder b(rows, rows * 12);
  std::string v;
  for (size_t i = 0; i < rows; ++i) {
    v.clear();
    f(i, v);
    b.append(std::string_view(v));
  }
  return b.finish();
}

template <class F>
ColumnPtr amounts(size_t rows, F&& f) {
  std::vector<double> v(rows);
  for (size_t i = 0; i < rows; ++i) v[i] = f(i);
  return Column::make_f64(std::move(v));
}

LedgerTable table(std::vector<std::pair<std::string, ColumnPtr>> columns) {
  LedgerTable t;
  for (auto& [name, c] : columns)
    if (!t.add_column(name, c)) std::abort();
  return t;
}

const char* const kSummaries[] = {"收到货款",   "支付采购款", "计提工资", "报销差旅费", "结转成本",
                                  "银行手续费", "收到投资款", "预付租金", "销售商品",   "缴纳税费"};
const char* const kAccounts[] = {"1001", "1002", "1122", "1123", "1403", "2202", "2211", "2221", "6001", "6602"};

// Months and voucher numbers padded, so the generated journal is in the order its
// cleaning would have left it.
std::string month_of(size_t line, size_t lines) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02zu", 1 + line * 12 / std::max<size_t>(lines, 1));
  return buf;
}
std::string voucher_of(size_t line) {
  char buf[24];  // room for every size_t, so the number is never cut
  std::snprintf(buf, sizeof buf, "%06zu", line / 4);
  return buf;
}
// The journal's line keys are unique, so detail line i matches journal line key_line(i).
std::string key_of(size_t line) { return "K" + std::to_string(line); }

LedgerTable journal(size_t rows) {
  Rng rng(0x9E3779B97F4A7C15ull);
  std::vector<int32_t> numbers(rows);
  for (size_t i = 0; i < rows; ++i) numbers[i] = int32_t(i % 4 + 1);
  return table({
      {"记账时间", texts(rows, [&](size_t i, std::string& v) { v = "2024-" + month_of(i, rows) + "-28"; })},
      {"会计年", texts(rows, [](size_t, std::string& v) { v = "2024"; })},
      {"会计月", texts(rows, [&](size_t i, std::string& v) { v = month_of(i, rows); })},
      {"凭证种类", texts(rows, [](size_t, std::string& v) { v = "记"; })},
      {"凭证编号", texts(rows, [](size_t i, std::string& v) { v = voucher_of(i); })},
      {"业务说明", texts(rows,
                         [&](size_t i, std::string& v) {
                           v = kSummaries[rng.below(10)];
                           v += std::to_string(i / 4);
                         })},
      {"科目编号", texts(rows, [&](size_t, std::string& v) { v = kAccounts[rng.below(10)]; })},
      {"借方发生额", amounts(rows, [&](size_t i) { return i % 2 ? 0.0 : double(rng.below(1000000)) / 100; })},
      {"贷方发生额", amounts(rows, [&](size_t i) { return i % 2 ? double(rng.below(1000000)) / 100 : 0.0; })},
      {"编号", Column::make_i32(std::move(numbers))},
      {"比较", texts(rows, [](size_t i, std::string& v) { v = key_of(i); })},
  });
}

LedgerTable balance(size_t rows) {
  return table({
      {"科目编号", texts(rows, [](size_t i, std::string& v) { v = std::to_string(100000 + i); })},
      {"科目名称", texts(rows, [](size_t i, std::string& v) { v = "科目" + std::to_string(i); })},
      {"借贷方向", texts(rows, [](size_t i, std::string& v) { v = i % 3 ? "借" : "贷"; })},
      {"期初数", amounts(rows, [](size_t i) { return double(i) * 1.25; })},
      {"借方发生额", amounts(rows, [](size_t i) { return double(i) * 0.5; })},
      {"贷方发生额", amounts(rows, [](size_t i) { return double(i) * 0.25; })},
      {"期末数", amounts(rows, [](size_t i) { return double(i) * 1.5; })},
  });
}

LedgerTable auxiliary_balance(size_t rows) {
  return table({
      {"科目编号", texts(rows, [](size_t i, std::string& v) { v = "1122" + std::to_string(10000 + i); })},
      {"核算项目类型编号", texts(rows, [](size_t, std::string& v) { v = "01"; })},
      {"核算项目类型名称", texts(rows, [](size_t, std::string& v) { v = "客户"; })},
      {"核算项目编号", texts(rows, [](size_t i, std::string& v) { v = "C" + std::to_string(i); })},
      {"核算项目名称", texts(rows, [](size_t i, std::string& v) { v = "客户公司" + std::to_string(i); })},
      {"期初数", amounts(rows, [](size_t i) { return double(i); })},
      {"借方发生额", amounts(rows, [](size_t i) { return double(i) / 2; })},
      {"贷方发生额", amounts(rows, [](size_t i) { return double(i) / 4; })},
      {"期末数", amounts(rows, [](size_t i) { return double(i) * 1.25; })},
  });
}

LedgerTable auxiliary_detail(size_t rows, size_t journal_rows) {
  auto line = [&](size_t i) { return journal_rows ? i * journal_rows / std::max<size_t>(rows, 1) : 0; };
  return table({
      {"记账时间",
       texts(rows, [&](size_t i, std::string& v) { v = "2024-" + month_of(line(i), journal_rows) + "-28"; })},
      {"会计年", texts(rows, [](size_t, std::string& v) { v = "2024"; })},
      {"会计月", texts(rows, [&](size_t i, std::string& v) { v = month_of(line(i), journal_rows); })},
      {"凭证种类", texts(rows, [](size_t, std::string& v) { v = "记"; })},
      {"凭证编号", texts(rows, [&](size_t i, std::string& v) { v = voucher_of(line(i)); })},
      {"业务说明", texts(rows, [&](size_t i, std::string& v) { v = "往来" + std::to_string(line(i) / 4); })},
      {"科目编号", texts(rows, [](size_t, std::string& v) { v = "1122"; })},
      {"核算项目类型编号", texts(rows, [](size_t, std::string& v) { v = "01"; })},
      {"核算项目类型名称", texts(rows, [](size_t, std::string& v) { v = "客户"; })},
      {"核算项目ID", texts(rows, [](size_t i, std::string& v) { v = "C" + std::to_string(i % 5000); })},
      {"核算项目名称", texts(rows, [](size_t i, std::string& v) { v = "客户公司" + std::to_string(i % 5000); })},
      {"借方发生额", amounts(rows, [](size_t i) { return double(i % 977); })},
      {"贷方发生额", amounts(rows, [](size_t) { return 0.0; })},
      {"比较", texts(rows, [&](size_t i, std::string& v) { v = key_of(line(i)); })},
  });
}

// Waits for the run's finish (or its error) on the window; notes when each progress text came.
class FinishWindow : public commands::Window {
 public:
  struct Mark {
    clock_type::time_point at;
    std::string text;
  };
  void emit(std::string_view event, std::string payload) override {
    const auto now = clock_type::now();
    std::lock_guard lock(mutex_);
    if (event == "write_progress") marks_.push_back({now, payload});
    if (event == "change_finish" || event == "warring_finish" || event == "write_error") {
      last_ = std::string(event) + " " + payload;
      done_ = true;
      cv_.notify_all();
    }
  }
  std::string wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return last_;
  }
  std::vector<Mark> marks() {
    std::lock_guard lock(mutex_);
    return marks_;
  }

 private:
  std::vector<Mark> marks_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string last_;
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string json_text(const std::string& s) { return "\"" + s + "\""; }

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// gzip -6 of one part: zlib's level 6 raw deflate, as one stream.
size_t gzip6_size(std::string_view body) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, uLong(body.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = uInt(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  const size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// Compressed size of each entry, from the local headers (ours carry the sizes there).
std::map<std::string, size_t> packed_sizes(std::string_view zip) {
  std::map<std::string, size_t> sizes;
  for (size_t at = 0; at + 30 <= zip.size() && le32(zip, at) == 0x04034b50;) {
    const size_t packed = le32(zip, at + 18);
    const size_t name = uint16_t(le32(zip, at + 26)), extra = uint16_t(le32(zip, at + 28));
    sizes[std::string(zip.substr(at + 30, name))] = packed;
    at += 30 + name + extra + packed;
  }
  return sizes;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The run's stages, each from the first progress text holding `from` to the next stage's
// start: the time a stage takes on the run's thread, save threads working beside it.
struct Stage {
  const char* label;
  const char* from;  // nullptr: the run's start
};
constexpr Stage kStages[] = {
    {"check, template, balance sheet", nullptr},
    {"journal merge + sort", "正在准备序时账数据"},
    {"journal sheets", "正在生成“凭证表-1”"},
    {"auxiliary balance merge", "正在准备辅助余额表所需数据"},
    {"auxiliary balance sheets", "正在生成“核算项目余额表-1”"},
    {"detail join + sort", "正在准备辅助明细账所需数据"},
    {"detail sheets, last workbook", "正在生成“核算项目明细表-1”"},
    {"waiting for save threads", "数据写入完成，正在保存文件"},
    {"finish pause", "文件创建全部完成"},
};

void print_stages(const std::vector<FinishWindow::Mark>& marks, clock_type::time_point t0, clock_type::time_point t1) {
  std::vector<std::optional<clock_type::time_point>> starts;
  for (const auto& stage : kStages) {
    if (!stage.from) {
      starts.push_back(t0);
      continue;
    }
    std::optional<clock_type::time_point> at;
    for (const auto& m : marks)
      if (m.text.find(stage.from) != std::string::npos) {
        at = m.at;
        break;
      }
    starts.push_back(at);
  }
  std::printf("stages (s):\n");
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!starts[i]) continue;
    auto end = t1;
    for (size_t j = i + 1; j < starts.size(); ++j)
      if (starts[j]) {
        end = *starts[j];
        break;
      }
    std::printf("  %-32s %6.3f\n", kStages[i].label, std::chrono::duration<double>(end - *starts[i]).count());
  }
}

// Every part of every written package but the document properties, which carry the save
// time, and the link targets, which carry the output folder: equal digests on the same rows
// mean the same files.
uint32_t content_digest(uint32_t digest, std::string_view name, std::string_view body) {
  if (name == "docProps/core.xml" || name.starts_with("xl/externalLinks/_rels/")) return digest;
  digest = uint32_t(crc32(digest, reinterpret_cast<const Bytef*>(name.data()), uInt(name.size())));
  return uint32_t(crc32(digest, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
}

}  // namespace

int main(int argc, char** argv) {
  size_t balance_rows = 5000, journal_rows = 570000, auxiliary_balance_rows = 50000, auxiliary_detail_rows = 300000;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--balance") balance_rows = value;
    else if (flag == "--journal") journal_rows = value;
    else if (flag == "--auxiliary") auxiliary_balance_rows = value;
    else if (flag == "--detail") auxiliary_detail_rows = value;
    else if (flag == "--keep") keep = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  commands::stores().put_balance(std::make_shared<LedgerTable>(balance(balance_rows)));
  commands::stores().put(engine::DataKind::journal, "/in/journal.xlsx",
                         std::make_shared<LedgerTable>(journal(journal_rows)));
  if (auxiliary_balance_rows && auxiliary_detail_rows) {
    commands::stores().put(engine::DataKind::auxiliary_balance, "/in/aux.xlsx",
                           std::make_shared<LedgerTable>(auxiliary_balance(auxiliary_balance_rows)));
    commands::stores().put(engine::DataKind::auxiliary_detail, "/in/detail.xlsx",
                           std::make_shared<LedgerTable>(auxiliary_detail(auxiliary_detail_rows, journal_rows)));
  }

  std::filesystem::path folder =
      keep.empty() ? std::filesystem::temp_directory_path() / ("varnetta-bench-" + std::to_string(::getpid()))
                   : std::filesystem::path(keep);
  std::filesystem::create_directories(folder);
  std::string path = (folder / "bench.xlsx").string();

  const long rss_before = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak from here on
  auto window = std::make_shared<FinishWindow>();
  std::mutex answered_mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  const double cpu0 = cpu_seconds();
  const auto t0 = clock_type::now();
  commands::dispatch_command(commands::Invocation(
      "save_excel_file",
      simdjson::padded_string(R"({"selectType":"余额以正负反应借贷方向","filePath":)" + json_text(path) + "}"), window,
      [&](bool, std::string) {
        std::lock_guard lock(answered_mutex);
        answered = true;
        answered_cv.notify_all();
      }));
  std::string outcome = window->wait();
  const auto t1 = clock_type::now();
  const double cpu1 = cpu_seconds();
  {
    std::unique_lock lock(answered_mutex);
    answered_cv.wait(lock, [&] { return answered; });
  }
  const long peak = status_kib("VmHWM:");
  // The finish comes after a fixed one-second pause that is no work of the run.
  const double run_seconds = std::chrono::duration<double>(t1 - t0).count();

  // The floor: one thread deflating every sheet and the string table with gzip -6.
  size_t xml_bytes = 0, files = 0, out_bytes = 0, our_xml_packed = 0, floor_packed = 0;
  uint32_t digest = 0;
  double floor_cpu = 0;
  for (int m = 1;; ++m) {
    auto file = folder / ("bench-" + std::to_string(m) + ".xlsx");
    if (!std::filesystem::exists(file)) break;
    ++files;
    std::string bytes = read_file(file);
    out_bytes += bytes.size();
    const auto packed = packed_sizes(bytes);
    auto parts = engine::output::read_zip_entries(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!parts) continue;
    for (const auto& [name, body] : *parts) {
      digest = content_digest(digest, name, body);
      if (!name.starts_with("xl/worksheets/sheet") && name != "xl/sharedStrings.xml") continue;
      xml_bytes += body.size();
      our_xml_packed += packed.count(name) ? packed.at(name) : 0;
      const double f0 = thread_cpu_seconds();
      floor_packed += gzip6_size(body);
      floor_cpu += thread_cpu_seconds() - f0;
    }
  }
  if (keep.empty()) std::filesystem::remove_all(folder);

  std::printf("rows: balance %zu, journal %zu, auxiliary balance %zu, auxiliary detail %zu\n", balance_rows,
              journal_rows, auxiliary_balance_rows, auxiliary_detail_rows);
  std::printf("outcome: %s\n", outcome.c_str());
  std::printf("files %zu, %.1f MB written, %.1f MB of sheet and string XML\n", files, out_bytes / 1e6, xml_bytes / 1e6);
  std::printf("run (save_excel_file to finish, incl. 1 s pause): %.2f s; without the pause: %.2f s\n", run_seconds,
              run_seconds - 1.0);
  std::printf("single-thread gzip -6 floor over that XML: %.2f s CPU; run / floor = %.2f (wall)\n", floor_cpu,
              (run_seconds - 1.0) / floor_cpu);
  const double run_cpu = cpu1 - cpu0;
  std::printf("CPU time: ours %.2f s (whole run), gzip -6 %.2f s; ours / gzip -6 = %.2f (goal <= 0.5: %s)\n", run_cpu,
              floor_cpu, run_cpu / floor_cpu, run_cpu <= 0.5 * floor_cpu ? "holds" : "fails");
  std::printf("sheet and string parts: ours %.2f MB, gzip -6 %.2f MB; ours / gzip -6 = %.3f (goal <= 1: %s)\n",
              our_xml_packed / 1e6, floor_packed / 1e6, double(our_xml_packed) / double(floor_packed),
              our_xml_packed <= floor_packed ? "holds" : "fails");
  std::printf("cores busy on average during the run (without the pause): %.1f\n",
              (cpu1 - cpu0) / std::max(run_seconds - 1.0, 1e-3));
  print_stages(window->marks(), t0, t1);
  std::printf("content digest of the written packages: %08x\n", digest);
  std::printf("resident memory: %.0f MB before the run (tables), peak during the run %.0f MB\n", rss_before / 1024.0,
              peak / 1024.0);
  return outcome.starts_with("change_finish") ? 0 : 1;
}

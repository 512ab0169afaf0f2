// One full journal sheet (190,000 rows by default) written into a saved workbook, side by
// side in one run with other ways of writing the same cells:
//   ours         write_journal_sheet into a copy of the template sheet, then save
//   lxw          libxlsxwriter in constant-memory mode (result 0 stored with each formula)
//   python       python3-xlsxwriter in constant-memory mode (data prepared before timing)
//   gzip -6      the single-thread floor: gzip -6 of our own sheet XML
// Each is run RUNS times; the best and the median times are printed with the ratios, and
// our writer's peak memory growth at a quarter, half and all of the rows.
//
//   bench_write_journal [--rows N] [--runs N] [--folder DIR] [--only-ours]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xlsxwriter.h>

#include "engine/output/columns.h"
#include "engine/output/journal_sheet.h"
#include "engine/output/templates.h"
#include "engine/output/xlsx_writer.h"
#include "engine/output/zip_archive.h"

namespace out = varnetta::engine::output;
using out::testing::OwnedColumn;
using Clock = std::chrono::steady_clock;

namespace {

// Folder and first-file name handed to both write_journal_sheet and balance_sheet_ref, so all
// three writers build the same cross-workbook reference in their lookup formulas.
const char* const kFolder = "C:\\审计\\输出";
const char* const kFirstFile = "账套-1.xlsx";

// Every failure in the benchmark ends here: the message goes to standard error with the program's
// name, and the process exits with status 1 before any comparison is printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_write_journal: %s\n", what.c_str());
  std::exit(1);
}

// A deterministic journal part shaped like a real one: vouchers of a few lines sharing a
// date and mostly a description, a dozen accounts, amounts in cents on one side.
std::vector<OwnedColumn> make_journal(size_t rows) {
  // Word lists for descriptions and a fixed set of account codes; their sizes 10, 10, 8 and 12 are
  // hard-coded in the rnd() % n picks below, so changing a list means changing its modulus too.
  static const char* verbs[] = {"收到", "支付", "报销", "计提", "结转", "购买", "销售", "预付", "归还", "缴纳"};
  static const char* things[] = {"货款", "差旅费", "办公用品", "工资",   "增值税",
                                 "房租", "水电费", "运费",     "广告费", "利息"};
  static const char* who[] = {"华东公司", "星河贸易", "明远科技", "张三", "李四", "王五", "蓝海物流", "中信建材"};
  static const char* codes[] = {"1001",    "1002.01",    "1002.02", "1122.01", "1405",    "2202.01",
                                "2211.01", "2221.01.01", "6001",    "6401",    "6601.03", "6602.01"};
  // A fixed seed makes every call with the same `rows` return identical columns, which lets the
  // memory probe process rebuild exactly the data the timed runs used.
  std::mt19937_64 rnd(20240131);
  std::vector<std::optional<std::string>> day, year, month, kind, voucher, text, code;
  std::vector<std::optional<int32_t>> line;
  std::vector<std::optional<double>> debit, credit;
  // v numbers the vouchers, l counts lines within the current voucher, and d is a day of the year
  // from 1 to 365.
  int v = 0, l = 0, d = 1;
  std::string description;
  for (size_t i = 0; i < rows; ++i) {
    // A new voucher starts on the first row and otherwise with chance 3 in 10 per row, so vouchers
    // average about three lines; its line count restarts and a new description is drawn.
    if (l == 0 || rnd() % 10 < 3) {
      ++v;
      l = 0;
      // Once in about 50 vouchers the day moves on, never past day 365.
      if (rnd() % 50 == 0 && d < 365) ++d;
      description = std::string(verbs[rnd() % 10]) + who[rnd() % 8] + things[rnd() % 10];
      // Half of the descriptions gain an eight-digit number from 10000000 to 99999999, so the text
      // column mixes repeated and nearly unique strings.
      if (rnd() % 2) description += " 发票号" + std::to_string(10000000 + rnd() % 90000000);
    }
    ++l;
    // Day of year to a valid date: month = 1 + (d-1)/31 capped at 12, day = 1 + (d-1)%28; e.g. d =
    // 40 gives month 2, day 12, and d = 365 gives month 12, day 1.
    int m = std::min(12, 1 + (d - 1) / 31), dd = 1 + (d - 1) % 28;
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", m, dd);
    day.push_back(date);
    year.push_back("2024");
    // The month column reuses the two digits at offset 5 of the date text.
    month.push_back(std::string(date + 5, 2));
    kind.push_back("记");
    voucher.push_back(std::to_string(v));
    line.push_back(l);
    text.push_back(description);
    code.push_back(codes[rnd() % 12]);
    // Amounts run from 0.00 to 99999.99 in whole cents; the other side gets 0.0 rather than being
    // left empty, so both amount columns are full.
    double amount = double(rnd() % 10000000) / 100;
    bool is_debit = rnd() % 2;
    debit.push_back(is_debit ? amount : 0.0);
    credit.push_back(is_debit ? 0.0 : amount);
  }
  using out::testing::numbers, out::testing::texts, out::testing::wholes;
  // Column order is relied on elsewhere: write_lxw's column table, the TSV written in main and the
  // Python script all expect eight text-like columns (line numbers as text) followed by debit and
  // credit.
  return {texts(day),   texts(year), texts(month), texts(kind),    texts(voucher),
          wholes(line), texts(text), texts(code),  numbers(debit), numbers(credit)};
}

// Peak resident memory since the last reset, in MiB, from the kernel's own high-water mark.
bool reset_peak() {
  // Writing 5 to clear_refs makes the kernel restart VmHWM from the current resident size; false
  // means the stream failed, and the memory probe then gives up.
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return bool(f);
}
// Finds the /proc/self/status line starting with `key` (colon included, e.g. "VmHWM:"), whose
// value is in kB, and returns it in MiB; 0 when the key or the file is missing.
double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
  return 0;
}

// Seconds of each run in order; best is the smallest, and median is the middle of a sorted copy,
// the upper middle for an even count (4 runs give element 2).
struct Timing {
  std::vector<double> seconds;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    auto s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

// Wall time of one call on the steady clock, so clock adjustments during a run don't skew it.
double time_of(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One complete write as timed: the template is fetched and parsed on every call, so its cost is
// part of our figure; then one journal sheet is filled and the package is saved to `file`.
void write_ours(const std::vector<OwnedColumn>& part, const std::filesystem::path& file) {
  auto bytes = out::template_for_style(varnetta::engine::BalanceStyle::Signed);
  auto package = out::TemplatePackage::load(*bytes);
  if (!package) die(package.error().text);
  out::OutputWorkbook book(*package);
  auto sheet = book.append_sheet("凭证表-1", "凭证表-1");
  if (!sheet) die(sheet.error().text);
  auto rows = out::write_journal_sheet(**sheet, 1, out::testing::views(part), kFolder, kFirstFile);
  if (!rows) die(rows.error().text);
  if (auto r = book.save(file); !r) die(r.error().text);
}

// The cells our writer produces, through libxlsxwriter's constant-memory writer.
void write_lxw(const std::vector<OwnedColumn>& part, const std::filesystem::path& file,
               const std::filesystem::path& tmp) {
  lxw_workbook_options options{};
  // Constant-memory mode streams rows out through temporary files in `tmp`, which is why this loop
  // writes rows strictly in increasing order.
  options.constant_memory = LXW_TRUE;
  std::string tmpdir = tmp.string();
  // options.tmpdir takes a non-const char*, so the path is kept in a local string that lives until
  // the workbook is closed.
  options.tmpdir = tmpdir.data();
  lxw_workbook* wb = workbook_new_opt(file.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "凭证表-1");
  lxw_format* amount = workbook_add_format(wb);
  format_set_num_format(amount, "0.00");
  std::string ref = out::balance_sheet_ref(kFolder, kFirstFile);
  // The formula is built from three fixed pieces around the sheet row, e.g. for row 5:
  // =IF(L5="","",INDEX(ref!C:C,MATCH(L5,ref!B:B,0))).
  std::string formula_head = "=IF(L", formula_mid = "=\"\",\"\",INDEX(" + ref + "!C:C,MATCH(L",
              formula_tail = "," + ref + "!B:B,0)))";
  // Zero-based sheet column for each part column: B to H, then L for the account code and P, Q for
  // the amounts.
  static const lxw_col_t column[] = {1, 2, 3, 4, 5, 6, 7, 11, 15, 16};
  size_t rows = part[0].size;
  std::string text, formula;
  for (size_t k = 0; k < rows; ++k) {
    // Data starts at zero-based row 4, so part row k lands on sheet row k + 5 in A1 terms; column
    // A gets the running number k + 1 as text.
    lxw_row_t r = lxw_row_t(k + 4);
    std::string row_text = std::to_string(k + 1), sheet_row = std::to_string(k + 5);
    worksheet_write_string(ws, r, 0, row_text.c_str(), nullptr);
    for (size_t c = 0; c < part.size(); ++c) {
      auto view = part[c].view();
      switch (view.kind) {
        case out::ColumnView::Kind::Text:
          text.assign(view.text(k));
          // text.assign copies the view into a reused buffer so the library gets a NUL-terminated
          // string.
          worksheet_write_string(ws, r, column[c], text.c_str(), nullptr);
          break;
        case out::ColumnView::Kind::Int:
          text = std::to_string(view.ints[k]);
          worksheet_write_string(ws, r, column[c], text.c_str(), nullptr);
          break;
        default: worksheet_write_number(ws, r, column[c], view.floats[k], amount);
      }
      if (c == 7) {  // the lookup formula sits between 科目编号 (L) and the amounts (P, Q)
        formula = formula_head + sheet_row + formula_mid + sheet_row + formula_tail;
        worksheet_write_formula(ws, r, 12, formula.c_str(), nullptr);
      }
    }
  }
  // workbook_close writes the file; any result other than LXW_NO_ERROR aborts the benchmark.
  if (workbook_close(wb) != LXW_NO_ERROR) die("libxlsxwriter could not save " + file.string());
}

// The script reads the TSV before starting its clock and prints only the time spent writing and
// closing, so its figure excludes interpreter start-up and parsing; argv[3] is the balance-sheet
// reference.
const char* const kPythonWriter = R"PY(
import sys, time, xlsxwriter
data, target = sys.argv[1], sys.argv[2]
rows = []
with open(data, encoding="utf-8") as f:
    for line in f:
        cells = line.rstrip("\n").split("\t")
        rows.append((cells[:8], float(cells[8]), float(cells[9])))
t0 = time.perf_counter()
wb = xlsxwriter.Workbook(target, {"constant_memory": True})
ws = wb.add_worksheet("凭证表-1")
amount = wb.add_format({"num_format": "0.00"})
ref = sys.argv[3]
cols = (1, 2, 3, 4, 5, 6, 7, 11)
for k, (texts, debit, credit) in enumerate(rows):
    r = k + 4
    ws.write_string(r, 0, str(k + 1))
    for c, t in zip(cols, texts):
        ws.write_string(r, c, t)
    ws.write_formula(r, 12, '=IF(L%d="","",INDEX(%s!C:C,MATCH(L%d,%s!B:B,0)))' % (r + 1, ref, r + 1, ref))
    ws.write_number(r, 15, debit, amount)
    ws.write_number(r, 16, credit, amount)
wb.close()
print(time.perf_counter() - t0)
)PY";

// Runs a command with its standard output read back; nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  // popen runs the command through the shell, so redirections inside `command` take effect.
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string output;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  // Output counts only when pclose reports status 0, meaning the command exited normally with code
  // 0; any other status gives nullopt even if output was read.
  return ::pclose(p) == 0 ? std::optional(output) : std::nullopt;
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

// Our writer alone on a fresh journal of `rows` rows, in a process of its own, so that
// what an earlier run left in the allocator cannot hide growth. Prints the peak growth in MiB.
int memory_probe(size_t rows, const std::filesystem::path& folder) {
  // Growth is VmHWM after the write minus VmRSS before it, both in MiB, so the journal built here
  // is not counted.
  auto part = make_journal(rows);
  double before = status_mib("VmRSS:");
  // Returning 3 makes run() in the parent fail, and the parent then prints the size as not
  // measurable.
  if (!reset_peak()) return 3;
  write_ours(part, folder / "probe.xlsx");
  std::printf("%.1f\n", status_mib("VmHWM:") - before);
  return 0;
}

struct Options {
  size_t rows = out::ROWS_PER_SHEET;
  int runs = 3;
  std::filesystem::path folder;
  bool only_ours = false;
  // Set only by --memory-probe, which main passes when it re-runs this program; a nonzero value
  // switches main into probe mode.
  size_t probe = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    // value() consumes the next argument and dies when there is none; --runs is raised to at least
    // 1, and rows outside 1 to ROWS_PER_SHEET are rejected below.
    if (a == "--rows") o.rows = std::strtoul(value().c_str(), nullptr, 10);
    else if (a == "--runs") o.runs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--folder") o.folder = value();
    else if (a == "--only-ours") o.only_ours = true;
    else if (a == "--memory-probe") o.probe = std::strtoul(value().c_str(), nullptr, 10);
    else die("usage: bench_write_journal [--rows N] [--runs N] [--folder DIR] [--only-ours]");
  }
  if (o.rows == 0 || o.rows > out::ROWS_PER_SHEET) die("--rows must be 1 to 190000");
  return o;
}

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  // Without --folder, mkdtemp makes a fresh folder that the normal exits below remove; a folder
  // given on the command line is created if needed and left in place.
  bool own_folder = opt.folder.empty();
  if (own_folder) {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnetta-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("cannot make a temporary folder");
    opt.folder = pattern;
  } else {
    std::filesystem::create_directories(opt.folder);
  }
  // Probe mode writes probe.xlsx into the folder the parent passed and returns before the main
  // journal is built.
  if (opt.probe) {
    int rc = memory_probe(opt.probe, opt.folder);
    if (own_folder) std::filesystem::remove_all(opt.folder);
    return rc;
  }
  const std::filesystem::path& folder = opt.folder;
  const size_t rows = opt.rows;
  const int runs = opt.runs;

  // One journal is shared by every writer and every run, so all of them write exactly the same
  // cells.
  auto part = make_journal(rows);
  std::printf("journal sheet: %zu rows, %u hardware threads, files in %s\n", rows, std::thread::hardware_concurrency(),
              folder.c_str());
  // --only-ours skips the other writers, the helper files and the memory probes.
  if (opt.only_ours) {
    Timing ours;
    for (int i = 0; i < runs; ++i) ours.seconds.push_back(time_of([&] { write_ours(part, folder / "ours.xlsx"); }));
    std::printf("ours: best %.3f s, median %.3f s\n", ours.best(), ours.median());
    if (own_folder) std::filesystem::remove_all(folder);
    return 0;
  }
  // Our sheet XML, for the gzip floor, and the same cells as text for the Python writer.
  write_ours(part, folder / "ours.xlsx");
  {
    // An untimed first write supplies the sheet XML for the gzip floor; the package is read back
    // whole and unzipped in memory.
    std::ifstream in(folder / "ours.xlsx", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto entries = out::read_zip_entries(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!entries) die(entries.error().text);
    // Only the worksheet entry is saved, so gzip compresses exactly the XML our writer deflates.
    std::ofstream(folder / "sheet.xml", std::ios::binary) << (*entries)["xl/worksheets/sheet1.xml"];
    std::printf("our package %.1f MB; sheet XML %.1f MB, shared strings XML %.1f MB\n", bytes.size() / 1e6,
                (*entries)["xl/worksheets/sheet1.xml"].size() / 1e6, (*entries)["xl/sharedStrings.xml"].size() / 1e6);
  }
  {
    // One tab-separated line per row in part-column order; Int cells become decimal text and
    // amounts get std::to_string's six decimals, which the script reads back with float().
    std::ofstream data(folder / "cells.tsv", std::ios::binary);
    std::string line;
    for (size_t k = 0; k < rows; ++k) {
      line.clear();
      for (size_t c = 0; c < part.size(); ++c) {
        auto v = part[c].view();
        if (c) line += '\t';
        if (v.kind == out::ColumnView::Kind::Text) line += v.text(k);
        else if (v.kind == out::ColumnView::Kind::Int) line += std::to_string(v.ints[k]);
        else line += std::to_string(v.floats[k]);
      }
      data << line << '\n';
    }
  }
  std::ofstream(folder / "writer.py") << kPythonWriter;
  // Python is timed only when importing xlsxwriter succeeds; otherwise its row is printed as
  // absent.
  bool have_python = run("/usr/bin/python3 -c 'import xlsxwriter' 2>/dev/null").has_value();

  Timing ours, lxw, python, gzip;
  // The writers take turns within each run, so slow drift in the machine is spread across all of
  // them.
  for (int i = 0; i < runs; ++i) {
    ours.seconds.push_back(time_of([&] { write_ours(part, folder / "ours.xlsx"); }));
    lxw.seconds.push_back(time_of([&] { write_lxw(part, folder / "lxw.xlsx", folder); }));
    gzip.seconds.push_back(time_of([&] {
      // gzip's output is discarded; its time includes starting the shell and the gzip process.
      if (!run("gzip -6 -c " + quoted(folder / "sheet.xml") + " > /dev/null")) die("gzip failed");
    }));
    if (have_python) {
      auto seconds = run("/usr/bin/python3 " + quoted(folder / "writer.py") + " " + quoted(folder / "cells.tsv") + " " +
                         quoted(folder / "python.xlsx") + " \"" + out::balance_sheet_ref(kFolder, kFirstFile) + "\"");
      if (!seconds) die("the Python writer failed");
      python.seconds.push_back(std::strtod(seconds->c_str(), nullptr));
    }
  }

  // Sizes are those of the files left by the last run.
  auto size_mb = [&](const char* name) { return std::filesystem::file_size(folder / name) / 1e6; };
  std::printf("\n%-34s %9s %9s %9s\n", "writer", "best s", "median s", "file MB");
  std::printf("%-34s %9.3f %9.3f %9.1f\n", "ours (parallel deflate)", ours.best(), ours.median(), size_mb("ours.xlsx"));
  std::printf("%-34s %9.3f %9.3f %9.1f\n", "libxlsxwriter constant memory", lxw.best(), lxw.median(),
              size_mb("lxw.xlsx"));
  if (have_python)
    std::printf("%-34s %9.3f %9.3f %9.1f\n", "python3-xlsxwriter constant memory", python.best(), python.median(),
                size_mb("python.xlsx"));
  else std::printf("%-34s %9s\n", "python3-xlsxwriter", "(absent)");
  std::printf("%-34s %9.3f %9.3f\n", "gzip -6 of our sheet XML", gzip.best(), gzip.median());

  std::printf("\nratios (best / median)\n");
  // A ratio below 1 means our writer was faster; the targets are printed labels, and nothing here
  // checks them.
  std::printf("ours / libxlsxwriter      %.2f / %.2f   (target <= 0.5)\n", ours.best() / lxw.best(),
              ours.median() / lxw.median());
  std::printf("ours / gzip -6 floor      %.2f / %.2f   (target <= 1.0)\n", ours.best() / gzip.best(),
              ours.median() / gzip.median());
  if (have_python)
    std::printf("ours / python3-xlsxwriter %.3f / %.3f\n", ours.best() / python.best(),
                ours.median() / python.median());

  // Memory: the peak growth of our writer over what the process held before it started.
  std::printf("\nour writer's peak memory growth\n");
  // Each size runs in a child process that re-executes this binary through /proc/self/exe with
  // --memory-probe and the same folder; the first line of its output is printed, and a size of 0
  // (fewer than 4 rows) is skipped.
  for (size_t n : {rows / 4, rows / 2, rows}) {
    if (n == 0) continue;
    auto growth = run(quoted(std::filesystem::read_symlink("/proc/self/exe")) + " --folder " + quoted(folder) +
                      " --memory-probe " + std::to_string(n));
    std::printf("  %7zu rows: %s MiB\n", n,
                growth ? growth->substr(0, growth->find('\n')).c_str() : "(not measurable here)");
  }
  if (own_folder) std::filesystem::remove_all(folder);
  return 0;
}

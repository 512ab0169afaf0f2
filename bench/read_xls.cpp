// Reads every cell of an .xls workbook with `open_xls` and with python3-xlrd, and prints
// both times and their ratio. Not part of the test run.
//
//   /usr/bin/python3 bench/make_journal_xls.py build/bench/journal.xls
//   build/bin/bench_read_xls build/bench/journal.xls
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/workbook/reader.h"

using namespace varnetta::engine::workbook;

namespace {

struct Tally {
  size_t cells = 0;  // holding a value
  size_t text_bytes = 0;
};

Tally read_all(const std::string& path) {
  Tally t;
  auto wb = open_xls(path);
  if (!wb) {
    std::fprintf(stderr, "%s\n", wb.error().text.c_str());
    std::exit(1);
  }
  for (const std::string& name : (*wb)->sheet_names()) {
    auto sheet = (*wb)->read_sheet(name);
    if (!sheet) continue;
    for (const RawCell& c : sheet->cells) {
      t.cells += c.kind != RawKind::Empty;
      t.text_bytes += c.text().size();
    }
  }
  return t;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// xlrd's own time for open_workbook plus a walk over every cell, best of `runs`.
double xlrd_seconds(const std::string& path, int runs, long& cells) {
  const std::string script =
      "import sys, time, xlrd\n"
      "best = None\n"
      "for _ in range(int(sys.argv[2])):\n"
      "    t = time.perf_counter()\n"
      "    book = xlrd.open_workbook(sys.argv[1])\n"
      "    n = 0\n"
      "    for s in book.sheets():\n"
      "        for r in range(s.nrows):\n"
      "            for c in s.row(r):\n"
      "                n += c.ctype not in (0, 6)\n"
      "    e = time.perf_counter() - t\n"
      "    best = e if best is None else min(best, e)\n"
      "print(best, n)\n";
  const std::string cmd =
      "/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(path) + " " + std::to_string(runs);
  FILE* p = popen(cmd.c_str(), "r");
  double seconds = -1;
  if (p) {
    if (std::fscanf(p, "%lf %ld", &seconds, &cells) != 2) seconds = -1;
    pclose(p);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "build/bench/journal.xls";
  // The first run pays for fresh memory pages, which later runs may find reused.
  double first = 0, best = 1e9;
  Tally tally;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    tally = read_all(path);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (i == 0) first = t;
    best = std::min(best, t);
  }
  long xlrd_cells = 0;
  const double xlrd = xlrd_seconds(path, 2, xlrd_cells);
  std::printf("%-10s %10s %12s\n", "reader", "seconds", "cells");
  std::printf("%-10s %10.3f %12zu   (first run %.3f s)\n", "open_xls", best, tally.cells, first);
  if (xlrd < 0) {
    std::printf("%-10s %10s\n", "xlrd", "failed");
    return 1;
  }
  std::printf("%-10s %10.3f %12ld\n", "xlrd", xlrd, xlrd_cells);
  std::printf("xlrd / open_xls: %.1fx (first run: %.1fx)\n", xlrd / best, xlrd / first);
  return 0;
}

// Writes the hostile workbooks of the reader tests, at the sizes that hurt, into a folder
// for bench/hostile_reads.sh to read through the harness. Not part of the test run.
//
//   build/bin/bench_make_hostile build/bench/hostile
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/workbook/hostile_workbooks.h"

using namespace varnetta::engine::workbook::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const std::vector<std::pair<std::string, std::function<std::string()>>> files = {
      {"shared_1mib_x4000.xlsx", [] { return shared_string_cells(1, 40, 100); }},
      {"shared_1mib_x1m.xlsx", [] { return shared_string_cells(1, 1024, 1024); }},
      {"row_2gb.xlsx", [] { return long_row(1950); }},
      {"inline_2gb.xlsx", [] { return long_inline_string(2000); }},
      {"shared_2gb.xlsx", [] { return shared_string_cells(2000, 1, 1); }},
      {"empty_sst_400m.xlsx", [] { return empty_shared_strings(400'000'000, false); }},
      {"empty_sst_400m_stated.xlsx", [] { return empty_shared_strings(400'000'000, true); }},
      {"styles_2gb.xlsx", [] { return large_styles(1900); }},
      {"far_T1048576.xlsx", [] { return far_apart_cells("T1048576"); }},
      {"far_BL1048576.xlsx", [] { return far_apart_cells("BL1048576"); }},
      {"far_XFD1048576.xlsx", [] { return far_apart_cells("XFD1048576"); }},
      {"error_empty.xlsx", [] { return empty_error_cells(); }},
  };
  for (const auto& [name, make] : files) {
    const std::string bytes = make();
    std::ofstream(folder / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::printf("%-28s %10zu bytes\n", name.c_str(), bytes.size());
  }
  // A gigabyte of zeros under an .xls name, sparse so it takes no disk.
  const int fd = ::open((folder / "zeros_1gb.xls").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, off_t(1) << 30) != 0) return 1;
  ::close(fd);
  std::printf("%-28s %10lld bytes (sparse)\n", "zeros_1gb.xls", 1LL << 30);
  return 0;
}

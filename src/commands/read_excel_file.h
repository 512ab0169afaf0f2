#pragma once
// The worker of read_excel_file, which the command starts on a thread of its own.
#include <cstdint>
#include <string>

#include "commands/host.h"

namespace varnetta::commands {

// What the worker gets: the decoded arguments and the window to report to. The worker
// owns its job.
struct ReadExcelJob {
  std::string path;
  std::string sheet;
  std::string sheetType;
  WindowHandle window;
  // Which read this is (from begin_read); 0 for a read that no later one replaces.
  std::uint64_t read = 0;
};

// A mapping page shows the sheet of the newest read_excel_file only: the data event
// names no workbook, so the rows of a read the page has left would land on the next
// page of the same kind. Each invocation takes the next number; a worker whose read is
// no longer the newest sends nothing.
std::uint64_t begin_read();
bool is_newest_read(std::uint64_t read);

// Reads the sheet and sends it as the data event of its kind, or read_excel_error.
void read_excel_file_worker(ReadExcelJob job);

}  // namespace varnetta::commands

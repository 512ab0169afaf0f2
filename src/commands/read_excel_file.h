#pragma once
// The worker of read_excel_file, which the command starts on a thread of its own.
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
};

// Reads the sheet and sends it as the data event of its kind, or read_excel_error.
void read_excel_file_worker(ReadExcelJob job);

}  // namespace varnetta::commands

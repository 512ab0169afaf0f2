#pragma once
// What a starter hands to its worker thread: the decoded arguments and the window to
// report to. The worker owns its job.
#include <cstdint>
#include <string>

#include "commands/host.h"
#include "engine/json_value.h"
#include "engine/payload.h"

namespace varnetta::commands {

struct ReadExcelJob {
  std::string path;
  std::string sheet;
  std::string sheetType;
  WindowHandle window;
};

struct CleaningJob {
  engine::JsonRows data;
  engine::JsonList columns;
  engine::ClearingBalance clearing;
  std::string selectType;
  std::string filePath;  // the store key; empty and unused for the balance kind
  WindowHandle window;
  // The stores' ticket taken when the command arrived: a table whose place was emptied
  // since (a new conversion, another kind for the file) is not stored.
  uint64_t ticket = 0;
};

}  // namespace varnetta::commands

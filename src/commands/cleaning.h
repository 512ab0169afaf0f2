#pragma once
// The four cleaning commands (cleaning_balance, cleaning_chronological,
// cleaning_auxiliary, cleaning_subsidiary): their arguments and the workers that clean
// the rows the page sent back and keep the table in the store of its kind.
#include <cstdint>
#include <string>

#include "commands/arguments.h"
#include "commands/host.h"
#include "engine/data_kind.h"
#include "engine/error.h"
#include "engine/json_value.h"
#include "engine/payload.h"

namespace varnetta::commands {

struct CleaningArgs {
  engine::JsonRows data;
  engine::JsonList columns;
  engine::ClearingBalance clearing;
  engine::BalanceStyle style;  // from `selectType`
  std::string filePath;        // not decoded for the balance kind
};

// `keyed` adds `filePath` (every cleaning but the balance one).
engine::Result<CleaningArgs> decode_cleaning_args(const Arguments& args, bool keyed);

// What a cleaning worker gets: the decoded arguments and the window to report to. The
// worker owns its job.
struct CleaningJob {
  engine::JsonRows data;
  engine::JsonList columns;
  engine::ClearingBalance clearing;
  engine::BalanceStyle style;
  std::string filePath;  // the store key; empty and unused for the balance kind
  WindowHandle window;
  // The stores' ticket taken when the command arrived: a table whose place was emptied
  // since (a new conversion, another kind for the file) is not stored.
  uint64_t ticket = 0;
};

// Each runs on a detached thread of its own and reports only by events: the finished
// event once the table is stored, or the kind's error event.
void cleaning_balance_worker(CleaningJob job);
void cleaning_journal_worker(CleaningJob job);
void cleaning_auxiliary_balance_worker(CleaningJob job);
void cleaning_auxiliary_detail_worker(CleaningJob job);

}  // namespace varnetta::commands

// clear_data and clear_readed_excel_file: forgetting cleaned tables, all of them or the
// one of a file whose kind the user changed.
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "commands/memory.h"
#include "commands/stores.h"
#include "engine/data_kind.h"

namespace varnetta::commands {

namespace {

// `path` is the file whose table is forgotten; `old` is the name of the kind it had, which picks
// the store to remove it from.
struct ClearReadedArgs {
  std::string path, old;
};

engine::Result<ClearReadedArgs> decode_clear_readed_args(const Arguments& args) {
  ClearReadedArgs out;
  VARNETTA_DECODE(out.path, args.text("path"));
  VARNETTA_DECODE(out.old, args.text("old"));
  return out;
}

}  // namespace

// The stores are emptied before release_free_memory runs, so the tables just dropped are among
// what it can release.
void clear_data() {
  stores().clear_all();
  release_free_memory();
}

void clear_readed_excel_file(const std::string& path, std::string_view old) {
  auto kind = engine::data_kind_from_name(old);
  // A kind name that data_kind_from_name does not recognize leaves every store as it is.
  if (!kind) return;
  switch (*kind) {
    // The balance store takes no path, so it is cleared whatever `path` is; the other three kinds
    // drop only the entry of `path`.
    case engine::DataKind::balance: stores().clear_balance(); return;
    case engine::DataKind::journal: stores().remove(engine::DataKind::journal, path); return;
    case engine::DataKind::auxiliary_balance: stores().remove(engine::DataKind::auxiliary_balance, path); return;
    case engine::DataKind::auxiliary_detail: stores().remove(engine::DataKind::auxiliary_detail, path); return;
  }
}

void run_clear_data(Invocation& invocation) {
  clear_data();
  invocation.resolve(std::string(kNullAnswer));
}

void run_clear_readed_excel_file(const PendingPtr& pending) {
  // When decoding fails, task_decode_then answers and this body never runs; otherwise the answer
  // is null whether or not anything was removed.
  task_decode_then(pending, decode_clear_readed_args, [&](ClearReadedArgs a) {
    clear_readed_excel_file(a.path, a.old);
    pending->answer(std::string(kNullAnswer));
  });
}

engine::Result<void> check_clear_readed_excel_file(const Arguments& args) {
  return check<ClearReadedArgs, decode_clear_readed_args>(args);
}

}  // namespace varnetta::commands

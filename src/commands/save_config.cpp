// save_config: keeps the column mapping of a file and kind in the settings file in the
// temporary folder, for get_config to offer next time.
#include "commands/commands.h"
#include "commands/environment.h"
#include "commands/settings_file.h"

namespace varnetta::commands {

namespace {

// The decoded arguments of save_config; checkbox starts false before decoding.
struct SaveConfigArgs {
  std::string fileName, sheetName;
  engine::JsonList columns;
  engine::ClearingBalance clearing;
  engine::JsonList borrowing;
  bool checkbox = false;
};

// Each field is read from the argument of the same name. check_save_config runs this same decoder,
// so both agree on what is accepted.
engine::Result<SaveConfigArgs> decode_save_config_args(const Arguments& args) {
  SaveConfigArgs out;
  VARNETTA_DECODE(out.fileName, args.text("fileName"));
  VARNETTA_DECODE(out.sheetName, args.text("sheetName"));
  VARNETTA_DECODE(out.columns, args.list("columns"));
  VARNETTA_DECODE(out.clearing, args.clearing("clearing"));
  VARNETTA_DECODE(out.borrowing, args.list("borrowing"));
  VARNETTA_DECODE(out.checkbox, args.flag("checkbox"));
  return out;
}

// A usable temporary folder is needed first. A failure of the folder or of write_config becomes
// the answer's error; success answers the JSON null.
JsonAnswer save_config_body(const SaveConfigArgs& a) {
  auto folder = usable_temp_dir(command_env());
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto saved = write_config(*folder, a.fileName, a.sheetName, a.columns, a.clearing, a.borrowing, a.checkbox);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::string(kNullAnswer);
}

}  // namespace

void run_save_config(const PendingPtr& pending) {
  // The body runs inside the callback after decoding succeeds, and its result, error or null,
  // answers the pending invocation.
  task_decode_then(pending, decode_save_config_args, [&](SaveConfigArgs a) { pending->answer(save_config_body(a)); });
}

engine::Result<void> check_save_config(const Arguments& args) {
  return check<SaveConfigArgs, decode_save_config_args>(args);
}

}  // namespace varnetta::commands

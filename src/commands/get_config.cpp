// get_config: the column mapping saved for a file and kind, from the settings file in
// the temporary folder.
#include "commands/commands.h"
#include "commands/environment.h"
#include "commands/settings_file.h"

namespace varnetta::commands {

namespace {

struct GetConfigArgs {
  std::string filePath, sheetType;
};

// Both fields are decoded as text, filePath first.
engine::Result<GetConfigArgs> decode_get_config_args(const Arguments& args) {
  GetConfigArgs out;
  VARNETTA_DECODE(out.filePath, args.text("filePath"));
  VARNETTA_DECODE(out.sheetType, args.text("sheetType"));
  return out;
}

void get_config_body(const std::string& filePath, const std::string& sheetType, AnswerCallback done) {
  // The folder is vetted on every call, so a fallback folder that has become open to others is
  // refused here with usable_temp_dir's text before anything is read.
  auto folder = usable_temp_dir(command_env());
  if (!folder) return done(std::unexpected(std::move(folder.error())));
  // Whatever read_config returns, value or error, becomes the answer as is.
  done(read_config(*folder, filePath, sheetType));
}

}  // namespace

void run_get_config(const PendingPtr& pending) {
  // Capturing `pending` by reference holds because task_decode_then runs the lambda before
  // returning, and answer_callback keeps its own shared copy.
  task_decode_then(pending, decode_get_config_args,
                   [&](GetConfigArgs a) { get_config_body(a.filePath, a.sheetType, answer_callback(pending)); });
}

engine::Result<void> check_get_config(const Arguments& args) {
  return check<GetConfigArgs, decode_get_config_args>(args);
}

}  // namespace varnetta::commands

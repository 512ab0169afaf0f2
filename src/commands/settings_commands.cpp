/*
 * Two command bodies: each finds a usable temporary folder from the command environment and passes
 * it to the settings file's lookup or save. Each path calls `done` exactly once, with either the
 * result or the error.
 */
#include "commands/commands.h"
#include "commands/environment.h"
#include "commands/settings_file.h"

namespace varnetta::commands {

void get_config_body(std::string filePath, std::string sheetType, AnswerCallback done) {
  auto folder = usable_temp_dir(command_env());
  if (!folder) return done(std::unexpected(std::move(folder.error())));
  done(read_config(*folder, filePath, sheetType));
}

void save_config_body(std::string fileName, std::string sheetName, engine::JsonList columns,
                      engine::ClearingBalance clearing, engine::JsonList borrowing, bool checkbox,
                      AnswerCallback done) {
  auto folder = usable_temp_dir(command_env());
  if (!folder) return done(std::unexpected(std::move(folder.error())));
  auto saved = write_config(*folder, fileName, sheetName, columns, clearing, borrowing, checkbox);
  if (!saved) return done(std::unexpected(std::move(saved.error())));
  // A successful save answers with the JSON text null, because the command returns no value.
  done(std::string("null"));
}

}  // namespace varnetta::commands

#include "commands/commands.h"
#include "commands/environment.h"
#include "commands/settings_file.h"

namespace varnetta::commands {

void get_config_body(std::string filePath, std::string sheetType, AnswerCallback done) {
  done(read_config(command_env().temp_dir, filePath, sheetType));
}

void save_config_body(std::string fileName, std::string sheetName, engine::JsonList columns,
                      engine::ClearingBalance clearing, engine::JsonList borrowing, bool checkbox,
                      AnswerCallback done) {
  auto saved = write_config(command_env().temp_dir, fileName, sheetName, columns, clearing, borrowing, checkbox);
  if (!saved) return done(std::unexpected(std::move(saved.error())));
  done(std::string("null"));
}

}  // namespace varnetta::commands

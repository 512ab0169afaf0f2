#include "commands/commands.h"

namespace varnetta::commands {

void get_config_body(std::string filePath, std::string sheetType, AnswerCallback done) {
  done(engine::fail(not_available_text("get_config")));
}

void save_config_body(std::string fileName, std::string sheetName, engine::JsonList columns,
                      engine::ClearingBalance clearing, engine::JsonList borrowing, bool checkbox,
                      AnswerCallback done) {
  done(engine::fail(not_available_text("save_config")));
}

}  // namespace varnetta::commands

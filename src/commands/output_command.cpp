/*
 * Answers save_excel_file at once with the failure text of not_available_text; nothing is written.
 */
#include "commands/commands.h"

namespace varnetta::commands {

void save_excel_file_body(std::string selectType, std::string filePath, WindowHandle window, AnswerCallback done) {
  done(engine::fail(not_available_text("save_excel_file")));
}

}  // namespace varnetta::commands

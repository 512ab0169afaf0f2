/*
 * Answers get_file_info at once with the failure text from not_available_text; the folder goes
 * unused.
 */
#include "commands/commands.h"

namespace varnetta::commands {

void get_file_info_body(std::string folderPath, AnswerCallback done) {
  done(engine::fail(not_available_text("get_file_info")));
}

}  // namespace varnetta::commands

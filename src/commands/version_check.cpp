#include "commands/commands.h"

namespace varnetta::commands {

void request_version_body(TaskExecutor executor, AnswerCallback done) {
  done(engine::fail(not_available_text("request_version")));
}

}  // namespace varnetta::commands

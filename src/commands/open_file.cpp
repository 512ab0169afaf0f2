// open_file: shows the built-in help in the help viewer (help_viewer.h) and answers null
// once the viewer has exited, or its failure at once.
#include <memory>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "commands/environment.h"
#include "commands/help_file.h"
#include "commands/help_viewer.h"
#include "commands/runtime.h"

namespace varnetta::commands {

namespace {

// The window's thread only starts the viewer; waiting for it there would leave the
// window frozen until the help is closed. The page still gets its answer when the
// viewer exits.
void open_file_body(AnswerCallback done) {
  const CommandEnv& env = command_env();
  auto folder = usable_temp_dir(env);
  if (!folder) return done(std::unexpected(std::move(folder.error())));
  auto started = start_help_viewer({*folder, env.help_viewer, help_file_bytes(), env.help_messages});
  if (!started) return done(std::unexpected(std::move(started.error())));
  auto session = std::make_shared<HelpSession>(std::move(*started));
  auto waiting = start_detached([session, done]() {
    session->wait();
    done(std::string(kNullAnswer));
  });
  if (!waiting) {
    session->wait();
    done(std::string(kNullAnswer));
  }
}

}  // namespace

void run_open_file(Invocation& invocation) {
  open_file_body(answer_callback(std::make_shared<PendingInvocation>(std::move(invocation))));
}

}  // namespace varnetta::commands

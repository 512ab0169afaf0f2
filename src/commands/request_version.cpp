// request_version: asks the version server whether a newer version is out
// (check_version in version_check.h) and answers its status code.
#include "commands/commands.h"
#include "commands/environment.h"
#include "commands/runtime.h"
#include "commands/version_check.h"

namespace varnetta::commands {

void run_request_version(const PendingPtr& pending) {
  check_version(task_executor(), command_env(), answer_callback(pending));
}

}  // namespace varnetta::commands

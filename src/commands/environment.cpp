#include "commands/environment.h"

#include <atomic>
#include <system_error>

#ifndef VARNETTA_VERSION_URL
#define VARNETTA_VERSION_URL "http://127.0.0.1:5001/version/update/latest"
#endif
#ifndef VARNETTA_HELP_VIEWER
#define VARNETTA_HELP_VIEWER "xchm"
#endif

namespace varnetta::commands {
namespace {

// Never freed: commands on detached threads may read it while the process ends.
std::atomic<const CommandEnv*> current_env{nullptr};

}  // namespace

CommandEnv default_command_env() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return CommandEnv{std::move(temp), VARNETTA_VERSION_URL, VARNETTA_HELP_VIEWER};
}

bool set_command_env(CommandEnv env) {
  auto* fresh = new CommandEnv(std::move(env));
  const CommandEnv* expected = nullptr;
  if (current_env.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

const CommandEnv& command_env() {
  if (const CommandEnv* env = current_env.load(std::memory_order_acquire)) return *env;
  set_command_env(default_command_env());
  return *current_env.load(std::memory_order_acquire);
}

}  // namespace varnetta::commands

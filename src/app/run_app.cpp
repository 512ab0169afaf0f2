#include "app/run_app.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "commands/dispatcher.h"
#include "commands/environment.h"
#include "commands/memory.h"
#include "commands/runtime.h"

namespace varnetta::app {

void run_app(bool automation) {
  commands::CommandEnv env = commands::default_command_env();
  // Test seam: a run driven by the end-to-end tests asks the tests' own version server,
  // named by VARNETTA_VERSION_URL (as the harness takes it). Only such a run reads it, so
  // a user's start always asks the server the build was made for.
  if (automation) {
    const char* url = std::getenv("VARNETTA_VERSION_URL");
    if (url && *url) env.version_url = url;
  }
  commands::set_command_env(std::move(env));
  AppContext context = make_app_context(embedded_assets());
  RunOptions options;
  options.dispatch = commands::dispatch_command;
  options.automation = automation;
  auto ran = run_window(context, std::move(options));
  std::fprintf(stderr, "error while running application: %s\n",
               ran ? "the event loop ended unexpectedly" : ran.error().text.c_str());
  std::exit(EXIT_FAILURE);
}

bool started_by_webdriver(int argc, char** argv) {
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (!inspector || !*inspector) return false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
  return false;
}

int app_entry(int argc, char** argv) {
  commands::configure_allocator();
  bool automation = started_by_webdriver(argc, argv);
  return commands::run_on_entry_runtime([automation] { run_app(automation); });
}

}  // namespace varnetta::app

#pragma once
// Start-up: the entry point, the main body and the window's event loop.
#include <functional>

#include "app/app_context.h"
#include "app/bridge.h"

namespace varnetta::app {

struct RunOptions {
  Dispatch dispatch;  // the one handler of page invocations
  // Lets WebKitWebDriver drive the window. Only for the end-to-end tests: set when the
  // driver starts the program (it passes --automation and sets WEBKIT_INSPECTOR_SERVER).
  bool automation = false;
  // Called on the window's thread once the window and its bridge exist (benchmarks).
  std::function<void(Bridge&)> started;
};

// Creates the window of `context` and runs its event loop on the calling thread.
// Closing the window ends the process; the function returns only when the window
// cannot be made, with the reason.
engine::Result<void> run_window(const AppContext& context, RunOptions options);

// The main body: builds the context, installs dispatch_command and runs the window.
// Ends the process with a failure code when the window cannot run.
void run_app(bool automation);

// True when WebKitWebDriver started this process with these arguments.
bool started_by_webdriver(int argc, char** argv);

// The program's entry point: builds the entry runtime and runs run_app on it.
int app_entry(int argc, char** argv);

}  // namespace varnetta::app

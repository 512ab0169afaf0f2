// An event reaches the page while the window's thread never goes idle, as on a loaded
// machine where each frame takes longer than the frame rate allows and drawing is always
// due. Needs a display: run through tests/e2e/with_display.py. Exits 0 when the page got
// the rows within the time allowed, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <glib.h>

#include "app/run_app.h"

namespace varnetta::app {
const AssetTable& fixture_assets();
}

namespace {

using namespace varnetta;

// GTK draws at this priority (GDK_PRIORITY_REDRAW); the window's own messages come before it.
constexpr int kDrawingPriority = G_PRIORITY_HIGH_IDLE + 20;
constexpr guint kAllowedSeconds = 10;
constexpr int kRows = 3;

app::Bridge* bridge = nullptr;
bool busy = false;

// One slow frame after another: always ready again.
gboolean draw_slowly(gpointer) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return G_SOURCE_CONTINUE;
}

void on_invocation(commands::Invocation invocation) {
  const std::string& name = invocation.name();
  if (name == "bench:ready") {
    invocation.resolve("null");
    if (busy) return;
    busy = true;
    g_idle_add_full(kDrawingPriority, draw_slowly, nullptr, nullptr);
    g_timeout_add_seconds(
        kAllowedSeconds,
        [](gpointer) -> gboolean {
          std::fprintf(stderr, "FAILED: the event did not reach the page within %u s of a busy window thread\n",
                       kAllowedSeconds);
          std::_Exit(1);
        },
        nullptr);
    // Sent from a worker thread, as the back end's workers send.
    commands::WindowHandle window = bridge->window();
    std::thread([window] { window->emit("balance_data", "[[1,\"a\"],[2,\"b\"],[3,\"c\"]]"); }).detach();
    return;
  }
  if (name == "bench:received") {
    const std::string received(invocation.arguments().text());
    const bool whole = received.find("\"rows\":" + std::to_string(kRows) + ",") != std::string::npos;
    std::printf("%s: the page got %s\n", whole ? "ok" : "FAILED", received.c_str());
    std::fflush(stdout);
    std::_Exit(whole ? 0 : 1);
  }
  invocation.reject("not part of the test");
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display\n");
    return 77;
  }
  app::AppContext context = app::make_app_context(app::fixture_assets());
  context.window.url = std::string(app::page_origin) + "/bench.html";
  app::RunOptions options;
  options.dispatch = on_invocation;
  options.started = [](app::Bridge& b) { bridge = &b; };
  auto ran = app::run_window(context, std::move(options));
  std::fprintf(stderr, "%s\n", ran ? "window ended" : ran.error().text.c_str());
  return 1;
}

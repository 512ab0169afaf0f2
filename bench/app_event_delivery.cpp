// Delivering a 500,000-row x 12-column data event (about 100 MB of JSON) from
// Window::emit to a page listener holding the parsed rows, in the real window.
// Needs a display: xvfb-run -a build/bin/bench_app_event_delivery [rows] [runs]
// (VARNETTA_BENCH_EVENT_VIA=fetch takes the payload through the scheme instead).
// Prints per run: emit -> rows in the listener, the page's fetch and bare JSON.parse
// of the same text, the longest stall of the window's thread and of the page's thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <glib.h>
#include <simdjson.h>

#include "app/run_app.h"
#include "engine/json_text.h"

namespace varnetta::app {
const AssetTable& fixture_assets();
}

namespace {

using namespace varnetta;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Ledger-like rows: codes, Chinese names, dates, amounts, empty cells.
std::string make_rows(std::size_t rows) {
  std::string out;
  out.reserve(rows * 210);
  out += '[';
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) out += ',';
    char buf[64];
    out += "[\"2023-";
    std::snprintf(buf, sizeof buf, "%02zu-%02zu\",", r % 12 + 1, r % 28 + 1);
    out += buf;
    std::snprintf(buf, sizeof buf, "\"记-%zu\",%zu,", r / 7 + 1, r % 7 + 1);
    out += buf;
    engine::append_json_string(out, "支付第" + std::to_string(r % 997) + "号供应商货款及运杂费（含税，已核对发票）");
    std::snprintf(buf, sizeof buf, ",\"1002%04zu\",", r % 10000);
    out += buf;
    out += "\"银行存款-工商银行-基本户\",";
    std::snprintf(buf, sizeof buf, "%.2f,%s,", (r % 100000) * 13.37, r % 3 ? "null" : "0");
    out += buf;
    out += r % 5 ? "\"张三\"," : "null,";
    std::snprintf(buf, sizeof buf, "\"部门%zu\",\"项目%zu\",%s]", r % 40, r % 300, r % 2 ? "true" : "\"\"");
    out += buf;
  }
  out += ']';
  return out;
}

struct State {
  std::size_t rows = 500000;
  int runs = 3;
  int done = 0;
  std::string payload;
  app::Bridge* bridge = nullptr;
  Clock::time_point process_start = Clock::now();
  Clock::time_point emitted;
  Clock::time_point last_tick;
  Clock::duration longest_window_stall{};
  bool started = false;
};

State state;
std::thread payload_maker;

void emit_next() {
  state.longest_window_stall = {};
  state.last_tick = Clock::now();
  commands::WindowHandle window = state.bridge->window();
  state.emitted = Clock::now();
  // The worker makes its text and gives it away, as a reading worker does; the copy
  // stands in for making it and is not the window thread's work.
  std::thread([window] { window->emit("balance_data", std::string(state.payload)); }).detach();
}

void on_invocation(commands::Invocation invocation) {
  const std::string& name = invocation.name();
  if (name == "bench:ready") {
    invocation.resolve("null");
    if (state.started) return;
    state.started = true;
    std::printf("start to the stand-in page's first frame: %.0f ms\n", ms(Clock::now() - state.process_start));
    payload_maker.join();
    std::printf("payload: %zu rows x 12 columns, %.1f MB of JSON\n", state.rows, state.payload.size() / 1e6);
    emit_next();
    return;
  }
  if (name == "bench:received") {
    auto total = Clock::now() - state.emitted;
    invocation.resolve("null");
    simdjson::dom::parser parser;
    simdjson::dom::element r;
    if (parser.parse(invocation.arguments().text()).get(r)) std::abort();
    auto number = [](simdjson::dom::element e, const char* key) {
      double v = 0;
      return e[key].get_double().get(v) ? -1.0 : v;
    };
    double rows = number(r, "rows");
    simdjson::dom::element fetch;
    bool fetched = !r["fetch"].get(fetch) && fetch.is_object();
    double fetch_ms = fetched ? number(fetch, "fetchMs") : -1, parse_ms = fetched ? number(fetch, "parseMs") : -1;
    double page_stall = number(r, "pageStallMs");
    if (rows != static_cast<double>(state.rows)) {
      std::fprintf(stderr, "the page holds %.0f rows, expected %zu\n", rows, state.rows);
      std::exit(1);
    }
    std::printf(
        "run %d: emit -> rows in the listener %.0f ms (fetch %.0f ms, bare JSON.parse %.0f ms); "
        "longest stall: window thread %.0f ms, page thread %.0f ms\n",
        state.done + 1, ms(total), fetch_ms, parse_ms, ms(state.longest_window_stall), page_stall);
    std::fflush(stdout);
    if (++state.done == state.runs) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    emit_next();
    return;
  }
  invocation.reject("not part of the benchmark");
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: xvfb-run -a %s [rows] [runs]\n", argv[0]);
    return 2;
  }
  if (argc > 1) state.rows = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) state.runs = std::max(1, std::atoi(argv[2]));
  // Made beside the start-up, so the start-up figure is the window's alone.
  payload_maker = std::thread([] { state.payload = make_rows(state.rows); });

  app::AppContext context = app::make_app_context(app::fixture_assets());
  context.window.url = std::string(app::page_origin) + "/bench.html";
  // VARNETTA_BENCH_EVENT_VIA=fetch: the page takes held payloads through the scheme, to compare.
  if (const char* via = std::getenv("VARNETTA_BENCH_EVENT_VIA"); via && std::string_view(via) == "fetch")
    context.window.url += "?via=fetch";
  app::RunOptions options;
  options.dispatch = on_invocation;
  options.started = [](app::Bridge& bridge) {
    state.bridge = &bridge;
    // The window thread's heartbeat: the longest gap is how long it could not react.
    g_timeout_add(
        5,
        [](gpointer) -> gboolean {
          auto now = Clock::now();
          state.longest_window_stall = std::max(state.longest_window_stall, now - state.last_tick);
          state.last_tick = now;
          if (state.started && now - state.emitted > std::chrono::minutes(2)) {
            std::fprintf(stderr, "the page did not report the rows within two minutes\n");
            std::_Exit(1);
          }
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  };
  auto ran = app::run_window(context, std::move(options));
  std::fprintf(stderr, "%s\n", ran ? "window ended" : ran.error().text.c_str());
  return 1;
}

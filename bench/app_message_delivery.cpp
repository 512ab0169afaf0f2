// A page's message text the size of a journal cleaning command (500,000 rows x 12 cells
// as JSON, mostly Chinese text: about 54 M characters) handed to the window host, in each
// of the ways a page can send it:
//   string  one text through a script message handler (the host converts it to UTF-8);
//   parts   the text in slices of 1 Mi characters (VARNETTA_BENCH_PART_CHARS), one script
//           message each, converted and joined by the host;
//   post    a POST to the page's own scheme with the text as its body;
//   bytes   the page encodes the text to UTF-8 and posts the Uint8Array (not by default:
//           WebKitGTK 2.50 hands the host an object of indexed numbers, which this
//           benchmark reports and stops on; try it with a few rows).
// Needs a display: xvfb-run -a build/bin/bench_app_message_delivery [rows] [runs] [ways]
// (ways: a comma list of the above, default string,parts,post; the runs go round the ways
// in turn).
//
// The window is one of its own (GTK + WebKitGTK with the stand-in pages), so that each way
// has a receiver without the program's host taking it. Per run it prints the page's send
// call -> the host holding the whole text as UTF-8, timed twice: from a small mark message
// the page posts right before sending (the host's steady clock) and from the page's wall
// clock (performance.timeOrigin + now) to the host's CLOCK_REALTIME; how long the page's
// send call itself took; the longest stall of the window's thread and of the page's
// thread; the peak resident memory of both processes during the run.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <simdjson.h>
#include <webkit2/webkit2.h>

#include "app/app_context.h"
#include "app/assets.h"

namespace varnetta::app {
const AssetTable& fixture_assets();
}

namespace {

using namespace varnetta;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x01000193u;
  return h;
}

// ---- Resident memory of this process and of the web process under it.

std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid);
    out[pid] = ppid;
  }
  closedir(proc);
  return out;
}

std::string comm(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

int web_process() {
  auto tree = parents();
  std::vector<int> todo{getpid()};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    if (comm(pid) == "WebKitWebProces") return pid;  // comm is cut at 15 characters
    for (auto [child, parent] : tree)
      if (parent == pid) todo.push_back(child);
  }
  return 0;
}

// VmHWM follows the process from here on.
void reset_peak(int pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY);
  if (fd < 0) return;
  (void)!write(fd, "5", 1);
  close(fd);
}

double status_mb(int pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size() + 1) / 1024;
  return -1;
}

// ---- The run.

struct Expected {
  std::size_t chars = 0, bytes = 0;
  std::uint32_t digest = 0;
};

struct Run {
  std::string way;
  int number = 0;
  double page_wall = 0;
  Clock::time_point marked;
  double arrived_ms = -1, convert_ms = 0;
  double in_hand_ms = -1, in_hand_wall_ms = -1, window_stall_ms = 0;
  double rss_before_ui = 0, rss_before_web = 0, peak_ui = 0, peak_web = 0;
  bool checked = false;
};

struct State {
  std::size_t rows = 500000;
  int runs = 3;
  std::string ways = "string,parts,post";
  Expected expected;
  Run run;
  std::string parts;
  int web_pid = 0;
  Clock::time_point last_tick = Clock::now();
  Clock::duration longest_stall{};
  bool in_run = false;
  WebKitWebView* view = nullptr;
};

State state;

void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// The first message of the run reached its handler.
void arrived() {
  if (state.run.arrived_ms < 0) state.run.arrived_ms = ms(Clock::now() - state.run.marked);
}

// A text in UTF-8, the time it took added to the run's.
char* converted(JSCValue* value) {
  auto start = Clock::now();
  char* text = jsc_value_to_string(value);
  state.run.convert_ms += ms(Clock::now() - start);
  return text;
}

// The host holds the whole text as UTF-8: take the times first, then check it.
void in_hand(std::string_view text) {
  auto now = Clock::now();
  double wall = wall_ms();
  Run& run = state.run;
  if (!state.in_run) fail("a message arrived outside a run");
  state.in_run = false;
  run.in_hand_ms = ms(now - run.marked);
  run.in_hand_wall_ms = wall - run.page_wall;
  run.window_stall_ms = ms(std::max(state.longest_stall, now - state.last_tick));
  run.peak_ui = status_mb(getpid(), "VmHWM:");
  run.peak_web = state.web_pid ? status_mb(state.web_pid, "VmHWM:") : -1;
  if (text.size() != state.expected.bytes || !simdjson::validate_utf8(text.data(), text.size()) ||
      fnv1a(text) != state.expected.digest)
    fail(run.way + ": the host holds " + std::to_string(text.size()) + " bytes, not the page's text");
  run.checked = true;
  webkit_web_view_evaluate_javascript(state.view, "window.benchReceived()", -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

double number(simdjson::dom::element e, const char* key) {
  double v = 0;
  return e[key].get_double().get(v) ? -1.0 : v;
}

void on_control(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string text = raw;
  g_free(raw);
  simdjson::dom::parser parser;
  simdjson::dom::element m;
  std::string_view kind;
  if (parser.parse(text).get(m) || m["kind"].get_string().get(kind)) fail("a control message that is not JSON");
  if (kind == "ready") {
    state.expected = {static_cast<std::size_t>(number(m, "chars")), static_cast<std::size_t>(number(m, "bytes")),
                      static_cast<std::uint32_t>(number(m, "digest"))};
    state.web_pid = web_process();
    std::printf("message: %zu rows x 12 cells, %.1f M characters, %.1f MB as UTF-8 (made in the page in %.0f ms)\n",
                state.rows, state.expected.chars / 1e6, state.expected.bytes / 1e6, number(m, "madeMs"));
    std::printf("resident memory with the text in the page: window process %.0f MB, web process %.0f MB\n",
                status_mb(getpid(), "VmRSS:"), state.web_pid ? status_mb(state.web_pid, "VmRSS:") : -1);
    std::fflush(stdout);
  } else if (kind == "mark") {
    std::string_view way = "?";
    if (m["way"].get_string().get(way)) fail("a mark without its way");
    state.run = Run{std::string(way), static_cast<int>(number(m, "run")), number(m, "wall"), Clock::now()};
    state.run.rss_before_ui = status_mb(getpid(), "VmRSS:");
    state.run.rss_before_web = state.web_pid ? status_mb(state.web_pid, "VmRSS:") : -1;
    reset_peak(getpid());
    if (state.web_pid) reset_peak(state.web_pid);
    state.parts.clear();
    state.longest_stall = {};
    state.last_tick = Clock::now();
    state.in_run = true;
  } else if (kind == "partsEnd") {
    std::string whole = std::move(state.parts);
    in_hand(whole);
  } else if (kind == "report") {
    const Run& r = state.run;
    if (!r.checked) fail("a report before the text was in hand");
    std::printf(
        "%-6s run %d: send -> UTF-8 text in the host %5.0f ms from the mark (%5.0f ms by the wall clocks; "
        "first handler call at %4.0f ms, converting to UTF-8 %4.0f ms); page's send call %4.0f ms; "
        "longest stall: window thread %4.0f ms, page thread %4.0f ms; peak memory during the run: "
        "window process %4.0f MB (from %4.0f), web process %4.0f MB (from %4.0f)\n",
        r.way.c_str(), r.number, r.in_hand_ms, r.in_hand_wall_ms, r.arrived_ms, r.convert_ms, number(m, "sendCallMs"),
        r.window_stall_ms, number(m, "pageStallMs"), r.peak_ui, r.rss_before_ui, r.peak_web, r.rss_before_web);
    std::fflush(stdout);
  } else if (kind == "end") {
    std::fflush(stdout);
    std::_Exit(0);
  }
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  arrived();
  if (jsc_value_is_string(value)) {
    char* text = converted(value);
    in_hand(text);
    g_free(text);
  } else if (jsc_value_is_typed_array(value) && jsc_value_typed_array_get_type(value) == JSC_TYPED_ARRAY_UINT8) {
    gsize length = 0;
    auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(value, &length));
    in_hand(std::string_view(data, length));
  } else {
    // What WebKitGTK 2.50 makes of a Uint8Array or an ArrayBuffer: an object of indexed
    // numbers, or an empty one.
    char* json = jsc_value_to_json(value, 0);
    fail(state.run.way + ": the host got neither a text nor bytes but " + std::string(json ? json : "?").substr(0, 60));
  }
}

void on_part(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  arrived();
  char* text = converted(webkit_javascript_result_get_js_value(result));
  state.parts += text;
  g_free(text);
}

void finish(WebKitURISchemeRequest* request, int status, std::string body, std::string_view type) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(reply, std::string(type).c_str());
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path == "/__message") {
    arrived();
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    std::string text;
    if (body) {
      // The body is already in the host's memory: reading it does not wait on the page.
      char buffer[1 << 16];
      for (;;) {
        gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      g_object_unref(body);
    }
    in_hand(text);
    return finish(request, 200, "null", "application/json");
  }
  std::string asset_path = app::asset_path_for_request(path);
  const app::EmbeddedAsset* asset = app::fixture_assets().find(asset_path);
  if (!asset) return finish(request, 404, "not found", "text/plain");
  auto plain = app::decompress_asset(*asset);
  if (!plain) return finish(request, 500, plain.error().text, "text/plain");
  finish(request, 200, std::move(*plain), app::content_type_for(asset_path));
}

void add_handler(WebKitUserContentManager* content, const char* name, GCallback callback) {
  g_signal_connect(content, (std::string("script-message-received::") + name).c_str(), callback, nullptr);
  if (!webkit_user_content_manager_register_script_message_handler(content, name))
    fail(std::string("cannot register the handler ") + name);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: xvfb-run -a %s [rows] [runs] [ways]\n", argv[0]);
    return 2;
  }
  if (argc > 1) state.rows = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) state.runs = std::max(1, std::atoi(argv[2]));
  if (argc > 3) state.ways = argv[3];
  if (!gtk_init_check(nullptr, nullptr)) fail("cannot open the display");

  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string scheme(app::page_scheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_handler(content, "benchControl", G_CALLBACK(on_control));
  add_handler(content, "benchMessage", G_CALLBACK(on_message));
  add_handler(content, "benchPart", G_CALLBACK(on_part));
  state.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { fail("window closed"); }), nullptr);

  // The window thread's heartbeat: the longest gap is how long it could not react.
  g_timeout_add(
      5,
      [](gpointer) -> gboolean {
        auto now = Clock::now();
        state.longest_stall = std::max(state.longest_stall, now - state.last_tick);
        state.last_tick = now;
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  // Nothing in this benchmark takes minutes.
  g_timeout_add_seconds(
      600,
      [](gpointer) -> gboolean {
        fail("the page did not finish within ten minutes");
        return G_SOURCE_REMOVE;
      },
      nullptr);

  std::string url = std::string(app::page_origin) + "/message.html?rows=" + std::to_string(state.rows) +
                    "&runs=" + std::to_string(state.runs) + "&ways=" + state.ways;
  if (const char* part = std::getenv("VARNETTA_BENCH_PART_CHARS")) url += std::string("&partChars=") + part;
  webkit_web_view_load_uri(state.view, url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

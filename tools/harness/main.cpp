// The command layer without a window: one invocation per input line,
//   {"id": 7, "cmd": "get_file_info", "args": {"folderPath": "/data/x"}}
// and one output line per answer or event:
//   {"id":7,"ok":<value>}  {"id":7,"error":"<text>"}  {"event":"<name>","payload":<value>}
// Every invocation goes through dispatch_command on this (the "window's") thread, with the
// line itself as its arguments' text: the command parses the `args` member once, as it
// parses a page's arguments, and a cleaning's hundred megabytes are neither parsed nor
// copied here. A line that cannot be read is answered with its id wherever one stands in
// it. At the end of input it waits for every answer and all started background work.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "commands/dispatcher.h"
#include "commands/environment.h"
#include "commands/host.h"
#include "commands/memory.h"
#include "commands/runtime.h"
#include "engine/json_text.h"
#include "engine/json_value.h"
#include "input.h"

namespace {

using namespace varnetta;

// Whole lines only, so answers and events from many threads never interleave. A line is
// written in its pieces, so a large event payload is not copied to be framed.
class Output {
 public:
  void line(std::string_view head, std::string_view body = {}, std::string_view tail = {}) {
    std::lock_guard lock(mutex_);
    // An empty default piece has no data pointer, which fwrite must not be given.
    for (std::string_view piece : {head, body, tail})
      if (!piece.empty()) std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class PrintingWindow : public commands::Window {
 public:
  explicit PrintingWindow(Output& out) : out_(out) {}
  void emit(std::string_view event, std::string payload_json) override {
    std::string head = "{\"event\":";
    engine::append_json_string(head, event);
    head += ",\"payload\":";
    out_.line(head, payload_json, "}");
  }

 private:
  Output& out_;
};

class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long count_ = 0;
};

constexpr size_t kCheckedWhole = size_t(1) << 20;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

}  // namespace

int main() {
  commands::configure_allocator();
  // Nothing here reads through the standard streams; unsynchronised, they cost nothing
  // should a command write to them.
  std::ios::sync_with_stdio(false);

  commands::CommandEnv env = commands::default_command_env();
  env.version_url = env_or("VARNETTA_VERSION_URL", env.version_url);
  env.help_viewer = env_or("VARNETTA_HELP_VIEWER", env.help_viewer);
  env.help_messages = &std::cerr;  // standard output carries the protocol
  commands::set_command_env(std::move(env));

  commands::Invocation::on_double_answer = [](const std::string& name) {
    std::fprintf(stderr, "varnetta-harness: invocation of %s answered twice\n", name.c_str());
    std::abort();
  };

  Output out;
  auto window = std::make_shared<PrintingWindow>(out);
  Outstanding outstanding;
  harness::LineReader input(0);

  while (auto line = input.next()) {
    if (line->find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // Lines up to this size are checked whole here; longer ones are a command's arguments,
    // which the command parses anyway.
    const bool small = line->size() <= kCheckedWhole;
    harness::Request request = harness::read_request(*line, small);
    if (!request.problem.empty()) {
      std::string text = "{\"id\":" + request.id + ",\"error\":";
      engine::append_json_string(text, request.problem);
      out.line(text, "}");
      continue;
    }

    outstanding.add();
    auto responder = [&out, &outstanding, id = request.id](bool ok, std::string payload) {
      std::string head = "{\"id\":" + id + (ok ? ",\"ok\":" : ",\"error\":");
      if (ok) {
        out.line(head, payload, "}");
      } else {
        engine::append_json_string(head, payload);
        out.line(head, "}");
      }
      outstanding.done();
    };
    // The command reads its arguments from the `args` member of the line itself.
    commands::ArgumentsText arguments = [&] {
      if (small) return commands::ArgumentsText(simdjson::padded_string(*line), "args");
      size_t offset = 0;
      auto buffer = input.take(*line, offset);
      return commands::ArgumentsText(std::move(buffer), offset, line->size(), "args");
    }();
    commands::dispatch_command(
        commands::Invocation(std::move(request.cmd), std::move(arguments), window, std::move(responder)));
  }

  outstanding.wait();
  commands::wait_for_background_work();
  return 0;
}

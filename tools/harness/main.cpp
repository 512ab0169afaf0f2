// The command layer without a window: one invocation per input line,
//   {"id": 7, "cmd": "get_file_info", "args": {"folderPath": "/data/x"}}
// and one output line per answer or event:
//   {"id":7,"ok":<value>}  {"id":7,"error":"<text>"}  {"event":"<name>","payload":<value>}
// Every invocation goes through dispatch_command on this (the "window's") thread. At
// the end of input it waits for every answer and all started background work.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <simdjson.h>

#include "commands/dispatcher.h"
#include "commands/environment.h"
#include "commands/host.h"
#include "commands/runtime.h"
#include "engine/json_text.h"
#include "engine/json_value.h"

namespace {

using namespace varnetta;

// Whole lines only, so answers and events from many threads never interleave.
class Output {
 public:
  void line(const std::string& text) { line({std::string_view(text)}); }
  // One line written from pieces, so a large payload is never copied to be printed.
  void line(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(mutex_);
    for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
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
    out_.line({head, payload_json, "}"});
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

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

}  // namespace

int main() {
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
  simdjson::dom::parser parser;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    simdjson::dom::element request;
    std::string id = "null";
    std::string_view cmd;
    simdjson::dom::element args;
    bool has_args = false;
    std::string problem;
    simdjson::dom::document document;
    simdjson::padded_string padded_line(line);
    if (auto err = engine::parse_json_document(parser, document, padded_line, request); err) {
      problem = std::string("input line is not JSON: ") + simdjson::error_message(err);
    } else if (!request.is_object()) {
      problem = "input line is not a JSON object";
    } else {
      simdjson::dom::element value;
      if (!request["id"].get(value)) id = simdjson::minify(value);
      if (request["cmd"].get(value) || value.get_string().get(cmd)) problem = "input line has no text \"cmd\"";
      has_args = !request["args"].get(args);
    }
    if (!problem.empty()) {
      std::string text = "{\"id\":" + id + ",\"error\":";
      engine::append_json_string(text, problem);
      out.line(text + "}");
      continue;
    }

    outstanding.add();
    auto responder = [&out, &outstanding, id](bool ok, std::string payload) {
      std::string text = "{\"id\":" + id + (ok ? ",\"ok\":" : ",\"error\":");
      if (ok) text += payload;
      else engine::append_json_string(text, payload);
      out.line(text + "}");
      outstanding.done();
    };
    simdjson::padded_string arguments(has_args ? simdjson::minify(args) : std::string("{}"));
    commands::dispatch_command(
        commands::Invocation(std::string(cmd), std::move(arguments), window, std::move(responder)));
  }

  outstanding.wait();
  commands::wait_for_background_work();
  return 0;
}

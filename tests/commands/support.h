#pragma once
// Shared by the command-layer tests: a window that records its events, dispatching
// one invocation and waiting for its answer, and running the harness on input lines.
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "commands/dispatcher.h"
#include "commands/host.h"

namespace varnetta::commands::testing {

struct Event {
  std::string name;
  std::string payload;
};

class RecordingWindow : public Window {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

struct Answer {
  bool ok = false;
  std::string payload;  // the JSON value, or the rejection's text
};

// Dispatches and waits for the answer, however late it comes.
inline Answer dispatch(const std::string& name, const std::string& args_json,
                       std::shared_ptr<Window> window = std::make_shared<RecordingWindow>()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  dispatch_command(
      Invocation(name, simdjson::padded_string(args_json), std::move(window), [promise](bool ok, std::string payload) {
        promise->set_value({ok, std::move(payload)});
      }));
  return future.get();
}

// Runs the harness with `lines` as its input (and `env`, "NAME=value" entries, added to
// its environment); returns its output lines and sets `exit_code`.
std::vector<std::string> run_harness(const std::vector<std::string>& lines, int* exit_code = nullptr,
                                     const std::vector<std::string>& env = {});

}  // namespace varnetta::commands::testing

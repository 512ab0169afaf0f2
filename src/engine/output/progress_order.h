#pragma once
// The progress of an output run goes out in the order the run's steps produce it, also
// while the sheets of a group bound for a save thread are still being written there: what
// follows such a sheet waits in the queue until that sheet is done.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "engine/event_sink.h"

namespace varnetta::engine::output {

// What writing one part sheet gives: the sheet rows it marked red, or why it failed.
using SheetOutcome = Result<std::vector<uint32_t>>;

template <class T>
std::shared_future<T> ready_future(T value) {
  std::promise<T> promise;
  promise.set_value(std::move(value));
  return promise.get_future().share();
}

class ProgressQueue {
 public:
  // The problem items of the sheets that end are appended to `problem_items`.
  ProgressQueue(EventSink& sink, std::string& problem_items) : sink_(sink), problem_items_(problem_items) {}

  // A progress text; sent at once unless something before it waits.
  void say(std::string_view text);
  // Runs `action` on the run's thread once everything told before it is out.
  void then(std::function<void()> action);
  // The end of part sheet `sheet`, told once `outcome` is known: its done text, and its
  // problem item closed with `close_short` or `close_long` (see row_item). Only queued.
  void sheet_end(std::string sheet, std::string_view close_short, std::string_view close_long,
                 std::shared_future<SheetOutcome> outcome);
  // Sends what is ready; with `wait`, everything, waiting for the sheets still being
  // written. False when such a sheet failed: its error went out, nothing after it.
  bool tell(bool wait);

 private:
  struct Told {
    std::string text;  // a progress text, or the name of the sheet that ends
    bool sheet = false;
    std::string_view close_short, close_long;
    std::shared_future<SheetOutcome> outcome;
    std::function<void()> action;
  };

  EventSink& sink_;
  std::string& problem_items_;
  std::deque<Told> told_;
};

}  // namespace varnetta::engine::output

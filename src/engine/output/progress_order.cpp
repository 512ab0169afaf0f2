/*
 * Keeps progress texts, deferred actions and part-sheet ends in one queue, so the sink gets them
 * in the order the run produced them. say and then queue an entry and send at once whatever is
 * ready. sheet_end only queues. tell empties the queue from the front and halts at the first sheet
 * whose outcome is still pending, unless it is asked to wait.
 */
#include "engine/output/progress_order.h"

#include <chrono>

#include "engine/json_text.h"
#include "engine/output/run_texts.h"

namespace varnetta::engine::output {

void ProgressQueue::say(std::string_view text) {
  told_.push_back(Told{
      .text = std::string(text), .sheet = false, .close_short = {}, .close_long = {}, .outcome = {}, .action = {}});
  tell(false);
}

void ProgressQueue::then(std::function<void()> action) {
  told_.push_back(Told{
      .text = {}, .sheet = false, .close_short = {}, .close_long = {}, .outcome = {}, .action = std::move(action)});
  tell(false);
}

void ProgressQueue::sheet_end(std::string sheet, std::string_view close_short, std::string_view close_long,
                              std::shared_future<SheetOutcome> outcome) {
  told_.push_back(Told{.text = std::move(sheet),
                       .sheet = true,
                       .close_short = close_short,
                       .close_long = close_long,
                       .outcome = std::move(outcome),
                       .action = {}});
}

bool ProgressQueue::tell(bool wait) {
  while (!told_.empty()) {
    Told& next = told_.front();
    if (next.sheet) {
      // Without wait, an unfinished sheet holds back everything queued after it, so no later text
      // overtakes it.
      if (!wait && next.outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
      const SheetOutcome& flagged = next.outcome.get();
      if (!flagged) {
        // Only a final telling reports it; the steps go on until they next stop or end.
        if (!wait) return true;
        std::string text = flagged.error().text;
        // A failed sheet throws away everything still queued, deferred lock releases included, so
        // its error is the last event this queue sends.
        told_.clear();
        sink_.emit("write_error", json_string(text));
        return false;
      }
      sink_.emit("write_progress", json_string(sheet_done_text(next.text)));
      // Each finished sheet adds its problem item, built from the rows it marked red.
      problem_items_ += row_item(next.text, *flagged, next.close_short, next.close_long);
    } else if (next.action) {
      next.action();
    } else {
      sink_.emit("write_progress", json_string(next.text));
    }
    told_.pop_front();
  }
  return true;
}

}  // namespace varnetta::engine::output

/*
 * Queues answers and events under one mutex from any thread and turns them into page scripts on
 * the window thread. A push calls wake_ only when wake_pending_ was clear, so one burst of pushes
 * asks for one drain. drain swaps the whole queue out under the lock and builds the scripts
 * outside it. script_for numbers events and parks payloads over the inline limit in held_, and
 * take_held_payload or take_held_part later removes them. page_load_started advances page_, so
 * answers made for an older page are refused.
 */
#include "app/outbox.h"

#include <utility>

#include "engine/json_text.h"

namespace varnetta::app {

Outbox::Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

void Outbox::push_answer(std::uint64_t page, std::int64_t id, bool ok, std::string payload) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // An answer made under an earlier page load is dropped here, so a page only receives answers
    // to ids it issued itself.
    if (page != page_) return;
    queue_.push_back(Item{false, id, ok, {}, std::move(payload)});
    wake = !std::exchange(wake_pending_, true);
  }
  if (wake && wake_) wake_();
}

void Outbox::push_event(std::string_view name, std::string payload_json) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{true, 0, true, std::string(name), std::move(payload_json)});
    wake = !std::exchange(wake_pending_, true);
  }
  if (wake && wake_) wake_();
}

void Outbox::drain(const std::function<void(std::string script)>& run) {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    // wake_pending_ is cleared even on this early return, so page_ready's own check can request
    // the next drain.
    if (!page_ready_) return;  // page_ready() drains again
    items.swap(queue_);
  }
  for (Item& item : items) run(script_for(item));
}

std::string Outbox::script_for(Item& item) {
  std::string script;
  if (!item.is_event) {
    script = "window.__varnetta.answer(" + std::to_string(item.id) + (item.ok ? ",true," : ",false,");
    if (item.ok) script += item.payload.empty() ? std::string("null") : item.payload;
    else engine::append_json_string(script, item.payload);
    return script + ")";
  }
  // Numbers are given at drain time, so after page_load_started resets next_seq_ the new page's
  // first event is 1.
  std::uint64_t seq = next_seq_++;
  script = "window.__varnetta.event(";
  engine::append_json_string(script, item.name);
  script += "," + std::to_string(seq);
  // Example: a 65536-byte payload goes inline; one of 65537 bytes is held, and the script carries
  // only its sequence number.
  if (item.payload.size() <= inline_payload_limit) {
    script += ",";
    script += item.payload.empty() ? std::string("null") : item.payload;
  } else {
    std::lock_guard lock(mutex_);
    held_.emplace(seq, Held{std::move(item.payload)});
  }
  return script + ")";
}

void Outbox::page_load_started() {
  std::lock_guard lock(mutex_);
  ++page_;
  // Queued events survive a reload and reach the new page; only answers, whose ids belong to the
  // old page, are discarded.
  std::erase_if(queue_, [](const Item& item) { return !item.is_event; });
  page_ready_ = false;
  next_seq_ = 1;
  held_.clear();
}

std::uint64_t Outbox::current_page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void Outbox::page_ready() {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    page_ready_ = true;
    wake = !queue_.empty() && !std::exchange(wake_pending_, true);
  }
  if (wake && wake_) wake_();
}

std::optional<std::string> Outbox::take_held_payload(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(seq);
  if (it == held_.end()) return std::nullopt;
  std::string payload = std::move(it->second.text);
  // A payload already partly sent by take_held_part returns only its unsent rest.
  if (std::size_t taken = it->second.taken) payload.erase(0, taken);
  held_.erase(it);
  return payload;
}

std::optional<HeldPart> Outbox::take_held_part(std::uint64_t seq, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(seq);
  if (it == held_.end()) return std::nullopt;
  Held& held = it->second;
  const std::string& text = held.text;
  // Example: 10 bytes, 4 taken, max 4: end is 8; with 6 bytes left and max 8, end is the text's
  // size.
  std::size_t end = text.size() - held.taken <= max_bytes ? text.size() : held.taken + max_bytes;
  // Back to the start of a character: the page makes a string of each part on its own.
  while (end < text.size() && end > held.taken && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  if (end == held.taken) {  // a character longer than max_bytes: take it whole
    end = held.taken + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  const bool last = end == text.size();
  // A payload taken whole in its first part is moved out rather than copied.
  HeldPart part{last && held.taken == 0 ? std::move(held.text) : text.substr(held.taken, end - held.taken), last};
  held.taken = end;
  if (last) held_.erase(it);
  return part;
}

std::size_t Outbox::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace varnetta::app

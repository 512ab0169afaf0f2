#pragma once
// Everything that goes from the host to the page, in the order it was sent: answers to
// invocations and emitted events. Any thread queues; the window's thread drains the
// queue into scripts for the page. Events get their sequence number at draining, per
// page load; payloads too large to inline are kept until the page fetches them once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnetta::app {

// Payload texts up to this size travel inside the event's script.
inline constexpr std::size_t inline_payload_limit = 64 * 1024;

// The page path a held payload is fetched from, followed by the sequence number.
inline constexpr std::string_view event_fetch_prefix = "/__event/";

// The page's message handler that takes a held payload by its sequence number, part
// by part: each answer is the next part of the text and whether it was the last.
inline constexpr std::string_view event_take_handler = "varnettaEvent";

// The most bytes one answer carries: making the page's string of a part and sending it
// is the window thread's work. A whole 100 MB payload stalls it for half a second, a
// 1 MiB part for about 10 ms, and the parts' round trips cost next to nothing.
inline constexpr std::size_t held_part_limit = 1024 * 1024;

struct HeldPart {
  std::string text;
  bool last;
};

class Outbox {
 public:
  // `wake` is called (from the queueing thread) when the queue goes from empty to
  // non-empty; the host then arranges for drain() to run on the window's thread.
  explicit Outbox(std::function<void()> wake);

  // Any thread; never blocks on the page. An answer belongs to the page load that made
  // the invocation (`page`, from current_page() at the time): a page loaded since then
  // numbers its invocations afresh and must not receive it, so it is dropped.
  void push_answer(std::uint64_t page, std::int64_t id, bool ok, std::string payload);
  void push_event(std::string_view name, std::string payload_json);

  // Window thread: hands each queued item as a script to `run` in queue order. While
  // the page is not ready, items stay queued.
  void drain(const std::function<void(std::string script)>& run);

  // Window thread: a new page starts loading (sequence numbers start again at 1 and
  // held payloads of the old page are dropped) / the page's scripts have run.
  void page_load_started();
  void page_ready();

  // Window thread: the held payload of event `seq` (what is left of it), removed by
  // this call.
  std::optional<std::string> take_held_payload(std::uint64_t seq);
  // Window thread: the next part of the held payload of event `seq`, at most
  // `max_bytes` long unless one UTF-8 character is longer, never splitting a character.
  // The payload is removed with its last part.
  std::optional<HeldPart> take_held_part(std::uint64_t seq, std::size_t max_bytes = held_part_limit);

  std::size_t held_count() const;
  std::uint64_t current_page() const;

 private:
  struct Item {
    bool is_event;
    std::int64_t id;
    bool ok;
    std::string name;
    std::string payload;
  };

  std::string script_for(Item& item);

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
  bool wake_pending_ = false;
  std::uint64_t page_ = 0;
  // Window-thread state.
  bool page_ready_ = false;
  std::uint64_t next_seq_ = 1;
  struct Held {
    std::string text;
    std::size_t taken = 0;
  };
  std::map<std::uint64_t, Held> held_;
};

}  // namespace varnetta::app

#pragma once
// The host side of the page bridge: turns page messages into invocations of the
// command layer or host functions, sends answers and events back through the Outbox,
// and serves built-in files and held event payloads to the web view.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/assets.h"
#include "app/outbox.h"
#include "app/platform.h"
#include "commands/host.h"

namespace varnetta::app {

using Dispatch = std::function<void(commands::Invocation)>;

// The page's message handler that takes the leading parts of a long message; its last
// part goes to the usual handler, which completes it. The web view hands a message over
// and converts it in one piece: a 54 M-character one takes 1.3 s whole, 0.8 s in parts
// of 1 Mi characters, which travel while the ones before are converted.
inline constexpr std::string_view message_part_handler = "varnettaPart";

struct SchemeResponse {
  int status;  // 200 or 404
  std::string content_type;
  std::string body;
};

class Bridge {
 public:
  // `wake` must make drain() run soon on the window's thread; it is called from any
  // thread. `data_dir` is where the folder dialog starts.
  Bridge(WebViewHost& host, const AssetTable& assets, std::filesystem::path data_dir, Dispatch dispatch,
         std::function<void()> wake);

  // Window thread: one message a page posted (the JSON text of {id, cmd, args}), or the
  // last part of one whose leading parts came through on_message_part.
  void on_message(std::string_view text);
  // Window thread: the next leading part of a long message.
  void on_message_part(std::string_view text) { message_parts_ += text; }

  // Window thread: the answer to a request for `path` of the page's own scheme.
  SchemeResponse serve(std::string_view path);

  // Window thread.
  void drain();
  // A page that left during a long message leaves nothing in front of the next page's.
  void page_load_started() {
    message_parts_.clear();
    outbox_->page_load_started();
  }
  void page_ready() { outbox_->page_ready(); }

  // The window the command layer emits into.
  const commands::WindowHandle& window() const { return window_; }
  Outbox& outbox() { return *outbox_; }

 private:
  void handle_message(std::string_view text);
  void run_host_function(std::int64_t id, std::string_view name, std::string_view args);
  void answer(std::int64_t id, bool ok, std::string payload) {
    outbox_->push_answer(outbox_->current_page(), id, ok, std::move(payload));
  }

  WebViewHost& host_;
  const AssetTable& assets_;
  std::filesystem::path data_dir_;
  Dispatch dispatch_;
  std::shared_ptr<Outbox> outbox_;
  commands::WindowHandle window_;
  std::string message_parts_;
};

}  // namespace varnetta::app

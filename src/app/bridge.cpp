/*
 * Connects the page to the rest of the program. Each page message is parsed just far enough to
 * read its id, cmd and raw args; names starting with host: run a window function from a fixed
 * table, and any other name is dispatched as a command invocation. Answers and events all go into
 * one shared Outbox, tagged with the page that asked, and drain() hands the queued scripts to the
 * host to run. The custom scheme is served here too: event payloads the outbox holds by sequence
 * number, and embedded assets otherwise.
 */
#include "app/bridge.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>

#include <simdjson.h>

#include "app/shell_open.h"
#include "commands/arguments.h"
#include "engine/json_text.h"

namespace varnetta::app {
namespace {

namespace od = simdjson::ondemand;

// Gives commands a window to emit events on; the events travel through the same outbox as answers.
class BridgeWindow final : public commands::Window {
 public:
  explicit BridgeWindow(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  void emit(std::string_view event, std::string payload_json) override {
    outbox_->push_event(event, std::move(payload_json));
  }

 private:
  std::shared_ptr<Outbox> outbox_;
};

// Builds a JSON array of path strings, e.g. {"/a", "/b"} gives ["/a","/b"], for the folder
// dialog's answer.
std::string json_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    engine::append_json_string(out, paths[i]);
  }
  return out + "]";
}

// ---- The host functions: what the window itself does for a page, decoded with the
// command layer's argument helpers and found by name like the commands.

struct HostCall {
  WebViewHost& host;
  const std::filesystem::path& data_dir;
  std::shared_ptr<Outbox> outbox;
  std::uint64_t page;  // the page that asked: a reloaded page hears nothing of it
  std::int64_t id;

  void answer(bool ok, std::string payload) const { outbox->push_answer(page, id, ok, std::move(payload)); }
  // An answer for a dialog that answers later, from the window's thread.
  std::function<void(std::string)> later() const {
    // Copies outbox, page and id by value, because a dialog answers after this HostCall, which
    // holds references, has gone.
    return [outbox = outbox, page = page, id = id](std::string payload) {
      outbox->push_answer(page, id, true, std::move(payload));
    };
  }
};

// Decodes the arguments with `decode`, answering the first failure; otherwise runs `body`.
template <class Args, class Body>
void host_decode_then(const HostCall& call, std::string_view name, std::string_view args_text,
                      engine::Result<Args> (*decode)(const commands::Arguments&), Body&& body) {
  // simdjson needs padded input, so the borrowed arguments text is copied into a padded buffer
  // before parsing.
  const simdjson::padded_string text(args_text);
  auto parsed = commands::Arguments::parse(name, text);
  // A parse or decode failure answers the call with ok false and the error text, and body never
  // runs.
  if (!parsed) return call.answer(false, std::move(parsed.error().text));
  auto args = decode(*parsed);
  if (!args) return call.answer(false, std::move(args.error().text));
  std::forward<Body>(body)(std::move(*args));
}

// {"filters":[{"name":"Excel","extensions":["xlsx"]}]?, "defaultPath": "..."?}
engine::Result<SaveDialogOptions> decode_save_options(const commands::Arguments& args) {
  std::optional<engine::JsonList> filters;
  SaveDialogOptions options;
  VARNETTA_DECODE(filters, args.optional_list("filters"));
  VARNETTA_DECODE(options.default_path, args.optional_text("defaultPath"));
  if (!filters) return options;
  for (simdjson::dom::element f : filters->value) {
    std::string_view name;
    simdjson::dom::array extensions;
    // Each filter needs a text name and a list of extensions, and each extension must be text; one
    // bad entry such as {"name":"Excel","extensions":[1]} fails the whole options.
    if (f["name"].get_string().get(name) || f["extensions"].get_array().get(extensions))
      return std::unexpected(args.error("filters", "expected objects with a text `name` and a list `extensions`"));
    FileFilter filter{std::string(name), {}};
    for (simdjson::dom::element e : extensions) {
      std::string_view ext;
      if (e.get_string().get(ext)) return std::unexpected(args.error("filters", "expected extensions as texts"));
      filter.extensions.emplace_back(ext);
    }
    options.filters.push_back(std::move(filter));
  }
  return options;
}

struct ShellOpenArgs {
  std::string target;
};

engine::Result<ShellOpenArgs> decode_shell_open_args(const commands::Arguments& args) {
  ShellOpenArgs out;
  VARNETTA_DECODE(out.target, args.text("target"));
  return out;
}

void host_open_folder_dialog(const HostCall& call, std::string_view) {
  // The dialog starts in the per-user data folder; a cancelled choice answers null, otherwise the
  // array of chosen paths.
  call.host.pick_folders(
      call.data_dir, [answer = call.later()](FolderChoice chosen) { answer(chosen ? json_paths(*chosen) : "null"); });
}

void host_save_dialog(const HostCall& call, std::string_view args) {
  host_decode_then(call, "host:save_dialog", args, decode_save_options, [&](SaveDialogOptions options) {
    call.host.pick_save_path(options, [answer = call.later()](PathChoice chosen) {
      answer(chosen ? engine::json_string(*chosen) : "null");
    });
  });
}

void host_close_window(const HostCall& call, std::string_view) {
  // The answer is queued before the window closes, so it is already in the outbox when closing
  // begins.
  call.answer(true, "null");
  call.host.close_window();
}

void host_shell_open(const HostCall& call, std::string_view args) {
  host_decode_then(call, "host:shell_open", args, decode_shell_open_args, [&](ShellOpenArgs a) {
    // A target that fails shell_open_allowed gets an error answer and never reaches the host.
    if (!shell_open_allowed(a.target))
      return call.answer(false, "not allowed to open `" + a.target + "`: only mail, telephone and web addresses");
    auto opened = call.host.open_with_default_handler(a.target);
    if (!opened) return call.answer(false, std::move(opened.error().text));
    call.answer(true, "null");
  });
}

struct HostFunction {
  std::string_view name;
  void (*run)(const HostCall& call, std::string_view args);
};

// Matched by exact name, host: prefix included; a name not listed here is answered as not found.
const std::array<HostFunction, 4> kHostFunctions{{
    {"host:open_folder_dialog", host_open_folder_dialog},
    {"host:save_dialog", host_save_dialog},
    {"host:close_window", host_close_window},
    {"host:shell_open", host_shell_open},
}};

}  // namespace

Bridge::Bridge(WebViewHost& host, const AssetTable& assets, std::filesystem::path data_dir, Dispatch dispatch,
               std::function<void()> wake)
    : host_(host),
      assets_(assets),
      data_dir_(std::move(data_dir)),
      dispatch_(std::move(dispatch)),
      outbox_(std::make_shared<Outbox>(std::move(wake))),
      window_(std::make_shared<BridgeWindow>(outbox_)) {}

void Bridge::on_message(std::string_view text) {
  // Earlier pieces of a split message wait in message_parts_; they are emptied before handling,
  // and the joined text is parsed as one message.
  if (message_parts_.empty()) return handle_message(text);
  std::string whole = std::exchange(message_parts_, {});
  whole += text;
  handle_message(whole);
}

void Bridge::handle_message(std::string_view text) {
  // The arguments of a cleaning can be 100 MB: locate them without building a tree and
  // pass their text on unchanged.
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  od::object message;
  bool has_id = false;
  std::int64_t id = 0;
  std::string cmd;
  bool has_cmd = false;
  // args defaults to the empty object text, so a message without args dispatches {}.
  std::string_view args = "{}";
  std::string problem;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(message)) {
    problem = "message is not a JSON object";
  } else {
    for (auto field : message) {
      std::string_view key;
      if (field.unescaped_key().get(key)) {
        problem = "message is not valid JSON";
        break;
      }
      if (key == "id") {
        // Keys may come in any order, and a repeated key overwrites the earlier value; an id that
        // is not an integer counts as absent.
        has_id = !field.value().get_int64().get(id);
      } else if (key == "cmd") {
        std::string_view name;
        has_cmd = !field.value().get_string().get(name);
        if (has_cmd) cmd = name;
      } else if (key == "args") {
        od::object object;
        // raw_json yields the object's own text without building a tree, and that slice of
        // `padded` is what gets forwarded.
        if (field.value().get_object().get(object) || object.raw_json().get(args)) {
          problem = "`args` is not a JSON object";
          args = "{}";
        }
      }
    }
  }
  if (!has_id) {
    // Nothing to answer to: a page bug, not a user's concern.
    std::fprintf(stderr, "varnetta: dropped a page message without an integer id\n");
    return;
  }
  if (problem.empty() && !has_cmd) problem = "message has no text `cmd`";
  // Once an id is known, every problem is answered to the page rather than logged.
  if (!problem.empty()) return answer(id, false, "invalid invocation: " + problem);

  if (cmd.starts_with("host:")) return run_host_function(id, cmd, args);

  auto outbox = outbox_;
  // The page is read now, when the message arrives, so an answer produced later still carries the
  // page that asked.
  commands::Responder responder = [outbox, page = outbox_->current_page(), id](bool ok, std::string payload) {
    outbox->push_answer(page, id, ok, std::move(payload));
  };
  // args is copied into a new padded string because it points into `padded`, which is destroyed
  // when this function returns.
  dispatch_(commands::Invocation(std::move(cmd), simdjson::padded_string(args), window_, std::move(responder)));
}

void Bridge::run_host_function(std::int64_t id, std::string_view name, std::string_view args) {
  const HostCall call{host_, data_dir_, outbox_, outbox_->current_page(), id};
  for (const HostFunction& function : kHostFunctions) {
    if (function.name == name) return function.run(call, args);
  }
  call.answer(false, "command `" + std::string(name) + "` not found");
}

SchemeResponse Bridge::serve(std::string_view path) {
  if (path.starts_with(event_fetch_prefix)) {
    std::string_view digits = path.substr(event_fetch_prefix.size());
    std::uint64_t seq = 0;
    // The rest of the path must be all decimal digits: the prefix followed by 42 fetches payload
    // 42, while an empty or partly numeric rest gets 404.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      if (auto payload = outbox_->take_held_payload(seq)) return {200, "application/json", std::move(*payload)};
    }
    return {404, "text/plain", "no such event payload"};
  }
  std::string asset_path = asset_path_for_request(path);
  const EmbeddedAsset* asset = assets_.find(asset_path);
  if (!asset) return {404, "text/plain", "not found"};
  // A damaged asset gives 500 with the decompression error, while an unknown path gave 404 above.
  auto plain = decompress_asset(*asset);
  if (!plain) return {500, "text/plain", plain.error().text};
  return {200, std::string(content_type_for(asset_path)), std::move(*plain)};
}

void Bridge::drain() {
  // Each script taken from the outbox is passed to the host's run_script.
  outbox_->drain([this](std::string script) { host_.run_script(std::move(script)); });
}

}  // namespace varnetta::app

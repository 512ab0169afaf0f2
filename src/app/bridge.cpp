#include "app/bridge.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include <simdjson.h>

#include "app/shell_open.h"
#include "engine/json_text.h"

namespace varnetta::app {
namespace {

namespace od = simdjson::ondemand;

class BridgeWindow final : public commands::Window {
 public:
  explicit BridgeWindow(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  void emit(std::string_view event, std::string payload_json) override {
    outbox_->push_event(event, std::move(payload_json));
  }

 private:
  std::shared_ptr<Outbox> outbox_;
};

std::string host_args_error(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected);
}

std::string json_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    engine::append_json_string(out, paths[i]);
  }
  return out + "]";
}

// {"filters":[{"name":"Excel","extensions":["xlsx"]}], "defaultPath": "..."?}
engine::Result<SaveDialogOptions> decode_save_options(std::string_view args) {
  constexpr std::string_view cmd = "host:save_dialog";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(args.data(), args.size()).get(root) || !root.is_object())
    return engine::fail("invalid args for command `host:save_dialog`: expected an object");
  SaveDialogOptions options;
  simdjson::dom::element filters;
  if (!root["filters"].get(filters) && !filters.is_null()) {
    simdjson::dom::array list;
    if (filters.get_array().get(list)) return engine::fail(host_args_error(cmd, "filters", "a sequence"));
    for (simdjson::dom::element f : list) {
      std::string_view name;
      simdjson::dom::array extensions;
      if (f["name"].get_string().get(name) || f["extensions"].get_array().get(extensions))
        return engine::fail(host_args_error(cmd, "filters", "objects with a text `name` and a list `extensions`"));
      FileFilter filter{std::string(name), {}};
      for (simdjson::dom::element e : extensions) {
        std::string_view ext;
        if (e.get_string().get(ext)) return engine::fail(host_args_error(cmd, "filters", "extensions as texts"));
        filter.extensions.emplace_back(ext);
      }
      options.filters.push_back(std::move(filter));
    }
  }
  simdjson::dom::element path;
  if (!root["defaultPath"].get(path) && !path.is_null()) {
    std::string_view text;
    if (path.get_string().get(text)) return engine::fail(host_args_error(cmd, "defaultPath", "a string"));
    options.default_path = std::string(text);
  }
  return options;
}

engine::Result<std::string> decode_target(std::string_view args) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view target;
  if (parser.parse(args.data(), args.size()).get(root) || root["target"].get_string().get(target))
    return engine::fail(host_args_error("host:shell_open", "target", "a string"));
  return std::string(target);
}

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
        has_id = !field.value().get_int64().get(id);
      } else if (key == "cmd") {
        std::string_view name;
        has_cmd = !field.value().get_string().get(name);
        if (has_cmd) cmd = name;
      } else if (key == "args") {
        od::object object;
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
  if (!problem.empty()) return answer(id, false, "invalid invocation: " + problem);

  if (cmd.starts_with("host:")) return run_host_function(id, cmd, args);

  auto outbox = outbox_;
  commands::Responder responder = [outbox, page = outbox_->current_page(), id](bool ok, std::string payload) {
    outbox->push_answer(page, id, ok, std::move(payload));
  };
  dispatch_(commands::Invocation(std::move(cmd), simdjson::padded_string(args), window_, std::move(responder)));
}

void Bridge::run_host_function(std::int64_t id, std::string_view name, std::string_view args) {
  auto outbox = outbox_;
  const std::uint64_t page = outbox_->current_page();
  if (name == "host:open_folder_dialog") {
    host_.pick_folders(data_dir_, [outbox, page, id](FolderChoice chosen) {
      outbox->push_answer(page, id, true, chosen ? json_paths(*chosen) : "null");
    });
  } else if (name == "host:save_dialog") {
    auto options = decode_save_options(args);
    if (!options) return answer(id, false, std::move(options.error().text));
    host_.pick_save_path(*options, [outbox, page, id](PathChoice chosen) {
      outbox->push_answer(page, id, true, chosen ? engine::json_string(*chosen) : "null");
    });
  } else if (name == "host:close_window") {
    answer(id, true, "null");
    host_.close_window();
  } else if (name == "host:shell_open") {
    auto target = decode_target(args);
    if (!target) return answer(id, false, std::move(target.error().text));
    if (!shell_open_allowed(*target))
      return answer(id, false, "not allowed to open `" + *target + "`: only mail, telephone and web addresses");
    auto opened = host_.open_with_default_handler(*target);
    if (!opened) return answer(id, false, std::move(opened.error().text));
    answer(id, true, "null");
  } else {
    answer(id, false, "command `" + std::string(name) + "` not found");
  }
}

SchemeResponse Bridge::serve(std::string_view path) {
  if (path.starts_with(event_fetch_prefix)) {
    std::string_view digits = path.substr(event_fetch_prefix.size());
    std::uint64_t seq = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      if (auto payload = outbox_->take_held_payload(seq))
        return {200, "application/json", std::move(*payload)};
    }
    return {404, "text/plain", "no such event payload"};
  }
  std::string asset_path = asset_path_for_request(path);
  const EmbeddedAsset* asset = assets_.find(asset_path);
  if (!asset) return {404, "text/plain", "not found"};
  auto plain = decompress_asset(*asset);
  if (!plain) return {500, "text/plain", plain.error().text};
  return {200, std::string(content_type_for(asset_path)), std::move(*plain)};
}

void Bridge::drain() {
  outbox_->drain([this](std::string script) { host_.run_script(std::move(script)); });
}

}  // namespace varnetta::app

// Arbitrary bytes as the arguments object of every command: decoding must answer with a
// text naming the problem, never crash, hang or read out of bounds. Only decoding runs:
// no worker starts and no file is touched.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "engine/json_text.h"
#include "engine/json_value.h"
#include "engine/payload.h"

namespace {

using namespace varnetta;

void check(bool condition) {
  if (!condition) std::abort();
}

// Whatever text an error carries reaches a page as a JSON string; it must stay one.
void check_escapes(std::string_view text) {
  std::string json = engine::json_string(text);
  simdjson::dom::parser parser;
  std::string_view back;
  check(!parser.parse(json).get_string().get(back));
  if (engine::is_valid_utf8(text)) check(back == text);
}

// The list decoders of the engine see every array the arguments hold.
void decode_lists(simdjson::dom::element value, const engine::JsonDocumentPtr& doc, int depth) {
  if (depth > 4) return;
  if (value.is_array()) {
    engine::JsonList list{doc, value.get_array().value_unsafe()};
    if (auto columns = engine::decode_columns(list); !columns) check_escapes(columns.error().text);
    if (auto borrowings = engine::decode_borrowings(list); !borrowings) check_escapes(borrowings.error().text);
    if (auto clearing = engine::decode_clearing_balance(value); !clearing) check(!clearing.error().text.empty());
    for (auto item : list.value) decode_lists(item, doc, depth + 1);
  } else if (value.is_object()) {
    if (auto clearing = engine::decode_clearing_balance(value); !clearing) check(!clearing.error().text.empty());
    simdjson::dom::object object = value.get_object().value_unsafe();
    for (auto member : object) decode_lists(member.value, doc, depth + 1);
  }
}

// The rows check reads the parsed document at a low level; it must agree with a plain walk
// of the last `data` member.
void check_rows(const simdjson::padded_string& arguments, simdjson::dom::element root) {
  auto args = commands::Arguments::parse("cleaning_balance", arguments);
  check(args.has_value());
  auto rows = args->rows("data");
  std::optional<simdjson::dom::element> data;
  if (root.is_object()) {
    for (auto member : root.get_object().value_unsafe()) {
      if (member.key == "data") data = member.value;
    }
  }
  if (!data || !data->is_array()) return check(!rows);
  size_t position = 0;
  for (auto row : data->get_array().value_unsafe()) {
    if (!row.is_array()) {
      check(!rows && rows.error().text.ends_with("(row " + std::to_string(position) + ")"));
      return;
    }
    ++position;
  }
  check(rows && rows->size() == position);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simdjson::padded_string arguments(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : commands::command_names()) {
    auto decoded = commands::decode_command_arguments(name, arguments);
    if (!decoded) {
      check(decoded.error().text.find(name) != std::string::npos);
      check_escapes(decoded.error().text);
    }
  }
  auto doc = std::make_shared<simdjson::dom::document>();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!parser.parse_into_document(*doc, reinterpret_cast<const uint8_t*>(arguments.data()), size, false).get(root)) {
    decode_lists(root, doc, 0);
    check_rows(arguments, root);
  }
  check_escapes(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

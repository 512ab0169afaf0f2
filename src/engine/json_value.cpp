#include "engine/json_value.h"

#include <string>

namespace varnetta::engine {

Result<JsonArray> parse_json_array(std::string_view text) {
  auto doc = std::make_shared<simdjson::dom::document>();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto err = parser.parse_into_document(*doc, padded.u8data(), padded.size()).get(root)) {
    return fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  simdjson::dom::array array;
  if (root.get_array().get(array)) return fail("invalid JSON: expected an array");
  return JsonArray{std::move(doc), array};
}

}  // namespace varnetta::engine

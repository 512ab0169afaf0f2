#pragma once
// Parsed JSON that outlives the parse: an argument's array kept together with the
// document that owns its memory, so it can be moved to a worker thread and read there.
#include <memory>
#include <string_view>

#include <simdjson.h>

#include "engine/error.h"

namespace varnetta::engine {

using JsonDocumentPtr = std::shared_ptr<const simdjson::dom::document>;

struct JsonArray {
  JsonDocumentPtr doc;            // owns the tape the array points into
  simdjson::dom::array value{};   // valid while `doc` lives

  size_t size() const { return doc ? value.size() : 0; }
};

// Rows as the pages send them back: every element is itself an array of JSON values.
using JsonRows = JsonArray;
// A list argument (`columns`, `borrowing`): elements of any JSON form, decoded where used.
using JsonList = JsonArray;

// Parses `text` into a document of its own; the root must be an array.
Result<JsonArray> parse_json_array(std::string_view text);

}  // namespace varnetta::engine

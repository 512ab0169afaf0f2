#pragma once
// Parsed JSON that outlives the parse: an argument's array kept together with the
// document that owns its memory, so it can be moved to a worker thread and read there.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "engine/error.h"

namespace varnetta::engine {

using JsonDocumentPtr = std::shared_ptr<const simdjson::dom::document>;

struct JsonArray {
  JsonDocumentPtr doc;           // owns the tape the array points into
  simdjson::dom::array value{};  // valid while `doc` lives

  size_t size() const { return doc ? value.size() : 0; }
};

// Rows as the pages send them back: every element is itself an array of JSON values.
using JsonRows = JsonArray;
// A list argument (`columns`, `borrowing`): elements of any JSON form, decoded where used.
using JsonList = JsonArray;

// Parses `text` into a document of its own; the root must be an array.
Result<JsonArray> parse_json_array(std::string_view text);

// The parser refuses a whole text that holds an integer beyond 64 bits, which JSON allows
// and a page writes for a number cell from 1e20 up to 1e21 (123456789012345680000). This
// gives `text` with each such integer marked as the floating point number it stands for
// (".0" appended), or nothing when there is none. Nothing inside strings is touched.
std::optional<std::string> widen_big_integers(std::string_view text);

// Parses `text` into `doc`, reading integers beyond 64 bits as floating point numbers.
simdjson::error_code parse_json_document(simdjson::dom::parser& parser, simdjson::dom::document& doc,
                                         simdjson::padded_string_view text, simdjson::dom::element& root);

}  // namespace varnetta::engine

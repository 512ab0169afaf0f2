#pragma once
// Decoding of a command's arguments object. Every argument is required, members no
// command reads are ignored, and `null` is malformed. A failure's text names the
// argument key and the command and carries the decoder's message.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "engine/error.h"
#include "engine/json_value.h"
#include "engine/payload.h"

// In a decoder returning engine::Result: `target = *expr` when `expr` (an
// engine::Result) holds a value, otherwise returns its error.
#define VARNETTA_DECODE(target, expr)                    \
  if (auto decoded_ = (expr); decoded_) {                \
    target = std::move(*decoded_);                       \
  } else {                                               \
    return std::unexpected(std::move(decoded_.error())); \
  }

namespace varnetta::commands {

// The arguments object of one invocation, parsed once; arrays taken from it share the
// parsed document and can be moved to other threads without copying.
class Arguments {
 public:
  // Fails only when the text is not JSON. A value other than an object has no members,
  // so its first argument is reported missing. With a `member`, the arguments are that
  // member of the object the text holds (the last of repeated keys), and none when the
  // text is not an object or has no such member.
  static engine::Result<Arguments> parse(std::string_view command, simdjson::padded_string_view text,
                                         std::string_view member = {});

  engine::Result<std::string> text(std::string_view key) const;
  engine::Result<bool> flag(std::string_view key) const;
  // An array whose every element is an array.
  engine::Result<engine::JsonRows> rows(std::string_view key) const;
  // An array with elements of any form.
  engine::Result<engine::JsonList> list(std::string_view key) const;
  engine::Result<engine::ClearingBalance> clearing(std::string_view key) const;
  // For a key that may be missing or null: none then, otherwise as text and list.
  engine::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  engine::Result<std::optional<engine::JsonList>> optional_list(std::string_view key) const;

  // The failure of `key` with `message`, for decoders that look inside a value.
  engine::EngineError error(std::string_view key, const std::string& message) const;

 private:
  Arguments(std::string_view command, engine::JsonDocumentPtr doc, std::optional<simdjson::dom::element> root,
            size_t root_index)
      : command_(command), doc_(std::move(doc)), root_(root), root_index_(root_index) {}
  struct Member {
    simdjson::dom::element value;
    const char* key_text = nullptr;  // where the member's key lies in the document
  };
  engine::Result<Member> find_member(std::string_view key) const;
  engine::Result<simdjson::dom::element> find(std::string_view key) const;
  bool missing_or_null(std::string_view key) const;
  engine::Result<engine::JsonArray> array(std::string_view key) const;

  std::string command_;
  engine::JsonDocumentPtr doc_;
  std::optional<simdjson::dom::element> root_;  // none: no members at all
  size_t root_index_ = 1;                       // where the root lies on the document's tape
};

}  // namespace varnetta::commands

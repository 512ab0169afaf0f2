#include "commands/arguments.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace varnetta::commands {
namespace {

// From this size on, the buffers of a parse are large enough for huge pages to pay.
constexpr size_t kLargeArguments = size_t(4) << 20;

// A cleaning's rows are parsed on the window's thread into buffers several times the size
// of the text, all of them fresh (the document goes to the worker with the rows). Faulting
// them in page by page cost more than the parse itself; with huge pages it costs a third.
// Only a hint: where the system has none, nothing changes.
void prefer_huge_pages([[maybe_unused]] void* start, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t page = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Allocates the parser's and the document's buffers for `size` bytes of text up front, so
// they can be marked for huge pages before the parse touches them.
simdjson::error_code prepare_large_parse(simdjson::dom::parser& parser, simdjson::dom::document& doc, size_t size) {
  if (auto err = parser.allocate(size); err) return err;
  if (auto err = doc.allocate(size); err) return err;
  const size_t capacity = doc.capacity();
  prefer_huge_pages(parser.implementation->structural_indexes.get(), capacity * sizeof(uint32_t));
  prefer_huge_pages(doc.tape.get(), capacity * sizeof(uint64_t));
  prefer_huge_pages(doc.string_buf.get(), capacity / 3 * 5);
  return simdjson::SUCCESS;
}

using simdjson::dom::element;
using simdjson::dom::element_type;

// A look at simdjson's tape, the parsed form of a document: one 64-bit word per value (a
// number takes a second word), the type in the top byte; the word of an array or object
// holds in its low 32 bits the index just past the value's end, the word of a string its
// offset in the string buffer, where its length (4 bytes) and text follow.
char tape_type(uint64_t word) { return char(word >> 56); }

size_t after_value(const uint64_t* tape, size_t index) {
  switch (tape_type(tape[index])) {
    case '[':
    case '{': return uint32_t(tape[index]);
    case 'l':
    case 'u':
    case 'd': return index + 2;
    default: return index + 1;
  }
}

// Where on the tape the value lies of the member, of the object at tape index `object`,
// whose key text starts at `key_text` (a pointer into the document's string buffer); none
// when it is not found.
std::optional<size_t> member_value_index(const simdjson::dom::document& doc, size_t object, const char* key_text) {
  const uint64_t* tape = doc.tape.get();
  const uint64_t key_offset = uint64_t(reinterpret_cast<const uint8_t*>(key_text) - doc.string_buf.get()) - 4;
  if (tape_type(tape[object]) != '{') return std::nullopt;
  const size_t object_end = after_value(tape, object) - 1;
  for (size_t k = object + 1; k < object_end; k = after_value(tape, k + 1)) {
    if ((tape[k] & simdjson::internal::JSON_VALUE_MASK) == key_offset) return k + 1;
  }
  return std::nullopt;
}

// The position of the first element of the array at `index` that is not itself an array.
// A cleaning's rows are half a million elements or more. Walking them is a chain of
// loads, each element's end read from its first word, that waits on memory at every
// step; here the rows ahead are fetched meanwhile, as rows are much alike in length.
std::optional<size_t> first_non_array_on_tape(const uint64_t* tape, size_t index) {
  const size_t end = after_value(tape, index) - 1;
  size_t position = 0;
  for (size_t i = index + 1, previous = i; i < end; ++position) {
    const uint64_t word = tape[i];
    if (tape_type(word) != '[') return position;
    __builtin_prefetch(tape + std::min(end, i + 16 * (i - previous)));
    previous = i;
    i = uint32_t(word);
  }
  return std::nullopt;
}

std::optional<size_t> first_non_array(const simdjson::dom::document& doc, size_t object, const char* key_text,
                                      simdjson::dom::array array) {
  if (auto index = member_value_index(doc, object, key_text); index && tape_type(doc.tape[*index]) == '[') {
    return first_non_array_on_tape(doc.tape.get(), *index);
  }
  // Only when the tape did not show the member where the DOM found it.
  size_t position = 0;
  for (element value : array) {
    if (value.type() != element_type::ARRAY) return position;
    ++position;
  }
  return std::nullopt;
}

// The last member named `key` of `object`, with where its key text lies.
std::optional<std::pair<element, const char*>> last_member(element object, std::string_view key) {
  std::optional<std::pair<element, const char*>> found;
  if (object.type() != element_type::OBJECT) return found;
  const simdjson::dom::object members = object.get_object().value_unsafe();
  for (auto member : members) {
    if (member.key == key) found.emplace(member.value, member.key.data());
  }
  return found;
}

}  // namespace

engine::Result<Arguments> Arguments::parse(std::string_view command, simdjson::padded_string_view text,
                                           std::string_view member) {
  auto doc = std::make_shared<simdjson::dom::document>();
  // A parser of its own: its buffers are as large as the text and are not kept.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::error_code err = simdjson::SUCCESS;
  if (text.size() >= kLargeArguments) err = prepare_large_parse(parser, *doc, text.size());
  if (!err) {
    err = engine::parse_json_document(parser, *doc, text, root);
  }
  if (err) {
    return engine::fail("invalid args for command `" + std::string(command) + "`: " + simdjson::error_message(err));
  }
  if (member.empty()) return Arguments(command, std::move(doc), root, 1);
  auto found = last_member(root, member);
  if (!found) return Arguments(command, std::move(doc), std::nullopt, 0);
  const size_t index = member_value_index(*doc, 1, found->second).value_or(0);
  return Arguments(command, std::move(doc), found->first, index);
}

engine::EngineError Arguments::error(std::string_view key, const std::string& message) const {
  return engine::EngineError{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + message};
}

engine::Result<Arguments::Member> Arguments::find_member(std::string_view key) const {
  // The last of repeated keys counts, as when the object is read into a map.
  auto found = root_ ? last_member(*root_, key) : std::nullopt;
  if (!found) return std::unexpected(error(key, "missing required key `" + std::string(key) + "`"));
  return Member{found->first, found->second};
}

engine::Result<element> Arguments::find(std::string_view key) const {
  auto member = find_member(key);
  if (!member) return std::unexpected(std::move(member.error()));
  return member->value;
}

engine::Result<std::string> Arguments::text(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  if (value.type() != element_type::STRING) {
    return std::unexpected(error(key, "invalid type: " + engine::describe_json_value(value) + ", expected a string"));
  }
  return std::string(value.get_string().value_unsafe());
}

engine::Result<bool> Arguments::flag(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  if (value.type() != element_type::BOOL) {
    return std::unexpected(error(key, "invalid type: " + engine::describe_json_value(value) + ", expected a boolean"));
  }
  return value.get_bool().value_unsafe();
}

engine::Result<engine::JsonArray> Arguments::array(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  if (value.type() != element_type::ARRAY) {
    return std::unexpected(error(key, "invalid type: " + engine::describe_json_value(value) + ", expected a sequence"));
  }
  return engine::JsonArray{doc_, value.get_array().value_unsafe()};
}

engine::Result<engine::JsonRows> Arguments::rows(std::string_view key) const {
  Member member;
  VARNETTA_DECODE(member, find_member(key));
  if (member.value.type() != element_type::ARRAY) {
    return std::unexpected(
        error(key, "invalid type: " + engine::describe_json_value(member.value) + ", expected a sequence"));
  }
  engine::JsonArray rows{doc_, member.value.get_array().value_unsafe()};
  if (auto bad = first_non_array(*doc_, root_index_, member.key_text, rows.value)) {
    return std::unexpected(
        error(key, "invalid type: " + engine::describe_json_value(rows.value.at(*bad).value_unsafe()) +
                       ", expected a sequence (row " + std::to_string(*bad) + ")"));
  }
  return rows;
}

engine::Result<engine::JsonList> Arguments::list(std::string_view key) const { return array(key); }

bool Arguments::missing_or_null(std::string_view key) const {
  auto found = root_ ? last_member(*root_, key) : std::nullopt;
  return !found || found->first.is_null();
}

engine::Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
  if (missing_or_null(key)) return std::nullopt;
  return text(key);
}

engine::Result<std::optional<engine::JsonList>> Arguments::optional_list(std::string_view key) const {
  if (missing_or_null(key)) return std::nullopt;
  return list(key);
}

engine::Result<engine::ClearingBalance> Arguments::clearing(std::string_view key) const {
  element value;
  VARNETTA_DECODE(value, find(key));
  auto decoded = engine::decode_clearing_balance(value);
  if (!decoded) return std::unexpected(error(key, decoded.error().text));
  return decoded;
}

}  // namespace varnetta::commands

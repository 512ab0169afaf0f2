#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <simdjson.h>

#include "engine/json_value.h"

namespace varnetta::harness {
namespace {

// Reads of at most this much, so that what follows a long line, copied when the line's
// buffer is handed over, is never more than one block.
constexpr size_t kBlock = size_t(1) << 20;

commands::ArgumentsText::Buffer allocate(size_t capacity) {
  char* p = static_cast<char*>(std::malloc(capacity + simdjson::SIMDJSON_PADDING));
  if (!p) throw std::bad_alloc();
  return commands::ArgumentsText::Buffer(p);
}

// ---- A skim over JSON text: finds where values end without building anything.

const char* skip_space(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  return p;
}

// `p` at the opening quote; the position after the closing one, or null.
const char* skip_string(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') ++p;
    else if (*p == '"') return p + 1;
  }
  return nullptr;
}

// The end of the value at `p`, or null when the text ends first. Brackets are only
// counted: whether the value is well formed is for the parser to say.
const char* skip_value(const char* p, const char* end) {
  if (p >= end) return nullptr;
  if (*p == '"') return skip_string(p, end);
  if (*p == '{' || *p == '[') {
    size_t depth = 0;
    for (; p < end; ++p) {
      const char c = *p;
      if (c == '"') {
        p = skip_string(p, end);
        if (!p) return nullptr;
        --p;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p + 1;
      }
    }
    return nullptr;
  }
  const char* q = p;
  while (q < end && !std::strchr(",}] \t\r\n", *q)) ++q;
  return q == p ? nullptr : q;
}

// Whether `text` alone is one JSON value, so it can be echoed into an answer line.
std::optional<simdjson::dom::element> parse_alone(simdjson::dom::parser& parser, std::string_view text) {
  simdjson::padded_string padded(text);
  simdjson::dom::element value;
  if (parser.parse(padded).get(value)) return std::nullopt;
  return value;
}

// The value of the first `"id": value` anywhere in the line that is JSON on its own.
std::optional<std::string> find_id_anywhere(std::string_view line, simdjson::dom::parser& parser) {
  const char* end = line.data() + line.size();
  for (size_t at = line.find("\"id\""); at != std::string_view::npos; at = line.find("\"id\"", at + 1)) {
    const char* p = skip_space(line.data() + at + 4, end);
    if (p == end || *p != ':') continue;
    p = skip_space(p + 1, end);
    const char* value_end = skip_value(p, end);
    if (!value_end) continue;
    std::string_view raw(p, size_t(value_end - p));
    if (parse_alone(parser, raw)) return std::string(raw);
  }
  return std::nullopt;
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) { reset_buffer(kBlock); }

void LineReader::reset_buffer(size_t capacity) {
  buffer_ = allocate(capacity);
  capacity_ = capacity;
  begin_ = end_ = scanned_ = 0;
}

bool LineReader::fill() {
  if (end_ == capacity_) {
    if (begin_ > 0) {
      // Whatever was read ahead moves to the front; a block at most while the buffer is small.
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_) {
      // A long line: the buffer doubles in place where the system can move its pages.
      const size_t grown = capacity_ * 2;
      char* p = static_cast<char*>(std::realloc(buffer_.get(), grown + simdjson::SIMDJSON_PADDING));
      if (!p) throw std::bad_alloc();
      (void)buffer_.release();
      buffer_.reset(p);
      capacity_ = grown;
    }
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get() + end_, std::min(kBlock, capacity_ - end_));
    if (n > 0) {
      end_ += size_t(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

std::optional<std::string_view> LineReader::next() {
  // A buffer that grew for a long line is let go once that line has been answered.
  if (capacity_ > 4 * kBlock && end_ - begin_ <= kBlock) {
    auto small = allocate(kBlock);
    std::memcpy(small.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ = begin_ = 0;
    buffer_ = std::move(small);
    capacity_ = kBlock;
  }
  for (;;) {
    const char* base = buffer_.get();
    if (const void* nl = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
      const size_t at = size_t(static_cast<const char*>(nl) - base);
      std::string_view line(base + begin_, at - begin_);
      begin_ = scanned_ = at + 1;
      return line;
    }
    scanned_ = end_;
    if (eof_ || !fill()) {
      if (begin_ == end_) return std::nullopt;
      std::string_view line(buffer_.get() + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      return line;
    }
  }
}

commands::ArgumentsText::Buffer LineReader::take(std::string_view line, size_t& offset) {
  offset = size_t(line.data() - buffer_.get());
  commands::ArgumentsText::Buffer taken = std::move(buffer_);
  const size_t rest = end_ - begin_;
  const char* rest_at = taken.get() + begin_;
  buffer_ = allocate(std::max(kBlock, rest));
  std::memcpy(buffer_.get(), rest_at, rest);
  capacity_ = std::max(kBlock, rest);
  begin_ = scanned_ = 0;
  end_ = rest;
  return taken;
}

Request read_request(std::string_view line, bool validate) {
  thread_local simdjson::dom::parser parser;
  Request request;
  const char* p = line.data();
  const char* const end = p + line.size();
  std::optional<std::string_view> id, cmd;

  auto skim = [&]() -> std::string {
    p = skip_space(p, end);
    if (p == end || *p != '{') return "input line is not a JSON object";
    p = skip_space(p + 1, end);
    if (p < end && *p == '}') return {};
    for (;;) {
      if (p == end || *p != '"') return "input line is not JSON";
      const char* key_end = skip_string(p, end);
      if (!key_end) return "input line is not JSON";
      const std::string_view key(p + 1, size_t(key_end - p - 2));
      p = skip_space(key_end, end);
      if (p == end || *p != ':') return "input line is not JSON";
      p = skip_space(p + 1, end);
      // The arguments are the command's to parse: once the id and the command are known
      // they need not even be skimmed.
      if (key == "args" && id && cmd) return {};
      const char* value_end = skip_value(p, end);
      if (!value_end) return "input line is not JSON";
      if (key == "id" && !id) id = std::string_view(p, size_t(value_end - p));
      if (key == "cmd" && !cmd) cmd = std::string_view(p, size_t(value_end - p));
      p = skip_space(value_end, end);
      if (p < end && *p == ',') {
        p = skip_space(p + 1, end);
        continue;
      }
      if (p < end && *p == '}') return {};
      return "input line is not JSON";
    }
  };
  std::string problem = skim();

  if (validate) {
    // A line short enough is checked whole, so a broken one is refused here whatever its
    // command reads of it.
    simdjson::padded_string padded(line);
    simdjson::dom::document document;
    simdjson::dom::element root;
    if (auto err = engine::parse_json_document(parser, document, padded, root); err) {
      problem = std::string("input line is not JSON: ") + simdjson::error_message(err);
    } else if (!root.is_object()) {
      problem = "input line is not a JSON object";
    } else {
      problem.clear();
    }
  }

  if (id && parse_alone(parser, *id)) request.id = std::string(*id);
  else if (auto found = find_id_anywhere(line, parser)) request.id = std::move(*found);

  if (problem.empty()) {
    std::string_view name;
    auto value = cmd ? parse_alone(parser, *cmd) : std::nullopt;
    if (!value || value->get_string().get(name)) problem = "input line has no text \"cmd\"";
    else request.cmd = std::string(name);
  }
  request.problem = std::move(problem);
  return request;
}

}  // namespace varnetta::harness

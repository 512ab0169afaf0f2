#pragma once
// The harness's input: lines read from a file descriptor in large blocks, and what of a
// request line the harness itself needs (its id, its command, where its arguments lie),
// found without parsing the arguments, which the command parses itself.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/host.h"

namespace varnetta::harness {

class LineReader {
 public:
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its end; none at the end of input. The view stays valid until
  // the next call of next() or take().
  std::optional<std::string_view> next();

  // Hands over the buffer that holds `line` (the last line next() gave) with the line in
  // it, padded as the JSON parser needs; the reader goes on in a fresh small buffer.
  commands::ArgumentsText::Buffer take(std::string_view line, size_t& offset);

 private:
  bool fill();
  void reset_buffer(size_t capacity);

  int fd_;
  commands::ArgumentsText::Buffer buffer_;
  size_t capacity_ = 0;         // usable bytes; the padding lies beyond
  size_t begin_ = 0, end_ = 0;  // unread bytes
  size_t scanned_ = 0;          // no line end before this
  bool eof_ = false;
};

// What the harness reads of a request line itself.
struct Request {
  std::string id = "null";  // the id's JSON text, as it stands in the line
  std::string cmd;
  std::string problem;  // empty: the line can be dispatched
};

// Reads the id and the command of a request line. The line is checked as a whole JSON
// document only when `validate` is set; otherwise the command's own parse of the line
// finds what is wrong with it. An id is answered whenever one stands in the line, even
// when the line is not JSON.
Request read_request(std::string_view line, bool validate);

}  // namespace varnetta::harness

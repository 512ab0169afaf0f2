#pragma once
// The seam between the command layer and whatever hosts it: the window
// program (src/app) or the command harness (tools/harness).
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <simdjson.h>

#include "engine/event_sink.h"

namespace varnetta::commands {

// A window that pages live in. emit() queues the event for the window's page and
// returns at once, from any thread.
class Window : public engine::EventSink {
 public:
  virtual std::string label() const { return "main"; }
};

using WindowHandle = std::shared_ptr<Window>;

// How an invocation is answered: ok=true carries one JSON value as text,
// ok=false carries the rejection's text.
using Responder = std::function<void(bool ok, std::string payload)>;

// The JSON text that an invocation's arguments come in, followed by the padding that the
// parser reads past its end. The arguments are the whole text, or the member `member` of
// the object the text holds: that way the harness hands on a whole input line as it read
// it, and the arguments are parsed once, by the command, and never copied.
class ArgumentsText {
 public:
  struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<char, FreeBuffer>;

  ArgumentsText(simdjson::padded_string text, std::string member = {})
      : owned_(std::move(text)), member_(std::move(member)) {}
  // `buffer` (from malloc) holds the text at [offset, offset + size), followed by at least
  // SIMDJSON_PADDING bytes that belong to the buffer.
  ArgumentsText(Buffer buffer, size_t offset, size_t size, std::string member)
      : buffer_(std::move(buffer)), offset_(offset), size_(size), member_(std::move(member)) {}

  simdjson::padded_string_view text() const {
    if (buffer_)
      return simdjson::padded_string_view(buffer_.get() + offset_, size_, size_ + simdjson::SIMDJSON_PADDING);
    return owned_;
  }
  // Empty: the whole text.
  const std::string& member() const { return member_; }

 private:
  simdjson::padded_string owned_;
  Buffer buffer_;
  size_t offset_ = 0, size_ = 0;
  std::string member_;
};

// One page request: a command name, its arguments object as JSON text, the
// invoking window, and the means to answer it exactly once.
class Invocation {
 public:
  Invocation(std::string name, ArgumentsText arguments, WindowHandle window, Responder responder)
      : name_(std::move(name)),
        arguments_(std::move(arguments)),
        window_(std::move(window)),
        responder_(std::move(responder)) {}

  Invocation(Invocation&&) = default;
  Invocation& operator=(Invocation&&) = default;

  const std::string& name() const { return name_; }
  const ArgumentsText& arguments() const { return arguments_; }
  const WindowHandle& window() const { return window_; }

  // Answers with a JSON value given as text ("null", "200", "[200,[],\"\"]").
  void resolve(std::string json_value) { answer(true, std::move(json_value)); }
  // Rejects with an error text.
  void reject(std::string error_text) { answer(false, std::move(error_text)); }

  bool answered() const { return !responder_; }

 private:
  void answer(bool ok, std::string payload) {
    if (!responder_) {
      // A second answer is a bug in the command layer; fail loudly in tests.
      if (on_double_answer) on_double_answer(name_);
      return;
    }
    Responder r = std::move(responder_);
    responder_ = nullptr;
    r(ok, std::move(payload));
  }

  std::string name_;
  ArgumentsText arguments_;
  WindowHandle window_;
  Responder responder_;

 public:
  // Hook for tests and the harness: called when an invocation is answered twice.
  static inline std::function<void(const std::string&)> on_double_answer;
};

}  // namespace varnetta::commands

#pragma once
// Where the engine reports progress and outcomes: a named event with a JSON payload.
#include <string>
#include <string_view>

namespace varnetta::engine {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is one complete JSON value as text. Implementations are
  // thread-safe and never block the caller on the receiver.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace varnetta::engine

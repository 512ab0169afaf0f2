#pragma once
// The one failure type of the engine: a display text that reaches the user unchanged.
#include <expected>
#include <string>
#include <utility>

namespace varnetta::engine {

struct EngineError {
  std::string text;
};

template <class T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(std::string text) {
  return std::unexpected<EngineError>(EngineError{std::move(text)});
}

}  // namespace varnetta::engine

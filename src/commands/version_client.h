#pragma once
// One plain-HTTP GET with a deadline on the answer's head and another on its body,
// run on a task executor with asio timers, so a wait occupies no thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commands/runtime.h"
#include "engine/error.h"

namespace varnetta::commands {

struct HttpEndpoint {
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // "80" when the address names none
  std::string target;  // path and query, "/" when the address has none
};

// Splits "http://host[:port][/path]". Other schemes (https among them) are refused:
// the client speaks plain HTTP only.
engine::Result<HttpEndpoint> parse_http_url(std::string_view url);

struct HttpFetchLimits {
  std::chrono::milliseconds head;  // connecting, sending and the status line with headers
  std::chrono::milliseconds body;  // the whole body, counted from the head's arrival
};

struct HttpFetchResult {
  enum class Outcome {
    request_failed,  // no head in time, or the request could not be made
    body_failed,     // a head came, but the body broke off or did not arrive in time
    received,
  };
  Outcome outcome = Outcome::request_failed;
  // Set only when received: the Content-Type header (empty without one) and the body's
  // raw bytes, transfer coding removed.
  std::string content_type;
  std::string body;
};

// Starts the GET and returns at once; `done` runs exactly once, on a thread of
// `executor`, when the answer is complete or a deadline has passed. Operations still
// pending then are cancelled; nothing of them reaches `done`.
void http_fetch(TaskExecutor executor, const std::string& url, HttpFetchLimits limits,
                std::function<void(HttpFetchResult)> done);

}  // namespace varnetta::commands

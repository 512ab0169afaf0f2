/*
 * Runs one plain-HTTP GET for a caller. parse_http_url splits the address into host, port and
 * target. http_fetch either posts a failed result at once or hands the parts to a Fetch object,
 * which goes through resolve, connect, write, head read and body read. One steady timer serves
 * both limits and is rearmed when the head arrives. Whichever of the timer or the I/O reaches
 * finish first decides the outcome; later completions find the stage finished and return, and the
 * handlers' captured shared pointers keep the object alive until they have run.
 */
#include "commands/version_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace varnetta::commands {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Everything of one request lives here, and every handler runs on one strand, so the
// deadline and the socket's completions never race. The object outlives `done` until
// the cancelled operations have come back.
class Fetch : public std::enable_shared_from_this<Fetch> {
 public:
  Fetch(TaskExecutor executor, HttpEndpoint endpoint, HttpFetchLimits limits, std::function<void(HttpFetchResult)> done)
      : strand_(asio::make_strand(executor)),
        resolver_(strand_),
        socket_(strand_),
        deadline_(strand_),
        endpoint_(std::move(endpoint)),
        limits_(limits),
        done_(std::move(done)) {}

  // Uses shared_from_this, so it works only once a shared_ptr owns the object, as in http_fetch;
  // dispatch moves begin onto the strand, so it runs serialized with every handler.
  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  using Outcome = HttpFetchResult::Outcome;
  // Which wait the deadline belongs to; a deadline that fires for an earlier stage (its
  // handler was already queued when the stage ended) is ignored.
  enum class Stage { head, body, finished };

  void begin() {
    // Armed first, so the head limit covers name resolution, connecting and writing as well as
    // reading the head.
    arm(limits_.head, Stage::head);
    request_.method(http::verb::get);
    request_.target(endpoint_.target);
    request_.version(11);
    // The port is left out of Host only when it is "80"; parse_http_url rewrites the port with
    // std::to_string, so "0080" also arrives here as "80".
    bool default_port = endpoint_.port == "80";
    // parse_http_url strips the brackets of an IPv6 literal, so a colon in the host marks one; for
    // host ::1 and port 8080 the Host header becomes "[::1]:8080".
    bool v6 = endpoint_.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + endpoint_.host + "]" : endpoint_.host;
    request_.set(http::field::host, default_port ? host : host + ":" + endpoint_.port);
    request_.set(http::field::accept, "*/*");
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                              self->on_resolved(ec, std::move(results));
                            });
  }

  void arm(std::chrono::milliseconds limit, Stage stage) {
    stage_ = stage;
    deadline_.expires_after(limit);
    // expires_after cancels a wait that is still pending, and its handler sees an error; a handler
    // already queued without an error is caught by the stage comparison instead.
    deadline_.async_wait([self = shared_from_this(), stage](error_code ec) {
      if (ec || self->stage_ != stage) return;
      self->finish(stage == Stage::head ? Outcome::request_failed : Outcome::body_failed);
    });
  }

  void on_resolved(error_code ec, tcp::resolver::results_type results) {
    // Every I/O handler checks the stage first; once finish has set it to finished, late
    // completions, such as those aborted by finish's cancel and close, do nothing, so finish runs
    // at most once.
    if (stage_ != Stage::head) return;
    if (ec) return finish(Outcome::request_failed);
    asio::async_connect(socket_, results,
                        [self = shared_from_this()](error_code ec, const tcp::endpoint&) { self->on_connected(ec); });
  }

  void on_connected(error_code ec) {
    if (stage_ != Stage::head) return;
    if (ec) return finish(Outcome::request_failed);
    http::async_write(socket_, request_,
                      [self = shared_from_this()](error_code ec, std::size_t) { self->on_sent(ec); });
  }

  void on_sent(error_code ec) {
    if (stage_ != Stage::head) return;
    if (ec) return finish(Outcome::request_failed);
    read_head();
  }

  void read_head() {
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (stage_ != Stage::head) return;
    if (ec) return finish(Outcome::request_failed);
    // An interim answer such as "100 Continue" only announces the real one, which follows
    // on the same connection and within the same limit. (101 changes the protocol: what
    // follows is no HTTP answer, so it stands as the answer.)
    if (unsigned status = parser_->get().result_int(); status / 100 == 1 && status != 101) {
      // A fresh parser reads the next head; buffer_ is kept because it may already hold bytes of
      // that head.
      parser_.emplace();
      return read_head();
    }
    // The body limit counts from the head's arrival, and the new stage makes any head-deadline
    // handler still queued do nothing.
    arm(limits_.body, Stage::body);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (stage_ != Stage::body) return;
    finish(ec ? Outcome::body_failed : Outcome::received);
  }

  void finish(Outcome outcome) {
    // Set before the cancellations, so the handlers they complete find the stage finished.
    stage_ = Stage::finished;
    error_code ignored;
    deadline_.cancel();
    resolver_.cancel();
    socket_.close(ignored);
    HttpFetchResult result;
    result.outcome = outcome;
    if (outcome == Outcome::received) {
      // Reached only after on_body succeeded, so the parser holds a complete message.
      auto& message = parser_->get();
      if (auto it = message.find(http::field::content_type); it != message.end()) {
        result.content_type = std::string(it->value());
      }
      result.body = std::move(message.body());
    }
    // The callback is moved out of the member before it runs, so done_ holds nothing while the
    // object waits for its cancelled handlers to come back.
    auto done = std::move(done_);
    done(std::move(result));
  }

  // Declared before the resolver, socket and timer that the constructor builds on it, since
  // members are initialized in declaration order.
  asio::strand<TaskExecutor> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  HttpEndpoint endpoint_;
  HttpFetchLimits limits_;
  std::function<void(HttpFetchResult)> done_;
  Stage stage_ = Stage::head;
  http::request<http::empty_body> request_;
  boost::beast::flat_buffer buffer_;
  // Engaged from the start so that read_head can dereference it for the first head.
  std::optional<http::response_parser<http::string_body>> parser_{std::in_place};
};

}  // namespace

engine::Result<HttpEndpoint> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!starts_with_nocase(url, scheme)) return engine::fail("not a plain-HTTP address: " + std::string(url));
  std::string_view rest = url.substr(scheme.size());
  // Spaces and control characters would end up in the request line.
  if (std::any_of(rest.begin(), rest.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      })) {
    return engine::fail("address holds a space or a control character");
  }
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (authority.find('@') != std::string_view::npos) return engine::fail("address carries user information");

  HttpEndpoint endpoint;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return engine::fail("unclosed IPv6 literal");
    endpoint.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return engine::fail("text after an IPv6 literal");
    if (!after.empty()) port = after.substr(1);
  } else {
    size_t colon = authority.find(':');
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (endpoint.host.empty()) return engine::fail("address names no host");
  if (port.empty()) {
    endpoint.port = "80";
  } else {
    unsigned long value = 0;
    for (char c : port) {
      // The value is tested after every digit, so "70000" fails at its fifth digit before it can
      // grow further; leading zeros pass, and "0080" becomes "80".
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned long>(c - '0')) > 65535) {
        return engine::fail("bad port: " + std::string(port));
      }
    }
    // Zero is refused, whether written as "0" or "000".
    if (value == 0) return engine::fail("bad port: " + std::string(port));
    endpoint.port = std::to_string(value);
  }
  if (target.empty()) endpoint.target = "/";
  else if (target.starts_with('?')) endpoint.target = "/" + std::string(target);
  else endpoint.target = std::string(target);
  return endpoint;
}

void http_fetch(TaskExecutor executor, const std::string& url, HttpFetchLimits limits,
                std::function<void(HttpFetchResult)> done) {
  auto endpoint = parse_http_url(url);
  if (!endpoint) {
    // Posted rather than called, so done never runs inside http_fetch's caller; the default result
    // is request_failed with no body.
    asio::post(executor, [done = std::move(done)] { done(HttpFetchResult{}); });
    return;
  }
  std::make_shared<Fetch>(executor, std::move(*endpoint), limits, std::move(done))->start();
}

}  // namespace varnetta::commands

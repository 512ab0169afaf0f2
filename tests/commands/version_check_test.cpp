// The version check against scripted servers on loopback ports, and its decoding
// pieces on their own.
#include "commands/version_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "commands/version_client.h"

namespace varnetta::commands {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a scripted server does on each connection: reads the request head, sends `reply`
// (which may be anything, a partial head included), then closes, or with `stall` keeps
// the connection open and silent until the server ends.
struct Script {
  // The raw bytes sent back after the request head. They are not checked, so they can be a partial
  // head, plain text or nothing at all.
  std::string reply;
  // Keeps the socket open and silent after `reply`, so the client waits until one of its own
  // limits runs out.
  bool stall = false;
};

// Loopback servers on ephemeral ports, all served by one thread.
class ScriptedServers {
 public:
  // The work guard stops io_.run() from returning while no accept is pending. thread_ is declared
  // last, so it starts only after every other member exists.
  ScriptedServers() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // io_.stop() cancels everything still pending, stalled connections included. The join must
  // finish before the members are destroyed.
  ~ScriptedServers() {
    io_.stop();
    thread_.join();
  }

  // Starts a server that follows `script` on every connection; returns its port.
  unsigned short add(Script script) {
    // add blocks on this future until the posted handler has run, so the [&] capture of `script`
    // and `port` stays valid. It also means servers_ is only changed on the server thread.
    std::promise<unsigned short> port;
    asio::post(io_, [&] {
      // A std::list keeps each Server at a fixed address. accept() captures &server, so a vector
      // that reallocated would leave those references dangling.
      auto& server = servers_.emplace_back(io_, std::move(script));
      accept(server);
      port.set_value(server.acceptor.local_endpoint().port());
    });
    return port.get_future().get();
  }

  // The request heads received so far.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Server {
    Server(asio::io_context& io, Script s)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script(std::move(s)) {}
    tcp::acceptor acceptor;
    Script script;
  };
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf request;
  };

  void accept(Server& server) {
    // On any accept error, such as cancellation by io_.stop(), this stops listening. Otherwise it
    // serves the socket and re-arms the accept for the next connection.
    server.acceptor.async_accept([this, &server](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(server.script, std::make_shared<Connection>(std::move(socket)));
      accept(server);
    });
  }

  void serve(const Script& script, std::shared_ptr<Connection> c) {
    // Reading up to the blank line reads only the request head. n counts the delimiter, and the
    // streambuf may hold more bytes after it that are not recorded.
    asio::async_read_until(
        c->socket, c->request, "\r\n\r\n", [this, &script, c](boost::system::error_code ec, size_t n) {
          if (ec) return;
          {
            // requests() is read from the test thread while this handler runs on the server
            // thread, so both sides take the mutex.
            std::lock_guard lock(mutex_);
            requests_.emplace_back(asio::buffers_begin(c->request.data()), asio::buffers_begin(c->request.data()) + n);
          }
          // `script` lives in its Server inside servers_, so the reference outlives the write.
          // Write errors are ignored because the client may already have given up.
          asio::async_write(c->socket, asio::buffer(script.reply),
                            [this, &script, c](boost::system::error_code, size_t) {
                              if (script.stall) {
                                // Holding the shared_ptr keeps the socket open without reading
                                // from it. Nothing releases it before the destructor.
                                stalled_.push_back(c);
                                return;
                              }
                              boost::system::error_code ignored;
                              c->socket.shutdown(tcp::socket::shutdown_both, ignored);
                              c->socket.close(ignored);
                            });
        });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::list<Server> servers_;  // only touched on the server thread
  std::vector<std::shared_ptr<Connection>> stalled_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on which nothing listens: bound once, then released.
unsigned short closed_port() {
  // The acceptor is destroyed on return, which frees the port. A connect to it is then expected to
  // be refused.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string url_for(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/version/update/latest";
}

// Builds a complete response with a matching Content-Length. For example, reply("ab") gives
// "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\nab". An empty
// content_type leaves the header out.
std::string reply(std::string_view body, std::string_view content_type = "application/json",
                  std::string_view status = "200 OK") {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + std::string(body);
}

// Works only for ASCII input: each byte is paired with a zero byte. "ab" becomes a,0,b,0 for
// little endian and 0,a,0,b for big endian.
std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// Chunk sizes in lowercase hexadecimal with no prefix, e.g. 255 gives "ff".
std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

const std::string kSame = R"({"code":200,"data":"0.1.9","message":"最新"})";
const std::string kNewer = R"({"code":200,"data":"0.2.0","message":""})";

struct Timing {
  std::chrono::milliseconds head = 2000ms;
  std::chrono::milliseconds body = 2000ms;
};

// One check, started now; `paused` says whether the answer should wait for the pause.
struct PendingCheck {
  std::string name;
  int status;
  bool paused;
  std::chrono::milliseconds pause;
  Clock::time_point start;
  std::future<std::string> answer;
};

// Paused answers get a short pause that the elapsed time must cover; immediate answers
// get one so long that waiting for it would run into the test's own time limit.
constexpr auto kShortPause = 250ms;
// An answer that is not meant to wait gets an hour-long pause. If it arrives within the 30 s wait
// below, it cannot have waited for the pause.
constexpr auto kEndlessPause = std::chrono::milliseconds(std::chrono::hours(1));

PendingCheck start_check(TaskExecutor executor, std::string name, std::string url, int status, bool paused,
                         Timing timing = {}) {
  CommandEnv env;
  env.version_url = std::move(url);
  env.version_head_limit = timing.head;
  env.version_body_limit = timing.body;
  env.version_pause = paused ? std::chrono::milliseconds(kShortPause) : kEndlessPause;
  auto promise = std::make_shared<std::promise<std::string>>();
  // start is taken before check_version runs, so the elapsed time covers the whole check.
  PendingCheck run{std::move(name), status, paused, env.version_pause, Clock::now(), promise->get_future()};
  // The callback may run on a pool thread after this function returns, so the promise is shared. A
  // rejection becomes "rejected: …" text, which can never equal a status number, so the failing
  // comparison shows its reason.
  check_version(executor, env, [promise](JsonAnswer answer) {
    promise->set_value(answer ? *answer : "rejected: " + answer.error().text);
  });
  return run;
}

void expect_answer(PendingCheck& run, std::chrono::milliseconds at_least = 0ms) {
  SCOPED_TRACE(run.name);
  // The 30 s bound turns a check that hangs into a test failure instead of a blocked test.
  ASSERT_EQ(run.answer.wait_for(30s), std::future_status::ready) << "no answer";
  auto elapsed = Clock::now() - run.start;
  EXPECT_EQ(run.answer.get(), std::to_string(run.status));
  if (run.paused) {
    // For a paused answer, elapsed must cover the pause plus any limit that had to run out first.
    // With a 400 ms head limit, that is at least 650 ms.
    EXPECT_GE(elapsed, run.pause + at_least) << "answered before the pause ended";
  }
}

struct ServedCase {
  std::string name;
  Script script;
  int status;
  bool paused;
};

TEST(VersionCheck, AnswersEachKindOfServerAnswer) {
  // The head promises 200 body bytes but fewer are sent before the close, so the body is
  // incomplete and the answer is 500.
  const std::string cut_off_body = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + kSame;
  // The paused flag follows the outcome. An answer read from a complete body comes back at once. A
  // 500, and a 201 with nothing usable received, wait for the pause. The HTTP status line is
  // ignored, and invalid bytes matter only inside data, where the replaced text no longer equals
  // the version.
  const std::vector<ServedCase> cases = {
      {"same version", {reply(kSame)}, 201, false},
      {"newer version", {reply(kNewer)}, 200, false},
      {"older version", {reply(R"({"code":200,"data":"0.1.8","message":""})")}, 200, false},
      {"leading blank", {reply(R"({"code":200,"data":" 0.1.9","message":""})")}, 200, false},
      {"longer version", {reply(R"({"code":200,"data":"0.1.9.0","message":""})")}, 200, false},
      {"message null", {reply(R"({"message":null,"data":"0.1.9","code":0})")}, 500, true},
      {"extras ignored", {reply(R"({"message":"m","extra":[1,{}],"data":"0.1.9","code":255})")}, 201, false},
      {"array form", {reply(R"([7,"0.1.9","m"])")}, 201, false},
      {"array form, newer", {reply(R"([7,"1.0.0","m"])")}, 200, false},
      {"array of four", {reply(R"([7,"0.1.9","m",1])")}, 500, true},
      {"code 404", {reply(R"({"code":404,"data":"0.1.9","message":"gone"})")}, 500, true},
      {"code as text", {reply(R"({"code":"200","data":"0.1.9","message":""})")}, 500, true},
      {"code with a fraction", {reply(R"({"code":200.0,"data":"0.1.9","message":""})")}, 500, true},
      {"message missing", {reply(R"({"code":200,"data":"0.1.9"})")}, 500, true},
      {"data not a text", {reply(R"({"code":200,"data":19,"message":""})")}, 500, true},
      {"HTML error page", {reply("<html><body>Not Found</body></html>", "text/html", "404 Not Found")}, 500, true},
      {"status 404 is not looked at", {reply(kSame, "application/json", "404 Not Found")}, 201, false},
      {"empty body", {reply("")}, 500, true},
      {"trailing text", {reply(kSame + " x")}, 500, true},
      {"surrounding white space", {reply(" \r\n\t" + kSame + "\n ")}, 201, false},
      {"UTF-8 byte-order mark", {reply("\xEF\xBB\xBF" + kSame)}, 201, false},
      {"UTF-16LE byte-order mark over a UTF-8 header",
       {reply("\xFF\xFE" + utf16(kSame, false), "application/json; charset=utf-8")},
       201,
       false},
      {"UTF-16BE byte-order mark", {reply("\xFE\xFF" + utf16(kSame, true))}, 201, false},
      {"UTF-16LE named by the header",
       {reply(utf16(kSame, false), "application/json; charset=\"UTF-16LE\"")},
       201,
       false},
      {"unknown charset falls back to UTF-8", {reply(kSame, "application/json; charset=x-no-such-set")}, 201, false},
      {"invalid bytes in message", {reply("{\"code\":1,\"data\":\"0.1.9\",\"message\":\"\xFF\xFE\"}")}, 201, false},
      {"invalid byte in data", {reply("{\"code\":1,\"data\":\"0.1.9\xFF\",\"message\":\"\"}")}, 200, false},
      {"chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"cod\r\n" + hex(kSame.size() - 5) + "\r\n" +
        kSame.substr(5) + "\r\n0\r\n\r\n"},
       201,
       false},
      {"interim answers before the answer",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + reply(kNewer)},
       200,
       false},
      {"body until the connection closes", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kSame}, 201, false},
      {"body cut off by a close", {cut_off_body}, 500, true},
      {"closed without an answer", {""}, 201, true},
      {"not HTTP", {"hello there\r\n\r\n"}, 201, true},
  };
  // All checks are started before any is awaited, so they run side by side on two threads.
  asio::thread_pool pool(2);
  ScriptedServers servers;
  std::vector<PendingCheck> runs;
  for (const auto& c : cases) {
    // Each case gets its own server and port, so each script is served to exactly one check.
    runs.push_back(start_check(pool.get_executor(), c.name, url_for(servers.add(c.script)), c.status, c.paused));
  }
  for (auto& run : runs) expect_answer(run);

  // Each check sent one plain GET of the endpoint's path.
  auto requests = servers.requests();
  // There is one request per case, including the cases that never answer, because the server
  // records the head before it replies.
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& request : requests) {
    EXPECT_TRUE(request.starts_with("GET /version/update/latest HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), std::string::npos) << request;
  }
}

// A server that never answers, or stops half-way, must not hold the answer past its
// limits: a missing head counts as no answer (201), a missing body as unreadable (500).
TEST(VersionCheck, StalledAndUnreachableServersAnswerWithinTheLimits) {
  Timing timing{400ms, 400ms};
  asio::thread_pool pool(2);
  ScriptedServers servers;
  auto executor = pool.get_executor();
  // With no head ever arriving, the head limit must run out, and the answer is 201 after limit
  // plus pause.
  PendingCheck silent = start_check(executor, "no head", url_for(servers.add({"", true})), 201, true, timing);
  PendingCheck half_head = start_check(executor, "half a head",
                                       url_for(servers.add({"HTTP/1.1 200 OK\r\nContent-", true})), 201, true, timing);
  // The head completes but only part of the 80 promised body bytes arrive. The body limit ends the
  // wait, and the unreadable answer is 500.
  PendingCheck stalled_body = start_check(
      executor, "stalled body", url_for(servers.add({"HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"code\"", true})),
      500, true, timing);
  // A refused connection and an https address both end without any limit running out, so only the
  // pause is required of them below.
  PendingCheck refused = start_check(executor, "refused", url_for(closed_port()), 201, true, timing);
  PendingCheck not_plain_http =
      start_check(executor, "https address", "https://127.0.0.1:1/version/update/latest", 201, true, timing);
  expect_answer(silent, timing.head);
  expect_answer(half_head, timing.head);
  expect_answer(stalled_body, timing.body);
  expect_answer(refused);
  expect_answer(not_plain_http);
}

// The limits and pauses are timers: many checks waiting at once on a single thread
// all end after about one wait, not one wait each.
TEST(VersionCheck, WaitsHoldNoThread) {
  // Eight checks wait on a silent server with one pool thread. If each wait held the thread, the
  // total would be 8 × (300 + 250) = 4400 ms, while the bound below is 550 × 8 / 2 = 2200 ms.
  constexpr int kChecks = 8;
  Timing timing{300ms, 300ms};
  asio::thread_pool pool(1);
  ScriptedServers servers;
  std::string silent = url_for(servers.add({"", true}));
  auto start = Clock::now();
  std::vector<PendingCheck> runs;
  for (int i = 0; i < kChecks; ++i) {
    runs.push_back(start_check(pool.get_executor(), "check " + std::to_string(i), silent, 201, true, timing));
  }
  // Each check must still last at least its own head limit plus the pause.
  for (auto& run : runs) expect_answer(run, timing.head);
  auto one_wait = timing.head + kShortPause;
  EXPECT_LT(Clock::now() - start, one_wait * kChecks / 2);
}

struct TextCase {
  std::string content_type;
  std::string body;
  std::string text;
};

TEST(VersionCheck, DecodesTheBodyByBomThenCharset) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // A byte-order mark is checked first and removed. Next comes the charset parameter, matched
  // regardless of case, spaces and quotes. Anything else is read as UTF-8. Each broken piece
  // becomes one U+FFFD: a truncated sequence such as "\xE4\xB8" gives one, while an overlong form,
  // a surrogate or a code point past the top of Unicode gives one per byte.
  const std::vector<TextCase> cases = {
      {"", "plain", "plain"},
      {"application/json", "版本", "版本"},
      {"text/plain; charset=gbk", "\xB0\xE6\xB1\xBE", "版本"},
      {"text/plain;charset=\"ISO-8859-1\"", "caf\xE9", "café"},
      {"text/plain; format=x; Charset = latin1 ", "\xE9", "é"},
      {"text/plain; charset=utf-16le", utf16("ab", false), "ab"},
      {"text/plain; charset=UTF-16BE", utf16("ab", true), "ab"},
      // A byte-order mark outranks the header and is dropped.
      {"text/plain; charset=latin1",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "café"},
      {"text/plain; charset=gbk", "\xFF\xFE" + utf16("ab", false), "ab"},
      {"", "\xFE\xFF" + utf16("ab", true), "ab"},
      {"", "\xEF\xBB\xBF", ""},
      // Unknown charsets, and labels that carry conversion modes, read as UTF-8.
      {"text/plain; charset=no-such-set", "caf\xC3\xA9", "café"},
      {"text/plain; charset=latin1//TRANSLIT", "caf\xE9", "caf" + fffd},
      {"text/plain; charset=", "a", "a"},
      // Invalid bytes: one replacement per broken piece.
      {"",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"", "\xE4\xB8", fffd},
      {"",
       "\xE4\xB8"
       "a",
       fffd + "a"},
      {"", "\xC0\xAF", fffd + fffd},
      {"", "\xED\xA0\x80", fffd + fffd + fffd},
      {"", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"", "\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + fffd},
      {"text/plain; charset=utf-16le", std::string("\x00\xD8", 2) + utf16("a", false), fffd + "a"},
      {"text/plain; charset=utf-16le", utf16("a", false) + "b", "a" + fffd},
      {"text/plain; charset=gbk",
       "a\xFF"
       "b\xB0",
       "a" + fffd + "b" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " | " + c.body);
    EXPECT_EQ(decode_body_text(c.content_type, c.body), c.text);
  }
}

struct DataCase {
  std::string json;
  // A case that should not decode is compared only on failure, so its code keeps the 0 default.
  std::optional<std::string> data;  // nullopt: undecodable
  int code = 0;
};

TEST(VersionCheck, DecodesResponseDataStrictly) {
  // Accepted input is either an object with integer code 0–255, string data and string message in
  // any order, extra keys allowed, or an array of exactly [integer, string, string]. Rejected
  // input includes out-of-range, fractional, exponent, boolean or null codes, a repeated key, a
  // key differing in case, a second value after the document, and truncated text. The escaped NUL
  // shows that data keeps its full length.
  const std::vector<DataCase> cases = {
      {R"({"code":0,"data":"0.1.9","message":""})", "0.1.9", 0},
      {R"({"code":255,"data":"","message":"m"})", "", 255},
      {R"({"message":"m","data":"x","code":3,"other":null})", "x", 3},
      {R"([200,"0.2.0",""])", "0.2.0", 200},
      {"\n [1,\"a\\u0000b\",\"\"] \t", std::string("a\0b", 3), 1},
      {R"({"code":256,"data":"x","message":""})", std::nullopt},
      {R"({"code":-1,"data":"x","message":""})", std::nullopt},
      {R"({"code":18446744073709551615,"data":"x","message":""})", std::nullopt},
      {R"({"code":1e2,"data":"x","message":""})", std::nullopt},
      {R"({"code":true,"data":"x","message":""})", std::nullopt},
      {R"({"code":null,"data":"x","message":""})", std::nullopt},
      {R"({"code":1,"data":null,"message":""})", std::nullopt},
      {R"({"code":1,"data":"x","message":5})", std::nullopt},
      {R"({"code":1,"data":"x"})", std::nullopt},
      {R"({"code":1,"message":""})", std::nullopt},
      {R"({"code":1,"data":"x","message":"","data":"y"})", std::nullopt},
      {R"({"Code":1,"data":"x","message":""})", std::nullopt},
      {R"([1,"x"])", std::nullopt},
      {R"([1,"x","",""])", std::nullopt},
      {R"(["x",1,""])", std::nullopt},
      {R"("0.1.9")", std::nullopt},
      {"", std::nullopt},
      {R"({"code":1,"data":"x","message":""} {})", std::nullopt},
      {R"({"code":1,"data":"x","message":"")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = decode_response_data(c.json);
    // On a mismatch, the message shows either the decoded data or the decoder's error text.
    ASSERT_EQ(decoded.has_value(), c.data.has_value()) << (decoded ? decoded->data : decoded.error().text);
    if (!decoded) continue;
    EXPECT_EQ(decoded->data, *c.data);
    EXPECT_EQ(decoded->code, c.code);
  }
}

struct UrlCase {
  std::string url;
  std::optional<HttpEndpoint> endpoint;
};

TEST(VersionCheck, SplitsTheServerAddress) {
  // The scheme is matched regardless of case. The port defaults to "80" and the target to "/". A
  // fragment is dropped, a query is kept, and brackets are removed from an IPv6 host. An empty
  // host, a port outside 1–65535 or with non-digits, user info, an unclosed bracket, or a space or
  // CR/LF in the target is refused.
  const std::vector<UrlCase> cases = {
      {"http://127.0.0.1:5001/version/update/latest", HttpEndpoint{"127.0.0.1", "5001", "/version/update/latest"}},
      {"HTTP://example.test", HttpEndpoint{"example.test", "80", "/"}},
      {"http://[::1]:8080/a?b=c#frag", HttpEndpoint{"::1", "8080", "/a?b=c"}},
      {"http://host?q", HttpEndpoint{"host", "80", "/?q"}},
      {"https://host/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://host:0/", std::nullopt},
      {"http://host:65536/", std::nullopt},
      {"http://host:8x/", std::nullopt},
      {"http://user@host/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://host/a b", std::nullopt},
      {"http://host/a\r\nX-Injected: 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_http_url(c.url);
    // ASSERT stops the case before c.endpoint is dereferenced when only one side has a value.
    ASSERT_EQ(parsed.has_value(), c.endpoint.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.endpoint->host);
    EXPECT_EQ(parsed->port, c.endpoint->port);
    EXPECT_EQ(parsed->target, c.endpoint->target);
  }
}

}  // namespace
}  // namespace varnetta::commands

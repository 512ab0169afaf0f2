/*
 * Tests the Bridge between the page and the back end, with a FakeHost that records scripts, dialog
 * requests, opened targets and closing. JSON messages arrive through on_message, or
 * on_message_part for the leading pieces of a long one. Plain commands reach the dispatcher
 * callback with their argument text unchanged, while "host:" commands are answered by the bridge
 * itself using the host. Answers and events wait until drain runs them as scripts on the host, and
 * page_load_started and page_ready mark each page, so an answer for an earlier page is dropped.
 * serve returns built-in files and, once each, event payloads too large to send inline.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge.h"

namespace varnetta::app {
const AssetTable& fixture_assets();
}

namespace {

using namespace varnetta;
using namespace varnetta::app;

// Dialog callbacks are stored instead of called, so a test decides when the user's choice arrives
// and what it is. open_with_default_handler always succeeds, so any refusal a test sees comes from
// the bridge.
class FakeHost : public WebViewHost {
 public:
  std::vector<std::string> scripts;
  std::vector<std::filesystem::path> folder_dialog_starts;
  std::vector<SaveDialogOptions> save_dialogs;
  // Holds only the latest dialog's callback; each new request replaces it.
  std::function<void(FolderChoice)> folder_done;
  std::function<void(PathChoice)> save_done;
  std::vector<std::string> opened;
  bool closed = false;

  void run_script(std::string script) override { scripts.push_back(std::move(script)); }
  void pick_folders(const std::filesystem::path& start, std::function<void(FolderChoice)> done) override {
    folder_dialog_starts.push_back(start);
    folder_done = std::move(done);
  }
  void pick_save_path(const SaveDialogOptions& options, std::function<void(PathChoice)> done) override {
    save_dialogs.push_back(options);
    save_done = std::move(done);
  }
  void close_window() override { closed = true; }
  engine::Result<void> open_with_default_handler(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
};

struct Received {
  std::string name;
  std::string args;
};

// The dispatcher lambda records each invocation's name and argument text and keeps the Invocation
// in held, so a test can resolve or reject it later, even from another thread.
struct BridgeTest : ::testing::Test {
  FakeHost host;
  std::vector<Received> received;
  std::vector<commands::Invocation> held;
  // This folder is where the folder dialog starts, as the folder-dialog test checks.
  Bridge bridge{host, fixture_assets(), "/home/u/.local/share/app",
                [this](commands::Invocation inv) {
                  received.push_back({inv.name(), std::string(inv.arguments().text())});
                  held.push_back(std::move(inv));
                },
                [] {}};

  // Each test begins with a page that is loaded and ready.
  void SetUp() override {
    bridge.page_load_started();
    bridge.page_ready();
  }
  // Earlier scripts are cleared first, so the result holds only what this drain ran.
  std::vector<std::string> drained() {
    host.scripts.clear();
    bridge.drain();
    return host.scripts;
  }
};

TEST_F(BridgeTest, CommandsReachTheDispatcherWithTheirArgumentsUnchanged) {
  // The spacing, key order, non-ASCII text and number spellings such as 1.50 and 2e3 must come
  // through unchanged. The message also puts id before cmd, while the next one puts it after.
  const std::string args =
      R"({ "path" : "/d/账.xlsx", "sheet":"Sheet1",  "sheetType": "科目余额表", "n": [1.50, 2e3] })";
  bridge.on_message(R"({"id":4,"cmd":"read_excel_file","args":)" + args + "}");
  bridge.on_message(R"({"cmd":"clear_data","id":5})");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].name, "read_excel_file");
  EXPECT_EQ(received[0].args, args);
  EXPECT_EQ(received[1].name, "clear_data");
  // A message with no args reaches the dispatcher as "{}".
  EXPECT_EQ(received[1].args, "{}");
}

// A long message comes as leading parts and a last message that completes it.
TEST_F(BridgeTest, LeadingPartsAndTheLastMessageMakeOneInvocation) {
  const std::string args = R"({"data":[["2023-01-01","记",1,"支付货款"],["2023-01-02","记",2,"收到𠀀款"]]})";
  const std::string message = R"({"id":4,"cmd":"cleaning_chronological","args":)" + args + "}";
  // The cuts fall at bytes 10 and 50 whatever characters lie there; nothing is dispatched until
  // the final on_message completes the text.
  bridge.on_message_part(message.substr(0, 10));
  bridge.on_message_part(message.substr(10, 40));
  bridge.on_message(message.substr(50));
  // A second whole message is dispatched on its own, so the joined parts do not prefix it.
  bridge.on_message(R"({"id":5,"cmd":"clear_data"})");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].name, "cleaning_chronological");
  EXPECT_EQ(received[0].args, args);
  EXPECT_EQ(received[1].name, "clear_data");
}

TEST_F(BridgeTest, PartsOfAPageThatLeftDoNotPrefixTheNextPagesMessage) {
  bridge.on_message_part(R"({"id":4,"cmd":"cleaning_chronological","args":{"data":[[)");
  // The reload drops the buffered part. Kept, it would prefix the next message and break it.
  bridge.page_load_started();
  bridge.page_ready();
  bridge.on_message(R"({"id":1,"cmd":"clear_data","args":{}})");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].name, "clear_data");
}

// Answers may come from any thread; they reach the page only through the window
// thread's drain, in the order they were given.
TEST_F(BridgeTest, AnswersFromOtherThreadsArriveThroughTheDrain) {
  bridge.on_message(R"({"id":1,"cmd":"get_file_info","args":{"folderPath":"/x"}})");
  bridge.on_message(R"({"id":2,"cmd":"clear_data","args":{}})");
  ASSERT_EQ(held.size(), 2u);
  // The thread is joined before any check, so every answer and event was given off the test's
  // thread.
  std::thread([&] {
    held[1].resolve("null");
    bridge.window()->emit("balance_data", "[]");
    held[0].reject("folder \"x\" missing");
  }).join();
  // Nothing runs until the window thread drains.
  EXPECT_TRUE(host.scripts.empty());
  // Scripts follow the order the answers and events were given, not the ids. The event is number 1
  // as the page's first, and the quotes in the error text come out escaped.
  EXPECT_EQ(drained(), (std::vector<std::string>{R"(window.__varnetta.answer(2,true,null))",
                                                 R"(window.__varnetta.event("balance_data",1,[]))",
                                                 R"(window.__varnetta.answer(1,false,"folder \"x\" missing"))"}));
}

TEST_F(BridgeTest, BadMessagesAreAnsweredWhenTheyCanBe) {
  struct Case {
    std::string message;
    // Without a numeric id there is nothing to answer to, so the message is dropped silently.
    std::string script;  // "" when nothing can be answered
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"args":{}})", R"(window.__varnetta.answer(3,false,"invalid invocation: message has no text `cmd`"))"},
      {R"({"id":3,"cmd":7})", R"(window.__varnetta.answer(3,false,"invalid invocation: message has no text `cmd`"))"},
      {R"({"id":3,"cmd":"clear_data","args":[1]})",
       R"(window.__varnetta.answer(3,false,"invalid invocation: `args` is not a JSON object"))"},
      {R"({"id":3,"cmd":"host:nope"})", R"(window.__varnetta.answer(3,false,"command `host:nope` not found"))"},
      {R"({"cmd":"clear_data"})", ""},
      {R"({"id":"3","cmd":"clear_data"})", ""},
      {R"([1,2])", ""},
      {"not json", ""},
  };
  // Draining after each message keeps every case's scripts apart from the others.
  for (const Case& c : cases) {
    bridge.on_message(c.message);
    auto scripts = drained();
    if (c.script.empty()) EXPECT_TRUE(scripts.empty()) << c.message;
    else EXPECT_EQ(scripts, std::vector<std::string>{c.script}) << c.message;
  }
  // No bad message reaches the dispatcher, not even clear_data with array args.
  EXPECT_TRUE(received.empty());
}

// Only the https target is handed to the host; the file URL is refused, and wrong or missing
// arguments are rejected before the host is asked.
TEST_F(BridgeTest, ShellOpenHandsOnlyAllowedTargetsToTheSystem) {
  bridge.on_message(R"({"id":1,"cmd":"host:shell_open","args":{"target":"https://example.com/x"}})");
  bridge.on_message(R"({"id":2,"cmd":"host:shell_open","args":{"target":"file:///etc/passwd"}})");
  bridge.on_message(R"({"id":3,"cmd":"host:shell_open","args":{"target":5}})");
  bridge.on_message(R"({"id":4,"cmd":"host:shell_open","args":{}})");
  EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.com/x"});
  auto scripts = drained();
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[0], R"(window.__varnetta.answer(1,true,null))");
  // Only the start of the message is fixed here; its rest is not.
  EXPECT_TRUE(scripts[1].starts_with(R"(window.__varnetta.answer(2,false,"not allowed to open `file:///etc/passwd`)"))
      << scripts[1];
  // Rejected in the words the commands' arguments are rejected in.
  EXPECT_EQ(scripts[2], R"(window.__varnetta.answer(3,false,"invalid args `target` for command `host:shell_open`: )"
                        R"(invalid type: integer `5`, expected a string"))");
  EXPECT_EQ(scripts[3], R"(window.__varnetta.answer(4,false,"invalid args `target` for command `host:shell_open`: )"
                        R"(missing required key `target`"))");
  EXPECT_TRUE(received.empty());  // host functions never reach the dispatcher
}

// A chosen list of paths is answered as a JSON array with quotes escaped, and a cancelled dialog
// answers null, not an error. A message without args opens the dialog just the same.
TEST_F(BridgeTest, FolderDialogStartsInTheDataFolderAndAnswersPathsOrNull) {
  bridge.on_message(R"({"id":1,"cmd":"host:open_folder_dialog","args":{}})");
  ASSERT_EQ(host.folder_dialog_starts, std::vector<std::filesystem::path>{"/home/u/.local/share/app"});
  host.folder_done(std::vector<std::string>{"/data/账簿", "/data/b\"q"});
  EXPECT_EQ(drained(), std::vector<std::string>{R"(window.__varnetta.answer(1,true,["/data/账簿","/data/b\"q"]))"});
  bridge.on_message(R"({"id":2,"cmd":"host:open_folder_dialog"})");
  host.folder_done(std::nullopt);
  EXPECT_EQ(drained(), std::vector<std::string>{R"(window.__varnetta.answer(2,true,null))"});
}

// Filters and defaultPath are copied into SaveDialogOptions, and the chosen path comes back as a
// JSON string.
TEST_F(BridgeTest, SaveDialogTakesFiltersAndDefaultPath) {
  bridge.on_message(
      R"({"id":1,"cmd":"host:save_dialog","args":{"filters":[{"name":"Excel","extensions":["xlsx","xls"]}],"defaultPath":"/out/a.xlsx"}})");
  ASSERT_EQ(host.save_dialogs.size(), 1u);
  const SaveDialogOptions& o = host.save_dialogs[0];
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].name, "Excel");
  EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"xlsx", "xls"}));
  EXPECT_EQ(o.default_path, "/out/a.xlsx");
  host.save_done("/out/结果.xlsx");
  EXPECT_EQ(drained(), std::vector<std::string>{R"(window.__varnetta.answer(1,true,"/out/结果.xlsx"))"});

  // An empty filter list is accepted, and without defaultPath the option stays empty.
  bridge.on_message(R"({"id":2,"cmd":"host:save_dialog","args":{"filters":[]}})");
  EXPECT_FALSE(host.save_dialogs.back().default_path);
  host.save_done(std::nullopt);
  EXPECT_EQ(drained(), std::vector<std::string>{R"(window.__varnetta.answer(2,true,null))"});

  // malformed options are rejected without a dialog
  for (std::string args : {R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
                           R"({"filters":[{"name":"x","extensions":[1]}]})", R"({"defaultPath":3})"}) {
    // The malformed cases are filters as an object, a filter with no extensions, a numeric
    // extension and a numeric defaultPath.
    bridge.on_message(R"({"id":9,"cmd":"host:save_dialog","args":)" + args + "}");
    auto scripts = drained();
    ASSERT_EQ(scripts.size(), 1u) << args;
    EXPECT_TRUE(scripts[0].starts_with(R"(window.__varnetta.answer(9,false,"invalid args)")) << scripts[0];
  }
  // Two dialogs means none of the malformed requests opened one.
  EXPECT_EQ(host.save_dialogs.size(), 2u);
}

// A reloaded page numbers its invocations from 1 again, so both late answers are dropped rather
// than resolving the new page's calls.
TEST_F(BridgeTest, AnswersReachOnlyThePageThatAsked) {
  bridge.on_message(R"({"id":1,"cmd":"get_file_info","args":{}})");
  bridge.on_message(R"({"id":2,"cmd":"host:open_folder_dialog","args":{}})");
  bridge.page_load_started();  // reloaded while both are pending
  bridge.page_ready();
  held[0].resolve("[200,[],\"\"]");
  host.folder_done(std::nullopt);
  EXPECT_TRUE(drained().empty());
}

TEST_F(BridgeTest, CloseWindowAnswersThenCloses) {
  bridge.on_message(R"({"id":1,"cmd":"host:close_window","args":{}})");
  // The window is closed while the message is handled, yet the answer stays queued and the next
  // drain still runs it.
  EXPECT_TRUE(host.closed);
  EXPECT_EQ(drained(), std::vector<std::string>{R"(window.__varnetta.answer(1,true,null))"});
}

TEST_F(BridgeTest, ServesBuiltInFilesAndHeldPayloadsOnce) {
  SchemeResponse index = bridge.serve("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_NE(index.body.find("<title>Varnetta</title>"), std::string::npos);
  SchemeResponse script = bridge.serve("/assets/bridge.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(bridge.serve("/missing.js").status, 404);

  // Brackets around inline_payload_limit digits make a payload two bytes over the limit, so it is
  // held and the event script carries only its number.
  std::string big = "[" + std::string(inline_payload_limit, '1') + "]";
  bridge.window()->emit("balance_data", big);
  EXPECT_EQ(drained(), std::vector<std::string>{R"(window.__varnetta.event("balance_data",1))"});
  // Only the exact decimal number of a held payload is served; 2 was never sent, and an empty,
  // suffixed or negative number also misses.
  for (std::string bad : {"/__event/2", "/__event/", "/__event/1x", "/__event/-1"})
    EXPECT_EQ(bridge.serve(bad).status, 404) << bad;
  SchemeResponse payload = bridge.serve("/__event/1");
  EXPECT_EQ(payload.status, 200);
  EXPECT_EQ(payload.content_type, "application/json");
  EXPECT_EQ(payload.body, big);
  // A held payload is served once, so a second fetch finds nothing.
  EXPECT_EQ(bridge.serve("/__event/1").status, 404);
}

}  // namespace

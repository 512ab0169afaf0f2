#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/outbox.h"

namespace {

using varnetta::app::inline_payload_limit;
using varnetta::app::Outbox;

std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> scripts;
  box.drain([&](std::string s) { scripts.push_back(std::move(s)); });
  return scripts;
}

struct OutboxTest : ::testing::Test {
  std::atomic<int> wakes{0};
  Outbox box{[this] { ++wakes; }};
  void SetUp() override {
    box.page_load_started();
    box.page_ready();
  }
  void answer(std::int64_t id, bool ok, std::string payload) {
    box.push_answer(box.current_page(), id, ok, std::move(payload));
  }
};

TEST_F(OutboxTest, AnswersAndEventsKeepTheirOrderAndEventsAreNumbered) {
  box.push_event("balance_data", "[[1]]");
  answer(7, true, "null");
  box.push_event("cleaned_balance", "\"\"");
  answer(8, false, "bad \"args\"\n");
  answer(9, true, "[200,[],\"\"]");
  EXPECT_EQ(drain(box), (std::vector<std::string>{
                            R"(window.__varnetta.event("balance_data",1,[[1]]))",
                            R"(window.__varnetta.answer(7,true,null))",
                            R"(window.__varnetta.event("cleaned_balance",2,""))",
                            R"(window.__varnetta.answer(8,false,"bad \"args\"\n"))",
                            R"(window.__varnetta.answer(9,true,[200,[],""]))",
                        }));
  box.push_event("write_progress", "\"50%\"");
  EXPECT_EQ(drain(box), std::vector<std::string>{R"(window.__varnetta.event("write_progress",3,"50%"))"});
}

// One wake-up per batch: the host schedules one drain however many items arrive.
TEST_F(OutboxTest, WakesOncePerBatch) {
  box.push_event("a", "1");
  box.push_event("b", "2");
  answer(1, true, "null");
  EXPECT_EQ(wakes, 1);
  drain(box);
  box.push_event("c", "3");
  EXPECT_EQ(wakes, 2);
}

TEST_F(OutboxTest, LargePayloadsAreHeldForOneFetch) {
  const std::string at_limit = "\"" + std::string(inline_payload_limit - 2, 'x') + "\"";
  const std::string over_limit = "\"" + std::string(inline_payload_limit - 1, 'y') + "\"";
  box.push_event("voucher_data", over_limit);
  box.push_event("balance_data", at_limit);
  auto scripts = drain(box);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], R"(window.__varnetta.event("voucher_data",1))");
  EXPECT_EQ(scripts[1], "window.__varnetta.event(\"balance_data\",2," + at_limit + ")");
  EXPECT_EQ(box.held_count(), 1u);
  EXPECT_FALSE(box.take_held_payload(2));
  EXPECT_EQ(box.take_held_payload(1), over_limit);
  EXPECT_FALSE(box.take_held_payload(1));  // served once
  EXPECT_EQ(box.held_count(), 0u);
}

// Parts never split a UTF-8 character, join up to the payload, and the payload goes
// with its last part; a character longer than the part size still comes whole.
TEST_F(OutboxTest, HeldPayloadsAreTakenInPartsOnce) {
  const std::string text = "[\"" + std::string(inline_payload_limit, 'a') + "借贷😀\"]";
  struct Case {
    std::size_t max_bytes;
    std::size_t parts;
  };
  for (const Case& c :
       {Case{text.size(), 1}, Case{text.size() - 1, 2}, Case{inline_payload_limit / 4, 0}, Case{1, 0}}) {
    box.page_load_started();
    box.page_ready();
    box.push_event("voucher_data", text);
    drain(box);
    std::string joined;
    std::size_t parts = 0;
    for (;;) {
      auto part = box.take_held_part(1, c.max_bytes);
      ASSERT_TRUE(part) << c.max_bytes;
      ++parts;
      const std::size_t at = joined.size();
      joined += part->text;
      ASSERT_FALSE(part->text.empty());
      EXPECT_NE(static_cast<unsigned char>(part->text[0]) & 0xC0, 0x80) << "part at " << at << " starts mid-character";
      EXPECT_LE(part->text.size(), std::max<std::size_t>(c.max_bytes, 4));
      if (part->last) break;
    }
    EXPECT_EQ(joined, text) << c.max_bytes;
    if (c.parts) {
      EXPECT_EQ(parts, c.parts);
    }
    EXPECT_FALSE(box.take_held_part(1, c.max_bytes));
    EXPECT_EQ(box.held_count(), 0u);
  }
  // What a first part leaves is what a fetch gets.
  box.push_event("voucher_data", text);
  drain(box);
  auto first = box.take_held_part(2, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text + box.take_held_payload(2).value_or(""), text);
  EXPECT_FALSE(box.take_held_part(2));
}

TEST_F(OutboxTest, NothingGoesOutUntilThePageIsReady) {
  box.push_event("big", "\"" + std::string(inline_payload_limit, 'z') + "\"");
  drain(box);
  EXPECT_EQ(box.held_count(), 1u);

  // A new page: numbering starts again, the old page's payloads are gone, and what is
  // sent meanwhile waits for the new page's scripts.
  box.page_load_started();
  EXPECT_EQ(box.held_count(), 0u);
  box.push_event("read_excel_error", "\"x\"");
  answer(3, true, "null");
  EXPECT_TRUE(drain(box).empty());
  int before = wakes;
  box.page_ready();
  EXPECT_EQ(wakes, before + 1);
  EXPECT_EQ(drain(box), (std::vector<std::string>{R"(window.__varnetta.event("read_excel_error",1,"x"))",
                                                  R"(window.__varnetta.answer(3,true,null))"}));
}

// A reloaded page numbers its invocations from 1 again: an answer meant for the old
// page, queued or still being worked out, must not resolve the new page's invocation.
TEST_F(OutboxTest, AnswersForAnEarlierPageAreDropped) {
  std::uint64_t old_page = box.current_page();
  answer(1, true, "\"queued for the old page\"");
  box.push_event("write_progress", "\"10%\"");
  box.page_load_started();
  box.push_answer(old_page, 2, true, "\"late for the old page\"");
  answer(1, true, "\"for the new page\"");
  box.page_ready();
  EXPECT_EQ(drain(box), (std::vector<std::string>{R"(window.__varnetta.event("write_progress",1,"10%"))",
                                                  R"(window.__varnetta.answer(1,true,"for the new page"))"}));
}

TEST_F(OutboxTest, EventNamesAreEscaped) {
  box.push_event("a\"b", "1");
  EXPECT_EQ(drain(box), std::vector<std::string>{R"(window.__varnetta.event("a\"b",1,1))"});
}

// Many senders at once: nothing lost, each sender's own items stay in its order.
TEST_F(OutboxTest, ConcurrentSendersLoseNothing) {
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) answer(t * per_thread + i, true, "null");
    });
  std::vector<std::string> all;
  while (all.size() < static_cast<std::size_t>(threads * per_thread)) {
    for (auto& s : drain(box)) all.push_back(std::move(s));
    std::this_thread::yield();
  }
  for (auto& s : senders) s.join();
  std::vector<int> last(threads, -1);
  for (const std::string& s : all) {
    int id = std::stoi(s.substr(s.find('(') + 1));
    int t = id / per_thread;
    EXPECT_GT(id, last[t]);
    last[t] = id;
  }
}

}  // namespace

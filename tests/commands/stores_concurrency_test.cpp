// Many threads use the process-wide stores the ways the program does, all at once: the
// cleaning workers (one store each, event sent while locked), output runs (all four in
// the fixed order, released stage by stage), clear_readed_excel_file, and clear_data.
// Under ThreadSanitizer a race or a lock-order inversion fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commands/stores.h"

namespace varnetta::commands {
namespace {

using engine::DataKind;
using TablePtr = Stores::TablePtr;

TablePtr stand_in_table(int value) {
  auto owner = std::make_shared<int>(value);
  return TablePtr(owner, reinterpret_cast<const engine::LedgerTable*>(owner.get()));
}

int value_of(const TablePtr& table) { return *reinterpret_cast<const int*>(table.get()); }

constexpr DataKind kKinds[] = {DataKind::journal, DataKind::auxiliary_balance, DataKind::auxiliary_detail};
const char* const kPaths[] = {"/in/a.xlsx", "/in/b.xls", "/in/c.xlsx"};

TEST(StoresConcurrency, WorkersOutputRunsAndClearingsNeverRaceOrDeadlock) {
  constexpr int kRounds = 300;
  std::atomic<long> events{0}, tables_read{0};
  std::vector<std::thread> threads;

  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto send_event = [&] { ++events; };
        auto ticket = stores().ticket();  // as a starter takes it
        if ((i + w) % 4 == 0) stores().put_balance(stand_in_table(i), ticket, send_event);
        else stores().put(kKinds[(i + w) % 3], kPaths[i % 3], stand_in_table(i), ticket, send_event);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 3; ++i) {
        auto all = stores().take_all();
        long seen = 0;
        if (all.balance()) seen += value_of(all.balance()) >= 0;
        all.release_balance();
        for (DataKind kind : kKinds) {
          for (const auto& [path, table] : all.keyed(kind)) seen += value_of(table) >= 0;
          all.release(kind);
        }
        tables_read += seen;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      clear_readed_excel_file(kPaths[i % 3], i % 2 ? "序时账" : "科目余额表");
      clear_readed_excel_file(kPaths[(i + 1) % 3], i % 2 ? "辅助明细账" : "辅助科目余额表");
    }
  });
  for (int i = 0; i < kRounds / 3; ++i) clear_data();
  for (auto& t : threads) t.join();

  EXPECT_EQ(events, 4 * kRounds);
  clear_data();
  auto all = stores().take_all();
  EXPECT_EQ(all.balance(), nullptr);
  for (DataKind kind : kKinds) EXPECT_TRUE(all.keyed(kind).empty());
}

}  // namespace
}  // namespace varnetta::commands

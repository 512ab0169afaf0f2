/*
 * Tests LedgerStores, which holds one balance table and, for each DataKind, a map of tables keyed
 * by file path; DummyTable stands in as the stored type. Tickets guard against stale work: a put
 * carrying a ticket taken before a clear or remove of its place is refused, while its callback
 * still runs. take_all returns a holder of every store, and puts into a held store wait until the
 * holder releases that store, one store at a time.
 */
#include "engine/stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace varnetta::engine {
namespace {

// Carries only an origin string, so a test can tell which put's table a store kept.
struct DummyTable {
  std::string origin;
};

using Stores = LedgerStores<DummyTable>;

// Tables are shared and const, so the stores share ownership, and a weak_ptr can observe when a
// store lets one go.
std::shared_ptr<const DummyTable> table(std::string origin) {
  return std::make_shared<const DummyTable>(DummyTable{std::move(origin)});
}

TEST(LedgerStores, PutReplacesRemoveAndClearEmpty) {
  Stores stores;
  auto first = table("a.xlsx");
  std::weak_ptr<const DummyTable> first_alive = first;
  stores.put_balance(std::move(first));
  stores.put_balance(table("b.xlsx"));
  // first was moved in, so the store held its only owner, and replacing it must free it.
  EXPECT_TRUE(first_alive.expired()) << "a replaced table is released";

  stores.put(DataKind::journal, "/x/a.xls", table("old"));
  stores.put(DataKind::journal, "/x/a.xls", table("new"));
  // Keys are compared exactly: the same path replaces, while a path differing only in case is a
  // second entry, which gives the count of 2 below.
  stores.put(DataKind::journal, "/x/A.xls", table("other case"));
  stores.put(DataKind::auxiliary_balance, "/x/a.xls", table("aux"));
  {
    // The braces end each holder before the next change, since a held store keeps puts waiting.
    auto all = stores.take_all();
    EXPECT_EQ(all.balance()->origin, "b.xlsx");
    const auto& journal = all.keyed(DataKind::journal);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal.at("/x/a.xls")->origin, "new");
    EXPECT_EQ(all.keyed(DataKind::auxiliary_balance).size(), 1u);
    EXPECT_TRUE(all.keyed(DataKind::auxiliary_detail).empty());
  }

  // Removing an absent path, or removing from an empty kind, is a no-op.
  stores.remove(DataKind::journal, "/x/missing.xls");
  stores.remove(DataKind::auxiliary_detail, "/x/a.xls");
  stores.remove(DataKind::journal, "/x/a.xls");
  {
    auto all = stores.take_all();
    EXPECT_EQ(all.keyed(DataKind::journal).size(), 1u);
    EXPECT_EQ(all.keyed(DataKind::auxiliary_balance).size(), 1u);
  }

  stores.clear_all();
  auto all = stores.take_all();
  EXPECT_EQ(all.balance(), nullptr);
  for (auto kind : {DataKind::journal, DataKind::auxiliary_balance, DataKind::auxiliary_detail}) {
    EXPECT_TRUE(all.keyed(kind).empty());
  }
}

// Work started before a store (or its entry) was emptied must not refill it afterwards:
// the table of an earlier conversion would end in the next one's output.
TEST(LedgerStores, ATableOfWorkStartedBeforeItsPlaceWasEmptiedIsNotStored) {
  Stores stores;
  // Helper that puts with a ticket and a callback, checks the callback ran exactly once whether or
  // not the table was stored, and returns whether it was stored.
  auto keyed = [&](DataKind kind, std::string path, Stores::Ticket ticket) {
    int announced = 0;
    bool stored = stores.put(kind, std::move(path), table("late"), ticket, [&] { ++announced; });
    EXPECT_EQ(announced, 1) << "the end is announced either way";
    return stored;
  };
  auto balance = [&](Stores::Ticket ticket) { return stores.put_balance(table("late"), ticket, [] {}); };

  // A ticket from before clear_all is stale for the balance and for every kind; one taken after it
  // is accepted.
  const auto before_clear = stores.ticket();
  stores.clear_all();
  const auto after_clear = stores.ticket();
  EXPECT_FALSE(balance(before_clear));
  EXPECT_FALSE(keyed(DataKind::journal, "/a.xls", before_clear));
  EXPECT_FALSE(keyed(DataKind::auxiliary_detail, "/a.xls", before_clear));
  {
    auto all = stores.take_all();
    EXPECT_EQ(all.balance(), nullptr);
    EXPECT_TRUE(all.keyed(DataKind::journal).empty());
    EXPECT_TRUE(all.keyed(DataKind::auxiliary_detail).empty());
  }
  EXPECT_TRUE(balance(after_clear));
  EXPECT_TRUE(keyed(DataKind::journal, "/a.xls", after_clear));

  // Another kind for one file: only that file's work of the old kind is dropped.
  const auto before_remove = stores.ticket();
  stores.remove(DataKind::journal, "/a.xls");
  // A remove makes the old ticket stale only for that kind and path: /b.xls and the
  // auxiliary_balance entry for /a.xls still accept it.
  EXPECT_FALSE(keyed(DataKind::journal, "/a.xls", before_remove));
  EXPECT_TRUE(keyed(DataKind::journal, "/b.xls", before_remove));
  EXPECT_TRUE(keyed(DataKind::auxiliary_balance, "/a.xls", before_remove));
  EXPECT_TRUE(keyed(DataKind::journal, "/a.xls", stores.ticket()));
  // clear_balance empties the balance stored earlier and makes before_remove stale for the balance
  // too.
  stores.clear_balance();
  EXPECT_FALSE(balance(before_remove));
  {
    auto all = stores.take_all();
    EXPECT_EQ(all.balance(), nullptr);
    // The journal holds /a.xls, stored with a fresh ticket, and /b.xls.
    EXPECT_EQ(all.keyed(DataKind::journal).size(), 2u);
    EXPECT_EQ(all.keyed(DataKind::auxiliary_balance).size(), 1u);
  }
}

// The callback runs while the put still holds its store, so once reported is set, any later
// take_all must see the table.
TEST(LedgerStores, WorkDoneWhileLockedHappensBeforeTheNextHolder) {
  Stores stores;
  std::atomic<bool> reported{false};
  std::thread worker([&] {
    stores.put(DataKind::auxiliary_detail, "/f.xlsx", table("t"), stores.ticket(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window a reader could slip in
      reported = true;
    });
  });
  while (!reported) std::this_thread::yield();
  // The finished event has been sent: whoever takes the lock now finds the table.
  auto all = stores.take_all();
  EXPECT_EQ(all.keyed(DataKind::auxiliary_detail).count("/f.xlsx"), 1u);
  // Releasing before the join lets the worker's put return if it is still finishing.
  all.release(DataKind::auxiliary_detail);
  worker.join();
}

TEST(LedgerStores, AStoreIsFreeAsSoonAsItsStageReleasesIt) {
  Stores stores;
  // The holder takes every store, so both puts below must wait.
  auto all = stores.take_all();
  std::atomic<bool> journal_stored{false}, balance_stored{false};
  std::thread journal([&] {
    stores.put(DataKind::journal, "/j.xls", table("j"));
    journal_stored = true;
  });
  std::thread balance([&] {
    stores.put_balance(table("b"));
    balance_stored = true;
  });
  // Releasing only the balance lets the balance put finish, and the join waits for it.
  all.release_balance();
  balance.join();
  EXPECT_TRUE(balance_stored);
  // This check does not depend on timing: the journal store is still held, so that put cannot have
  // stored yet.
  EXPECT_FALSE(journal_stored) << "the journal store is still held";
  EXPECT_FALSE(all.holds_balance());
  EXPECT_TRUE(all.holds(DataKind::journal));
  all.release(DataKind::journal);
  journal.join();
  EXPECT_TRUE(journal_stored);
}

}  // namespace
}  // namespace varnetta::engine

#pragma once
// The four stores of cleaned tables that wait for the output run: the balance table in
// one slot, the three other kinds keyed by source file path (the functions that take a
// DataKind take any of those three, never the balance kind). Each store has its own lock.
// Whoever holds more than one takes them in the order balance, journal, auxiliary balance,
// auxiliary detail (the order of DataKind); everyone else holds exactly one and takes no other lock meanwhile.
// Templated over the table type so the stores do not depend on how tables are built.
//
// A table is worked out long before it is stored, and the stores may be emptied in
// between (a new conversion starts, the user gives the file another kind). Work that
// will store a table takes a ticket when it starts; a table whose place was emptied
// after its ticket was taken is not stored, so nothing of an earlier conversion reaches
// a later one's output.
#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/data_kind.h"

namespace varnetta::engine {

template <class Table>
class LedgerStores {
 public:
  using TablePtr = std::shared_ptr<const Table>;
  // Keys are compared byte for byte; entries have no order.
  using KeyedTables = std::unordered_map<std::string, TablePtr>;

  // Holds all four locks, taken in the fixed order, and lets the holder release each one
  // as soon as the stage that reads that store is done. What is still held is released
  // in reverse order when the holder goes away.
  class AllStores {
   public:
    explicit AllStores(LedgerStores& stores)
        : stores_(&stores),
          balance_(stores.balance_mutex_),
          journal_(stores.journal_mutex_),
          auxiliary_balance_(stores.auxiliary_balance_mutex_),
          auxiliary_detail_(stores.auxiliary_detail_mutex_) {}
    AllStores(AllStores&&) = default;
    AllStores& operator=(AllStores&&) = default;
    ~AllStores() {
      if (auxiliary_detail_.owns_lock()) auxiliary_detail_.unlock();
      if (auxiliary_balance_.owns_lock()) auxiliary_balance_.unlock();
      if (journal_.owns_lock()) journal_.unlock();
      if (balance_.owns_lock()) balance_.unlock();
    }

    // Readable only while the store's lock is held.
    const TablePtr& balance() const {
      assert(balance_.owns_lock());
      return stores_->balance_;
    }
    const KeyedTables& keyed(DataKind kind) const {
      assert(lock_of(kind).owns_lock());
      return stores_->keyed_tables(kind);
    }

    void release_balance() { release(balance_); }
    void release(DataKind kind) { release(lock_of(kind)); }
    bool holds_balance() const { return balance_.owns_lock(); }
    bool holds(DataKind kind) const { return lock_of(kind).owns_lock(); }

   private:
    static void release(std::unique_lock<std::mutex>& lock) {
      if (lock.owns_lock()) lock.unlock();
    }
    std::unique_lock<std::mutex>& lock_of(DataKind kind) {
      return const_cast<std::unique_lock<std::mutex>&>(std::as_const(*this).lock_of(kind));
    }
    const std::unique_lock<std::mutex>& lock_of(DataKind kind) const {
      assert(kind != DataKind::balance);
      switch (kind) {
        case DataKind::journal: return journal_;
        case DataKind::auxiliary_balance: return auxiliary_balance_;
        case DataKind::balance:
        case DataKind::auxiliary_detail: break;
      }
      return auxiliary_detail_;
    }

    LedgerStores* stores_;
    std::unique_lock<std::mutex> balance_;
    std::unique_lock<std::mutex> journal_;
    std::unique_lock<std::mutex> auxiliary_balance_;
    std::unique_lock<std::mutex> auxiliary_detail_;
  };

  // Taken without any lock, so starting work never waits for an output run.
  using Ticket = uint64_t;
  Ticket ticket() const { return clock_.load(std::memory_order_acquire); }

  LedgerStores() = default;
  LedgerStores(const LedgerStores&) = delete;
  LedgerStores& operator=(const LedgerStores&) = delete;

  // Replaces the balance table, unless the slot was emptied after `ticket` was taken;
  // returns whether it stored. `while_locked` runs either way, after the table is in and
  // before the lock is released, so whoever takes the lock after it sees the table.
  template <class F>
  bool put_balance(TablePtr table, Ticket ticket, F&& while_locked) {
    TablePtr old;  // released after the lock, not while others wait for it
    std::lock_guard lock(balance_mutex_);
    const bool current = ticket >= balance_emptied_;
    if (current) old = std::exchange(balance_, std::move(table));
    else old = std::move(table);
    std::forward<F>(while_locked)();
    return current;
  }
  void put_balance(TablePtr table) {
    put_balance(std::move(table), ticket(), [] {});
  }

  // Inserts under `path`, replacing the table held under the same path, unless the store
  // or that path's entry was emptied after `ticket` was taken; as put_balance otherwise.
  template <class F>
  bool put(DataKind kind, std::string path, TablePtr table, Ticket ticket, F&& while_locked) {
    TablePtr old;
    std::lock_guard lock(mutex_of(kind));
    Keyed& store = keyed(kind);
    auto removed = store.removed.find(path);
    const bool current = ticket >= store.emptied && (removed == store.removed.end() || ticket >= removed->second);
    if (current) old = std::exchange(store.tables[std::move(path)], std::move(table));
    else old = std::move(table);
    std::forward<F>(while_locked)();
    return current;
  }
  void put(DataKind kind, std::string path, TablePtr table) {
    put(kind, std::move(path), std::move(table), ticket(), [] {});
  }

  void clear_balance() {
    TablePtr old;
    std::lock_guard lock(balance_mutex_);
    old = std::exchange(balance_, nullptr);
    balance_emptied_ = tick();
  }

  // Removes the entry of `path` if there is one.
  void remove(DataKind kind, const std::string& path) {
    TablePtr old;
    std::lock_guard lock(mutex_of(kind));
    Keyed& store = keyed(kind);
    if (auto it = store.tables.find(path); it != store.tables.end()) {
      old = std::move(it->second);
      store.tables.erase(it);
    }
    store.removed[path] = tick();
  }

  // Empties all four, holding each lock while taking the next, released in reverse.
  // The tables themselves are freed after the locks are released.
  void clear_all() {
    TablePtr old_balance;
    Keyed old_journal, old_auxiliary_balance, old_auxiliary_detail;
    std::lock_guard balance(balance_mutex_);
    std::lock_guard journal(journal_mutex_);
    std::lock_guard auxiliary_balance(auxiliary_balance_mutex_);
    std::lock_guard auxiliary_detail(auxiliary_detail_mutex_);
    const Ticket now = tick();
    old_balance = std::exchange(balance_, nullptr);
    balance_emptied_ = now;
    for (auto [store, old] :
         {std::pair{&journal_, &old_journal}, std::pair{&auxiliary_balance_, &old_auxiliary_balance},
          std::pair{&auxiliary_detail_, &old_auxiliary_detail}}) {
      std::swap(*store, *old);
      store->emptied = now;  // earlier removals are covered by this
    }
  }

  AllStores take_all() { return AllStores(*this); }

 private:
  // A keyed store: its tables, and when it or one path's entry was last emptied.
  struct Keyed {
    KeyedTables tables;
    Ticket emptied = 0;
    std::unordered_map<std::string, Ticket> removed;
  };

  // A moment after every ticket taken so far. Called with the lock of what is emptied.
  Ticket tick() { return clock_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  std::mutex& mutex_of(DataKind kind) {
    assert(kind != DataKind::balance);
    switch (kind) {
      case DataKind::journal: return journal_mutex_;
      case DataKind::auxiliary_balance: return auxiliary_balance_mutex_;
      case DataKind::balance:
      case DataKind::auxiliary_detail: break;
    }
    return auxiliary_detail_mutex_;
  }
  Keyed& keyed(DataKind kind) {
    assert(kind != DataKind::balance);
    switch (kind) {
      case DataKind::journal: return journal_;
      case DataKind::auxiliary_balance: return auxiliary_balance_;
      case DataKind::balance:
      case DataKind::auxiliary_detail: break;
    }
    return auxiliary_detail_;
  }
  KeyedTables& keyed_tables(DataKind kind) { return keyed(kind).tables; }

  std::atomic<Ticket> clock_{0};
  std::mutex balance_mutex_;
  TablePtr balance_;
  Ticket balance_emptied_ = 0;
  std::mutex journal_mutex_;
  Keyed journal_;
  std::mutex auxiliary_balance_mutex_;
  Keyed auxiliary_balance_;
  std::mutex auxiliary_detail_mutex_;
  Keyed auxiliary_detail_;
};

}  // namespace varnetta::engine

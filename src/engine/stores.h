#pragma once
// The four stores of cleaned tables that wait for the output run: the balance table in
// one slot, the three other kinds keyed by source file path. Each store has its own lock.
// Whoever holds more than one takes them in the order balance, chronological, auxiliary,
// subsidiary; everyone else holds exactly one and takes no other lock meanwhile.
// Templated over the table type so the stores do not depend on how tables are built.
#include <cassert>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace varnetta::engine {

// The three kinds that are keyed by source file path.
enum class KeyedKind { chronological, auxiliary, subsidiary };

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
          chronological_(stores.chronological_mutex_),
          auxiliary_(stores.auxiliary_mutex_),
          subsidiary_(stores.subsidiary_mutex_) {}
    AllStores(AllStores&&) = default;
    AllStores& operator=(AllStores&&) = default;
    ~AllStores() {
      if (subsidiary_.owns_lock()) subsidiary_.unlock();
      if (auxiliary_.owns_lock()) auxiliary_.unlock();
      if (chronological_.owns_lock()) chronological_.unlock();
      if (balance_.owns_lock()) balance_.unlock();
    }

    // Readable only while the store's lock is held.
    const TablePtr& balance() const { assert(balance_.owns_lock()); return stores_->balance_; }
    const KeyedTables& keyed(KeyedKind kind) const {
      assert(lock_of(kind).owns_lock());
      return stores_->keyed_tables(kind);
    }

    void release_balance() { release(balance_); }
    void release(KeyedKind kind) { release(lock_of(kind)); }
    bool holds_balance() const { return balance_.owns_lock(); }
    bool holds(KeyedKind kind) const { return lock_of(kind).owns_lock(); }

   private:
    static void release(std::unique_lock<std::mutex>& lock) {
      if (lock.owns_lock()) lock.unlock();
    }
    std::unique_lock<std::mutex>& lock_of(KeyedKind kind) {
      return const_cast<std::unique_lock<std::mutex>&>(std::as_const(*this).lock_of(kind));
    }
    const std::unique_lock<std::mutex>& lock_of(KeyedKind kind) const {
      switch (kind) {
        case KeyedKind::chronological: return chronological_;
        case KeyedKind::auxiliary: return auxiliary_;
        case KeyedKind::subsidiary: break;
      }
      return subsidiary_;
    }

    LedgerStores* stores_;
    std::unique_lock<std::mutex> balance_;
    std::unique_lock<std::mutex> chronological_;
    std::unique_lock<std::mutex> auxiliary_;
    std::unique_lock<std::mutex> subsidiary_;
  };

  LedgerStores() = default;
  LedgerStores(const LedgerStores&) = delete;
  LedgerStores& operator=(const LedgerStores&) = delete;

  // Replaces the balance table; `while_locked` runs after the table is in and before the
  // lock is released, so whoever takes the lock after it sees the table.
  template <class F>
  void put_balance(TablePtr table, F&& while_locked) {
    TablePtr old;  // released after the lock, not while others wait for it
    {
      std::lock_guard lock(balance_mutex_);
      old = std::exchange(balance_, std::move(table));
      std::forward<F>(while_locked)();
    }
  }
  void put_balance(TablePtr table) { put_balance(std::move(table), [] {}); }

  // Inserts under `path`, replacing the table held under the same path.
  template <class F>
  void put(KeyedKind kind, std::string path, TablePtr table, F&& while_locked) {
    TablePtr old;
    {
      std::lock_guard lock(mutex_of(kind));
      TablePtr& slot = keyed_tables(kind)[std::move(path)];
      old = std::exchange(slot, std::move(table));
      std::forward<F>(while_locked)();
    }
  }
  void put(KeyedKind kind, std::string path, TablePtr table) {
    put(kind, std::move(path), std::move(table), [] {});
  }

  void clear_balance() {
    TablePtr old;
    std::lock_guard lock(balance_mutex_);
    old = std::exchange(balance_, nullptr);
  }

  // Removes the entry of `path` if there is one.
  void remove(KeyedKind kind, const std::string& path) {
    TablePtr old;
    std::lock_guard lock(mutex_of(kind));
    auto& tables = keyed_tables(kind);
    if (auto it = tables.find(path); it != tables.end()) {
      old = std::move(it->second);
      tables.erase(it);
    }
  }

  // Empties all four, holding each lock while taking the next, released in reverse.
  // The tables themselves are freed after the locks are released.
  void clear_all() {
    TablePtr old_balance;
    KeyedTables old_chronological, old_auxiliary, old_subsidiary;
    std::lock_guard balance(balance_mutex_);
    old_balance = std::exchange(balance_, nullptr);
    std::lock_guard chronological(chronological_mutex_);
    old_chronological.swap(chronological_);
    std::lock_guard auxiliary(auxiliary_mutex_);
    old_auxiliary.swap(auxiliary_);
    std::lock_guard subsidiary(subsidiary_mutex_);
    old_subsidiary.swap(subsidiary_);
  }

  AllStores take_all() { return AllStores(*this); }

 private:
  std::mutex& mutex_of(KeyedKind kind) {
    switch (kind) {
      case KeyedKind::chronological: return chronological_mutex_;
      case KeyedKind::auxiliary: return auxiliary_mutex_;
      case KeyedKind::subsidiary: break;
    }
    return subsidiary_mutex_;
  }
  KeyedTables& keyed_tables(KeyedKind kind) {
    switch (kind) {
      case KeyedKind::chronological: return chronological_;
      case KeyedKind::auxiliary: return auxiliary_;
      case KeyedKind::subsidiary: break;
    }
    return subsidiary_;
  }

  std::mutex balance_mutex_;
  TablePtr balance_;
  std::mutex chronological_mutex_;
  KeyedTables chronological_;
  std::mutex auxiliary_mutex_;
  KeyedTables auxiliary_;
  std::mutex subsidiary_mutex_;
  KeyedTables subsidiary_;
};

}  // namespace varnetta::engine

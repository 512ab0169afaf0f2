/*
 * Checks how the command layer's table stores are emptied. fill() starts from clear_data and puts
 * one balance table plus two paths (a.xlsx, b.xlsx) into each of the three keyed stores, giving a
 * snapshot of 1/2/2/2. A command is then dispatched and snapshot() compares what is left.
 * clear_readed_excel_file drops one path's entry only when both the path and the kind text match
 * exactly. clear_data empties every store, and a rejected get_file_info leaves them as they were.
 */
#include "commands/stores.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/support.h"
#include "engine/data_kind.h"

namespace varnetta::commands {
namespace {

using engine::DataKind;
using TablePtr = Stores::TablePtr;

// The stores only hold and release tables, never look into them, so any owned object
// stands in for a cleaned table here.
TablePtr stand_in_table() {
  auto owner = std::make_shared<int>(0);
  return TablePtr(owner, reinterpret_cast<const engine::LedgerTable*>(owner.get()));
}

// The whole state of the four stores in one value: whether the balance slot is filled, and the
// entry count of each keyed store. The defaulted == lets one EXPECT_EQ compare all of it.
struct Snapshot {
  bool balance;
  size_t journal, auxiliary_balance, auxiliary_detail;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot() {
  auto all = stores().take_all();
  return {all.balance() != nullptr, all.keyed(DataKind::journal).size(), all.keyed(DataKind::auxiliary_balance).size(),
          all.keyed(DataKind::auxiliary_detail).size()};
}

// Starting with clear_data gives each case the same 1/2/2/2 state, whatever the previous case
// removed.
void fill() {
  clear_data();
  stores().put_balance(stand_in_table());
  for (auto kind : {DataKind::journal, DataKind::auxiliary_balance, DataKind::auxiliary_detail}) {
    stores().put(kind, "/in/a.xlsx", stand_in_table());
    stores().put(kind, "/in/b.xlsx", stand_in_table());
  }
}

struct ClearCase {
  std::string path;
  std::string old;
  Snapshot after;
};

TEST(Stores, ClearReadedExcelFileRemovesOneFilesTableOfTheOldKind) {
  // The first three rows each take one entry from a single keyed store, e.g. {true, 1, 2, 2}. The
  // balance kind empties its one slot even for a path that was never put. A path never put, a path
  // differing only in letter case, an empty kind, a kind with a trailing space or an unknown kind
  // leaves all four counts unchanged.
  const std::vector<ClearCase> cases = {
      {"/in/a.xlsx", "序时账", {true, 1, 2, 2}},
      {"/in/b.xlsx", "辅助科目余额表", {true, 2, 1, 2}},
      {"/in/a.xlsx", "辅助明细账", {true, 2, 2, 1}},
      {"/elsewhere/c.xls", "科目余额表", {false, 2, 2, 2}},  // the one slot, whatever the path
      {"/in/none.xlsx", "序时账", {true, 2, 2, 2}},
      {"/in/A.XLSX", "序时账", {true, 2, 2, 2}},
      {"/in/a.xlsx", "", {true, 2, 2, 2}},
      {"/in/a.xlsx", "序时账 ", {true, 2, 2, 2}},
      {"/in/a.xlsx", "凭证表-1", {true, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.old);
    fill();
    // The JSON is built by plain concatenation, so the paths and kinds here must contain no quote
    // or backslash.
    std::string args = R"({"path":")" + c.path + R"(","old":")" + c.old + R"("})";
    auto answer = testing::dispatch("clear_readed_excel_file", args);
    // A request that matches nothing still answers ok with null; only the stores show the
    // difference.
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, "null");
    EXPECT_EQ(snapshot(), c.after);
  }
}

TEST(Stores, ClearDataEmptiesAllFourButARejectedListingDoesNot) {
  fill();
  // A non-string folderPath is refused without touching the stores, so the 1/2/2/2 filled above
  // must still be there.
  auto rejected = testing::dispatch("get_file_info", R"({"folderPath":5})");
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(snapshot(), (Snapshot{true, 2, 2, 2}));

  auto answer = testing::dispatch("clear_data", "{}");
  EXPECT_EQ(answer.payload, "null");
  EXPECT_EQ(snapshot(), (Snapshot{false, 0, 0, 0}));
  clear_data();  // on empty stores too
  EXPECT_EQ(snapshot(), (Snapshot{false, 0, 0, 0}));
}

}  // namespace
}  // namespace varnetta::commands

// get_file_info: the answer [code, workbooks, message] and the emptied stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/stores.h"
#include "commands/support.h"
#include "engine/json_text.h"

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;
using engine::DataKind;

// Root of the test workbooks, taken from VARNETTA_FIXTURES, which must be defined when this file
// is compiled.
const fs::path FIXTURES = fs::path(VARNETTA_FIXTURES);

// The stores only hold tables, so any owned object stands in for one.
Stores::TablePtr stand_in_table() {
  // The aliasing shared_ptr constructor makes the table pointer keep owner alive while pointing at
  // its int.
  auto owner = std::make_shared<int>(0);
  return Stores::TablePtr(owner, reinterpret_cast<const engine::LedgerTable*>(owner.get()));
}

// Puts one entry in every store, the balance and a keyed entry for each of the three other kinds,
// so an emptied store can be told from one never filled.
void fill_stores() {
  stores().put_balance(stand_in_table());
  for (auto kind : {DataKind::journal, DataKind::auxiliary_balance, DataKind::auxiliary_detail}) {
    stores().put(kind, "/in/a.xlsx", stand_in_table());
  }
}

// Reads every store through take_all and is true only when no balance and no keyed entry of the
// three kinds is left.
bool stores_empty() {
  auto all = stores().take_all();
  return !all.balance() && all.keyed(DataKind::journal).empty() && all.keyed(DataKind::auxiliary_balance).empty() &&
         all.keyed(DataKind::auxiliary_detail).empty();
}

class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates the folder, so each test gets a
    // folder of its own.
    char pattern[] = "/tmp/varnetta-listing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void add(const std::string& fixture, const std::string& name) { fs::copy_file(FIXTURES / fixture, dir_ / name); }
  std::string folder() const { return dir_.string(); }
  std::string args(const std::string& folder) const { return R"({"folderPath":)" + engine::json_string(folder) + "}"; }

  fs::path dir_;
};

TEST_F(FolderListing, AnswersCodeWorkbooksAndMessageAndEmptiesTheStores) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // fixture, name in the folder
    std::string folder_suffix;
    std::string answer;  // "{dir}" stands for the folder
  };
  // The code 201 answer, which the cases expect when any workbook in the folder cannot be read.
  const std::string failed = R"([201,[],"该文件夹下有excel文件处于打开状态,请关闭后重试."])";
  const std::vector<Case> cases = {
      {"empty folder", {}, "", R"([200,[],""])"},
      {"one workbook; one without sheets, other endings and a folder are left out",
       {{"xlsx/offset_c5.xlsx", "a.xlsx"},
        {"xlsx/no_sheets.xlsx", "empty.xlsx"},
        {"xlsx/offset_c5.xlsx", "b.XLSX"},
        {"xlsx/offset_c5.xlsx", "notes.txt"}},
       "",
       R"([200,[{"file_path":"{dir}/a.xlsx","sheet_name":"偏移","sheet_type":""}],""])"},
      {"legacy workbook",
       {{"xls/cells_lo.xls", "旧账.xls"}},
       "/",
       R"([200,[{"file_path":"{dir}/旧账.xls","sheet_name":"文本","sheet_type":""}],""])"},
      {"a damaged workbook among good ones fails the listing",
       {{"xlsx/offset_c5.xlsx", "a.xlsx"}, {"xlsx/damaged.xlsx", "b.xlsx"}},
       "",
       failed},
      {"a folder that cannot be listed has no workbooks", {}, "/missing", R"([200,[],""])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    // Each case starts from a fresh folder holding a subfolder named sub.xlsx, which must never be
    // listed as a workbook.
    fs::create_directories(dir_ / "sub.xlsx");
    for (const auto& [fixture, name] : c.files) add(fixture, name);
    // Filled before every case so that each case shows on its own that get_file_info empties the
    // stores.
    fill_stores();

    auto answer = testing::dispatch("get_file_info", args(folder() + c.folder_suffix));
    ASSERT_TRUE(answer.ok) << answer.payload;
    std::string expected = c.answer;
    // Only the first "{dir}" is replaced; every expected answer has at most one.
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, folder());
    EXPECT_EQ(answer.payload, expected);
    EXPECT_TRUE(stores_empty());
  }
}

TEST_F(FolderListing, APathThatIsNotTextIsRejectedAfterTheStoresAreEmptied) {
  // The name's first two bytes are not valid UTF-8, so the path cannot be turned into text.
  add("xlsx/offset_c5.xlsx", "\xff\xfe.xlsx");
  fill_stores();
  auto answer = testing::dispatch("get_file_info", args(folder()));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "path contains invalid UTF-8 characters");
  // The stores are emptied even though the answer is a rejection.
  EXPECT_TRUE(stores_empty());
}

}  // namespace
}  // namespace varnetta::commands

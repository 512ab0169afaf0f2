// Files written under a temporary name: committing them, and telling what a killed
// writer left behind from a file still being written.
#include "engine/staged_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnetta::engine {
namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "varnetta-staged-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (pid_t pid : writers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A writer in a process of its own: it makes `name` and locks it as a save does, then
  // works until it is killed.
  pid_t writer(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const std::string path = (dir_ / name).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(ready[1], "x", 1) == 1) ::pause();
      ::_exit(1);
    }
    ::close(ready[1]);
    char c;
    bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (pid > 0) writers_.push_back(pid);
    return started ? pid : -1;
  }

  void kill_writer(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    writers_.erase(std::find(writers_.begin(), writers_.end(), pid));
  }

  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  fs::path dir_;
  std::vector<pid_t> writers_;
};

bool ours(std::string_view name) { return is_temporary_name(name, ".book.xlsx."); }

TEST_F(StagedFileTest, OnlyUnlockedRegularFilesOfThisUserWithOurNamesAreRemoved) {
  pid_t killed = writer(".book.xlsx.Killed");
  pid_t alive = writer(".book.xlsx.Alive1");
  ASSERT_GT(killed, 0);
  ASSERT_GT(alive, 0);
  kill_writer(killed);
  touch(".book.xlsx.Plain1");   // a writer of an older build, which took no lock
  touch(".book.xlsx.short");    // not a name we make
  touch("book.xlsx.Ab12Cd");    // not hidden
  touch(".book.xlsx.Ab-2Cd");   // not a name mkstemp makes
  touch(".other.xlsx.Ab12Cd");  // another file's
  touch("target");
  fs::create_symlink(dir_ / "target", dir_ / ".book.xlsx.Link12");
  ASSERT_EQ(::mkfifo((dir_ / ".book.xlsx.Fifo12").c_str(), 0600), 0);
  touch(".book.xlsx.Other1");
  // Another user's file: only when we may give it away (root may).
  bool foreign = ::chown((dir_ / ".book.xlsx.Other1").c_str(), ::geteuid() + 1, ::getegid()) == 0;
  if (!foreign) fs::remove(dir_ / ".book.xlsx.Other1");

  remove_leftovers(dir_, ours);

  std::vector<std::string> expected = {
      ".book.xlsx.Ab-2Cd", ".book.xlsx.Alive1",  ".book.xlsx.Fifo12", ".book.xlsx.Link12",
      ".book.xlsx.short",  ".other.xlsx.Ab12Cd", "book.xlsx.Ab12Cd",  "target"};
  if (foreign) expected.push_back(".book.xlsx.Other1");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);

  // Once its writer is gone, the file it was writing is a leftover too.
  kill_writer(alive);
  remove_leftovers(dir_, ours);
  EXPECT_FALSE(fs::exists(dir_ / ".book.xlsx.Alive1"));
}

TEST_F(StagedFileTest, AFileBeingWrittenIsLockedUntilItHasItsFinalName) {
  auto staged = StagedFile::create((dir_ / ".book.xlsx.XXXXXX").string());
  ASSERT_TRUE(staged) << staged.error().text;
  ASSERT_TRUE(staged->write("complete"));
  remove_leftovers(dir_, ours);
  EXPECT_TRUE(fs::exists(staged->path())) << "a sweep in the middle of the save leaves it alone";
  ASSERT_TRUE(staged->commit(dir_ / "book.xlsx"));
  EXPECT_EQ(names(), std::vector<std::string>{"book.xlsx"});
  std::ifstream in(dir_ / "book.xlsx");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "complete");
}

TEST_F(StagedFileTest, CommitIfAbsentNeverReplacesAndLeavesNoTemporaryFile) {
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "target exists" : "no target");
    if (exists) touch("settings.json");
    else fs::remove(dir_ / "settings.json");
    auto staged = StagedFile::create((dir_ / "settings.json.XXXXXX.tmp").string(), 4);
    ASSERT_TRUE(staged) << staged.error().text;
    EXPECT_TRUE(is_temporary_name(staged->path().filename().string(), "settings.json.", ".tmp"));
    ASSERT_TRUE(staged->write("{}"));
    EXPECT_EQ(staged->commit_if_absent(dir_ / "settings.json").has_value(), !exists);
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
    std::ifstream in(dir_ / "settings.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), exists ? "x" : "{}");
  }
}

TEST_F(StagedFileTest, AnAbandonedFileIsRemoved) {
  {
    auto staged = StagedFile::create((dir_ / ".book.xlsx.XXXXXX").string());
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write("half"));
  }
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace varnetta::engine

// Where the command layer keeps its files: the folder a user names, or a folder of the
// program's own that nobody else may enter.
#include "commands/environment.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;

// Sets (or, for nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "varnetta-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(TempFolder, AFolderTheUserNamesWinsOverTheProgramsOwn) {
  struct Case {
    std::optional<std::string> tmpdir, xdg_cache, home;
    fs::path expected;
    bool own;
  };
  const std::string d = dir_.string();
  const std::vector<Case> cases = {
      {d + "/named", d + "/cache", d + "/home", d + "/named", false},
      {std::nullopt, d + "/cache", d + "/home", d + "/cache/varnetta", true},
      {"", d + "/cache", d + "/home", d + "/cache/varnetta", true},
      {std::nullopt, std::nullopt, d + "/home", d + "/home/.cache/varnetta", true},
      {std::nullopt, "relative/cache", d + "/home", d + "/home/.cache/varnetta", true},  // not a usable setting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.string());
    ScopedEnv tmpdir("TMPDIR", c.tmpdir), xdg("XDG_CACHE_HOME", c.xdg_cache), home("HOME", c.home);
    CommandEnv env = default_command_env();
    EXPECT_EQ(env.temp_dir, c.expected);
    EXPECT_EQ(env.own_temp_dir, c.own);
  }
}

TEST_F(TempFolder, TheProgramsOwnFolderIsMadeForItsOwnerAlone) {
  CommandEnv env;
  env.temp_dir = dir_ / "cache" / "varnetta";
  env.own_temp_dir = true;
  auto first = usable_temp_dir(env);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, env.temp_dir);
  struct stat info {};
  ASSERT_EQ(::stat(env.temp_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  std::ofstream(env.temp_dir / "varnetta_temp.json") << "{}";
  ASSERT_TRUE(usable_temp_dir(env)) << "an existing folder of ours is used as it is";
  EXPECT_TRUE(fs::exists(env.temp_dir / "varnetta_temp.json"));
}

// A folder that others may enter, or that is not ours, is refused with a text that says
// which folder and what to do; nothing is written into it.
TEST_F(TempFolder, AFolderOthersCanReachIsRefused) {
  const std::string refused =
      "”不属于当前用户，或其他用户也可以访问，为保护数据已停止使用。请删除该文件夹，"
      "或将其改为仅当前用户可以访问（权限 700）后重试。";
  struct Case {
    std::string what;
    std::function<bool(const fs::path&)> make;  // false: cannot be set up here
    std::string error;
  };
  const std::vector<Case> cases = {
      {"open to the group",
       [](const fs::path& p) { return ::mkdir(p.c_str(), 0750) == 0 && ::chmod(p.c_str(), 0750) == 0; }, refused},
      {"open to everyone",
       [](const fs::path& p) { return ::mkdir(p.c_str(), 0777) == 0 && ::chmod(p.c_str(), 01777) == 0; }, refused},
      {"another user's",
       [](const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), ::geteuid() + 1, -1) == 0; },
       refused},
      {"a file in its place", [](const fs::path& p) { return std::ofstream(p).good(); }, "”：Not a directory"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    CommandEnv env;
    env.temp_dir = dir_ / ("case" + std::to_string(i));
    env.own_temp_dir = true;
    if (!c.make(env.temp_dir)) {
      std::cout << "skipped: " << c.what << "\n";
      continue;
    }
    auto folder = usable_temp_dir(env);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().text.find("临时文件夹“" + env.temp_dir.string() + c.error) != std::string::npos)
        << folder.error().text;
  }
  // The folder a user names is theirs to choose, shared or not.
  CommandEnv named;
  named.temp_dir = "/tmp";
  EXPECT_EQ(usable_temp_dir(named), fs::path("/tmp"));
}

}  // namespace
}  // namespace varnetta::commands

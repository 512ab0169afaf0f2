/*
 * Finds the temporary folder and holds the one process-wide CommandEnv. default_command_env takes
 * TMPDIR as given, or falls back to a varnetta folder under the user's cache home; usable_temp_dir
 * then creates and vets only that fallback, on every use. The environment is published once
 * through an atomic pointer: the first set_command_env, or the first command_env read, installs
 * it, and later sets are refused.
 */
#include "commands/environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#ifndef VARNETTA_VERSION_URL
// Builds may replace this default and the viewer's below with compiler definitions.
#define VARNETTA_VERSION_URL "http://127.0.0.1:5001/version/update/latest"
#endif
#ifndef VARNETTA_HELP_VIEWER
#define VARNETTA_HELP_VIEWER "xchm"
#endif

namespace varnetta::commands {
namespace {

// Never freed: commands on detached threads may read it while the process ends.
std::atomic<const CommandEnv*> current_env{nullptr};

namespace fs = std::filesystem;

std::optional<fs::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values all count as absent; e.g. HOME="home/u" falls through to the
  // password database.
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The user's cache folder, as desktop programs find it.
fs::path cache_home() {
  if (auto xdg = absolute_from_env("XDG_CACHE_HOME")) return *xdg;
  if (auto home = absolute_from_env("HOME")) return *home / ".cache";
  // When the user's entry needs more than these 16384 bytes, getpwuid_r fails and the /tmp name
  // below is used.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir) / ".cache";
  }
  // No home at all: a name of this user's own in the shared folder, checked like any.
  return fs::path("/tmp") / ("varnetta-" + std::to_string(::geteuid()));
}

std::string folder_text(const fs::path& folder) { return "临时文件夹“" + folder.string() + "”"; }

}  // namespace

CommandEnv default_command_env() {
  CommandEnv env{{}, false, VARNETTA_VERSION_URL, VARNETTA_HELP_VIEWER};
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) {
    // TMPDIR is taken as is, relative or not, and own_temp_dir stays false, so usable_temp_dir
    // never creates or checks it.
    env.temp_dir = tmpdir;
  } else {
    env.temp_dir = cache_home() / "varnetta";
    env.own_temp_dir = true;
  }
  return env;
}

engine::Result<fs::path> usable_temp_dir(const CommandEnv& env) {
  if (!env.own_temp_dir) return env.temp_dir;
  const fs::path& folder = env.temp_dir;
  std::error_code ec;
  // Parents are made with default permissions and their errors are ignored; only the last folder
  // is made 0700, and one that already exists is accepted here and checked below.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return engine::fail("无法创建" + folder_text(folder) + "：" + std::strerror(errno));
  // Owner and mode are read through an opened descriptor; O_DIRECTORY makes a path that exists but
  // is not a folder fail here.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return engine::fail("无法打开" + folder_text(folder) + "：" + std::strerror(errno));
  struct stat info {};
  bool checked = ::fstat(fd, &info) == 0;
  ::close(fd);
  // 077 masks the group and other bits: mode 0700 passes, 0750 or 0701 is refused, as is a folder
  // owned by another user.
  if (!checked || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return engine::fail(folder_text(folder) +
                        "不属于当前用户，或其他用户也可以访问，为保护数据已停止使用。请删除该文件夹，"
                        "或将其改为仅当前用户可以访问（权限 700）后重试。");
  }
  return folder;
}

bool set_command_env(CommandEnv env) {
  auto* fresh = new CommandEnv(std::move(env));
  const CommandEnv* expected = nullptr;
  // The exchange succeeds only while the pointer is still null, so the first environment wins and
  // is never replaced or freed; a losing copy is deleted.
  if (current_env.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

const CommandEnv& command_env() {
  if (const CommandEnv* env = current_env.load(std::memory_order_acquire)) return *env;
  // Two threads may both get here; whichever sets first wins, and both then return that one.
  set_command_env(default_command_env());
  return *current_env.load(std::memory_order_acquire);
}

}  // namespace varnetta::commands

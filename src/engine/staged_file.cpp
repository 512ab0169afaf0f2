#include "engine/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace varnetta::engine {
namespace {

std::unexpected<EngineError> system_failure(int error) { return fail(std::strerror(error)); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_name_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // before the lock goes, so no sweep can meet a newer file of the name
  ::close(std::exchange(fd_, -1));
}

Result<StagedFile> StagedFile::create(std::string pattern, int suffix_length) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    int fd = ::mkostemps(name.data(), suffix_length, O_CLOEXEC);
    if (fd < 0) return system_failure(errno);
    // A sweep may meet the file between its creation and the lock and take it for a
    // leftover; then it is gone and we start again under another name.
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (locked == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return StagedFile(fd, std::move(name));
    int error = errno;
    ::close(fd);
    if (locked != 0) return system_failure(error);
  }
  return fail("no free temporary name");
}

Result<void> StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> StagedFile::commit(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    int error = errno;
    discard();
    return system_failure(error);
  }
  ::close(std::exchange(fd_, -1));
  return {};
}

Result<void> StagedFile::commit_if_absent(const std::filesystem::path& target) {
  int linked = ::link(path_.c_str(), target.c_str());
  int error = errno;
  discard();
  if (linked != 0) return system_failure(error);
  return {};
}

void remove_leftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_ours) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (!is_ours(name)) continue;
    int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {
    }, named{};
    // Removed only while we hold the lock ourselves and the name still leads to the file
    // we locked: a writer that is alive holds its lock until its file has its final name.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == me &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named)) {
      ::unlinkat(dir_fd, name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  for (char c : name.substr(prefix.size(), 6))
    if (!is_name_character(c)) return false;
  return true;
}

}  // namespace varnetta::engine

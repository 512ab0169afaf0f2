#pragma once
// Files written under a temporary name beside their final one and renamed into place.
// The writer keeps its temporary file locked for as long as it works on it, so that a
// later run can tell the leftover of a writer that was killed (unlocked) from the file
// of one still at work (locked), and remove only the former.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace varnetta::engine {

class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();  // removes the file unless it was committed

  // Creates a new file from `pattern`, whose name ends in "XXXXXX" followed by
  // `suffix_length` characters (as mkostemps takes it), and locks it. Fails with the
  // system's reason.
  static Result<StagedFile> create(std::string pattern, int suffix_length = 0);

  int fd() const { return fd_; }
  // Writes all of `bytes`; fails with the system's reason.
  Result<void> write(std::string_view bytes);
  const std::filesystem::path& path() const { return path_; }

  // Renames the file over `target` and closes it; the lock is held until the file has
  // its final name. Fails with the system's reason, removing the file.
  Result<void> commit(const std::filesystem::path& target);
  // Gives the file the name `target` only where nothing has that name yet (the
  // temporary name goes away either way); fails when something has it.
  Result<void> commit_if_absent(const std::filesystem::path& target);

 private:
  StagedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void discard();

  int fd_;
  std::filesystem::path path_;
};

// Removes the files in `folder` whose names `is_ours` accepts and that are leftovers: a
// regular file of this user that no writer holds locked. Anything else (another user's
// file, a link, a file still being written) is left alone; failures are ignored, as a
// leftover only takes room.
void remove_leftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_ours);

// A name that mkostemp made from `prefix` + "XXXXXX" + `suffix`.
bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix = {});

}  // namespace varnetta::engine

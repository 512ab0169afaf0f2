#pragma once
// Showing the built-in help: the help file is written to the temporary folder, copied
// there, and the copy opened in the help viewer. Split into starting and waiting so the
// window's thread only does the quick part; tests drive both with their own folder,
// viewer and output.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>

#include "engine/error.h"

namespace varnetta::commands {

// The failures the command reports, as the user reads them.
inline constexpr std::string_view kHelpCreateFailed = "Failed to create temporary file";
inline constexpr std::string_view kHelpWriteFailed = "Failed to write CHM file to temporary file";
inline constexpr std::string_view kHelpViewerFailed = "Failed to execute hh.exe";

// Files in the temporary folder: the help file as written, the copy the viewer opens,
// and the record of the viewer this program started last.
inline constexpr std::string_view kHelpFileName = "temp_file.chm";
inline constexpr std::string_view kHelpCopyName = "instructions.chm";
inline constexpr std::string_view kHelpViewerRecordName = "varnetta_help_viewer.pid";

struct HelpViewerSetup {
  std::filesystem::path temp_dir;
  // The viewer program: a path, or a name looked up on PATH. It is run directly with
  // the copy's path as its only argument, never through a shell.
  std::string viewer;
  std::span<const std::byte> help_file;
  // Where the outcome of the copy is written ("File copied successfully").
  std::ostream* messages = nullptr;
};

// A viewer that was started. Keeps the written help file open until the viewer exits.
class HelpSession {
 public:
  HelpSession(pid_t viewer, int help_file_fd) : viewer_(viewer), help_file_fd_(help_file_fd) {}
  HelpSession(HelpSession&& other) noexcept;
  HelpSession& operator=(HelpSession&&) = delete;
  HelpSession(const HelpSession&) = delete;
  ~HelpSession();

  pid_t viewer() const { return viewer_; }

  // Blocks until the viewer has exited, however long that takes, then closes the help
  // file. Call once.
  void wait();

 private:
  pid_t viewer_;
  int help_file_fd_;
};

// Ends the viewer an earlier call started (only when the record still names that very
// process), writes and copies the help file and starts the viewer on the copy. Fails
// with one of the texts above; a failed copy is only reported on `messages`.
engine::Result<HelpSession> start_help_viewer(const HelpViewerSetup& setup);

}  // namespace varnetta::commands

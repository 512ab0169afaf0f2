#pragma once
// The one seam between the page bridge and a window toolkit. Each platform implements
// it in a file of its own (platform_gtk.cpp); tests implement it with a fake.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.h"

namespace varnetta::app {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};

using FolderChoice = std::optional<std::vector<std::string>>;  // nullopt: cancelled
using PathChoice = std::optional<std::string>;                 // nullopt: cancelled

// Every member is called on the window's thread only.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Runs a script in the page without waiting for its result.
  virtual void run_script(std::string script) = 0;
  // Native dialogs; `done` is called once on the window's thread.
  virtual void pick_folders(const std::filesystem::path& start, std::function<void(FolderChoice)> done) = 0;
  virtual void pick_save_path(const SaveDialogOptions& options, std::function<void(PathChoice)> done) = 0;
  // Closing the window ends the process.
  virtual void close_window() = 0;
  // Hands an already-checked target to the system's default handler.
  virtual engine::Result<void> open_with_default_handler(const std::string& target) = 0;
};

}  // namespace varnetta::app

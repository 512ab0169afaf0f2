#include "app/save_path.h"

#include <filesystem>
#include <system_error>

namespace varnetta::app {

std::string with_default_extension(std::string_view chosen, const std::vector<FileFilter>& filters) {
  std::string path(chosen);
  if (filters.empty() || filters.front().extensions.empty()) return path;
  const std::string& extension = filters.front().extensions.front();
  // A pattern-only filter ("*") names no extension to add.
  if (extension.empty() || extension.find_first_of("*?[/") != std::string::npos) return path;

  std::size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") return path;  // a folder, not a file name
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) return path;
  if (dot == std::string_view::npos || dot == 0) path += '.';
  return path + extension;
}

SaveTarget save_target(std::string_view chosen, const std::vector<FileFilter>& filters) {
  SaveTarget target{with_default_extension(chosen, filters)};
  std::error_code ec;
  // A dangling link counts: writing there would create the link's target.
  target.exists = std::filesystem::exists(std::filesystem::symlink_status(target.path, ec));
  return target;
}

}  // namespace varnetta::app

#pragma once
// The path a save dialog's answer stands for. GTK's save dialog writes the name exactly as
// typed; the dialogs of other systems add the extension of the file type offered, and the
// output run names its workbooks after that extension.
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"

namespace varnetta::app {

// `chosen` with the first filter's first extension added when its file name has none
// (a name ending in "." takes the extension without a second dot). A leading dot only
// hides a file: ".report" has no extension.
std::string with_default_extension(std::string_view chosen, const std::vector<FileFilter>& filters);

struct SaveTarget {
  std::string path;
  bool exists = false;  // something is already there: the user is asked before it is replaced
};

SaveTarget save_target(std::string_view chosen, const std::vector<FileFilter>& filters);

}  // namespace varnetta::app

/*
 * Builds the program's one fixed context, then derives from it the per-user data folder and the
 * web-view runtime location, which is exported to the environment before a window is made.
 */
#include "app/app_context.h"

#include <cstdlib>
#include <system_error>

#include <glib.h>

namespace varnetta::app {

AppContext make_app_context(const AssetTable& assets) {
  return AppContext{
      .package_name = "Varnetta",
      .package_version = VARNETTA_PACKAGE_VERSION,
      .identifier = "app.varnetta.desktop",
      .window = WindowConfig{.label = "main",
                             .url = std::string(page_origin) + "/index.html",
                             .title = "Varnetta",
                             .width = 800,
                             .height = 650,
                             .min_width = 600,
                             .min_height = 490,
                             .centered = true,
                             .resizable = true},
      .assets = &assets,
      .icon = window_icon(),
      .webview_runtime_folder = "./Microsoft.WebView2.FixedVersionRuntime.109.0.1518.78.x86/",
  };
}

std::filesystem::path user_data_folder(const AppContext& context) {
  // GLib's user data directory (XDG_DATA_HOME, usually ~/.local/share) joined with the
  // reverse-domain identifier.
  return std::filesystem::path(g_get_user_data_dir()) / context.identifier;
}

std::optional<std::string> webview_runtime_path(const AppContext& context,
                                                const std::optional<std::filesystem::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  // lexically_normal drops the leading ./ of the runtime folder, e.g. executable
  // /opt/app/bin/varnetta with folder ./R/ gives /opt/app/bin/R/.
  return (executable->parent_path() / context.webview_runtime_folder).lexically_normal().string();
}

void export_webview_runtime_folder(const AppContext& context) {
  std::error_code ec;
  std::optional<std::filesystem::path> exe;
  // If /proc/self/exe cannot be read, exe stays empty and the variable is left as it was;
  // otherwise setenv overwrites any earlier value.
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) exe = resolved;
  if (auto value = webview_runtime_path(context, exe))
    ::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", value->c_str(), 1);
}

}  // namespace varnetta::app

#pragma once
// The application context: every setting of the program that is fixed at build time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/assets.h"

namespace varnetta::app {

struct WindowConfig {
  std::string label;
  std::string url;  // the page the window opens
  std::string title;
  int width, height;
  int min_width, min_height;
  bool centered, resizable;
};

struct Icon {
  int width, height;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
  std::string package_name;
  std::string package_version;
  std::string identifier;  // reverse-domain; names the per-user data folder
  WindowConfig window;
  const AssetTable* assets;
  Icon icon;
  // Folder of the web-view runtime relative to the executable's folder.
  std::string webview_runtime_folder;
};

inline constexpr std::string_view page_scheme = "varnetta";
// Pages live under varnetta://app/<path>.
inline constexpr std::string_view page_origin = "varnetta://app";

// The program's one context: the window "main" showing index.html of `assets`
// (embedded_assets() in the program).
AppContext make_app_context(const AssetTable& assets);

// The built-in 128 x 128 window icon.
Icon window_icon();

// The per-user data folder of the application (the folder dialog starts there).
std::filesystem::path user_data_folder(const AppContext& context);

// The value WEBVIEW2_BROWSER_EXECUTABLE_FOLDER gets: the runtime folder beside the
// executable; nullopt when the executable's folder is unknown.
std::optional<std::string> webview_runtime_path(const AppContext& context,
                                                const std::optional<std::filesystem::path>& executable);

// Sets the variable as the web-view runtime expects before a window exists; leaves it
// unset when the executable cannot be located.
void export_webview_runtime_folder(const AppContext& context);

}  // namespace varnetta::app

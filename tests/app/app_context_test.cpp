#include <gtest/gtest.h>

#include "app/app_context.h"

namespace varnetta::app {
const AssetTable& fixture_assets();
}

namespace {

using namespace varnetta::app;

TEST(AppContext, RuntimeFolderSitsBesideTheExecutable) {
  AppContext context = make_app_context(fixture_assets());
  EXPECT_EQ(webview_runtime_path(context, std::filesystem::path("/opt/varnetta/bin/varnetta")),
            "/opt/varnetta/bin/Microsoft.WebView2.FixedVersionRuntime.109.0.1518.78.x86/");
  EXPECT_EQ(webview_runtime_path(context, std::nullopt), std::nullopt);
  EXPECT_EQ(webview_runtime_path(context, std::filesystem::path("varnetta")), std::nullopt);
}

// The icon is handed to the toolkit as raw pixels: a wrong size would read past it.
TEST(AppContext, IconIsA128PixelSquareWithTransparentCorners) {
  Icon icon = make_app_context(fixture_assets()).icon;
  ASSERT_EQ(icon.width, 128);
  ASSERT_EQ(icon.height, 128);
  ASSERT_EQ(icon.rgba.size(), 65536u);
  EXPECT_EQ(icon.rgba[3], 0);                          // top-left corner
  EXPECT_EQ(icon.rgba[(64 * 128 + 64) * 4 + 3], 255);  // centre
}

}  // namespace

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run_app.h"

namespace {

// Automation is a test seam: only a start by WebKitWebDriver (its inspector address in
// the environment and --automation on the command line) turns it on.
TEST(RunApp, AutomationOnlyWhenStartedByTheDriver) {
  struct Case {
    const char* inspector;  // nullptr: unset
    std::vector<std::string> args;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4444", {"varnetta", "--automation"}, true},
      {"127.0.0.1:4444", {"varnetta"}, false},
      {"", {"varnetta", "--automation"}, false},
      {nullptr, {"varnetta", "--automation"}, false},
      {"127.0.0.1:4444", {"varnetta", "--automation=1"}, false},
      {"127.0.0.1:4444", {"--automation"}, false},  // the program's own name is not an option
  };
  for (const Case& c : cases) {
    if (c.inspector) ::setenv("WEBKIT_INSPECTOR_SERVER", c.inspector, 1);
    else ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(varnetta::app::started_by_webdriver(static_cast<int>(argv.size()), argv.data()), c.expected)
        << (c.inspector ? c.inspector : "(unset)") << " " << c.args.back();
  }
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
}

}  // namespace

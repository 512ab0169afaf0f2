/*
 * Checks which targets the app may hand to the system opener. Only http, https, mailto and tel
 * addresses of a set shape pass. Everything else is refused, including other schemes, upper-case
 * schemes, a leading space and empty text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell_open.h"

namespace {

TEST(ShellOpen, OnlyMailTelephoneAndWebAddresses) {
  struct Case {
    std::string target;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://www.example.com", true},
      {"http://example.com/page?q=1", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"https://a/", true},
      // a word character then at least one more character
      {"https://a", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"http://-x.example.com", false},
      {"mailto:", false},
      {"tel:+8612345", false},
      // other schemes and shapes
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"varnetta://app/index.html", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  // Each target is checked on its own and printed when it fails, so a wrong case names itself
  // without stopping the rest.
  for (const auto& c : cases) EXPECT_EQ(varnetta::app::shell_open_allowed(c.target), c.allowed) << c.target;
}

}  // namespace

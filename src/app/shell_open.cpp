/*
 * Tests a target against shell_open_scope, using a pattern compiled once on the first call and
 * then reused.
 */
#include "app/shell_open.h"

#include <re2/re2.h>

namespace varnetta::app {

bool shell_open_allowed(std::string_view target) {
  static const RE2* scope = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(shell_open_scope, options);
  }();
  // The pattern's leading ^ keeps this partial match anchored at the target's start.
  return RE2::PartialMatch(target, *scope);
}

}  // namespace varnetta::app

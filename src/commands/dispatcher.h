#pragma once
// The one handler of page invocations: matches the command name, decodes the
// arguments, and runs the command inline or as a task on the task runtime.
#include <span>
#include <string_view>

#include <simdjson.h>

#include "commands/host.h"
#include "engine/error.h"

namespace varnetta::commands {

// Answers the invocation exactly once: before returning for inline commands and
// rejections of unknown names, later (from a task runtime thread) for the others.
void dispatch_command(Invocation invocation);

// The names of the commands, in table order.
std::span<const std::string_view> command_names();

// Decodes `arguments` as those of `command` exactly as dispatching would, and starts
// nothing. Fails with the rejection text dispatching would give.
engine::Result<void> decode_command_arguments(std::string_view command, const simdjson::padded_string& arguments);

}  // namespace varnetta::commands

/*
 * Routes each page invocation through a fixed table of thirteen commands, found by exact name. An
 * inline command runs and answers on the calling thread; a task command is wrapped in a shared
 * PendingInvocation and posted to the task runtime, where run_task turns an escaping
 * std::exception into the answer. decode_command_arguments does the same lookup and parse but runs
 * only the row's check, and command_names gives the names in table order.
 */
#include "commands/dispatcher.h"

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "commands/arguments.h"
#include "commands/commands.h"
#include "commands/runtime.h"

namespace varnetta::commands {
namespace {

// The command table: every name a page may invoke, and what runs for it. Each command's
// arguments, decoding and body are in the file named after it (commands.h).

struct Command {
  std::string_view name;
  InlineRun run_inline;  // exactly one of run_inline, run_task
  TaskRun run_task;
  Check check;  // decoding alone; null for commands without arguments
};

// The array's size is the count of rows below; adding or removing a command means changing both.
const std::array<Command, 13> kCommands{{
    {"open_file", run_open_file, nullptr, nullptr},
    {"clear_data", run_clear_data, nullptr, nullptr},
    {"read_excel_file", run_read_excel_file, nullptr, check_read_excel_file},
    {"cleaning_balance", run_cleaning_balance, nullptr, check_cleaning_balance},
    {"cleaning_chronological", run_cleaning_chronological, nullptr, check_keyed_cleaning},
    {"cleaning_auxiliary", run_cleaning_auxiliary, nullptr, check_keyed_cleaning},
    {"cleaning_subsidiary", run_cleaning_subsidiary, nullptr, check_keyed_cleaning},
    {"request_version", nullptr, run_request_version, nullptr},
    {"get_file_info", nullptr, run_get_file_info, check_get_file_info},
    {"get_config", nullptr, run_get_config, check_get_config},
    {"save_config", nullptr, run_save_config, check_save_config},
    {"clear_readed_excel_file", nullptr, run_clear_readed_excel_file, check_clear_readed_excel_file},
    {"save_excel_file", nullptr, run_save_excel_file, check_save_excel_file},
}};

// Whole name, byte for byte, case included.
const Command* find_command(std::string_view name) {
  // A linear scan in table order, so a name listed twice would always resolve to its first row.
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "command `" + std::string(name) + "` not found"; }

void run_task(TaskRun run, const PendingPtr& pending) {
  try {
    run(pending);
  } catch (const std::exception& e) {
    // Only std::exception is caught; the text is the invocation's name, " failed: " and what(),
    // e.g. "get_config failed: " followed by the exception's message.
    pending->answer(engine::fail(pending->invocation().name() + " failed: " + e.what()));
  }
}

}  // namespace

void dispatch_command(Invocation invocation) {
  const Command* command = find_command(invocation.name());
  if (!command) return invocation.reject(not_found_text(invocation.name()));
  // Inline commands take the invocation by reference on this thread; they answer it or hand it on
  // themselves.
  if (command->run_inline) return command->run_inline(invocation);

  // The task owns the whole invocation; the dispatcher keeps nothing of it.
  auto pending = std::make_shared<PendingInvocation>(std::move(invocation));
  TaskRun run = command->run_task;
  // The lambda holds its own copy of the shared pointer, so the PendingInvocation lives until the
  // task ends, whatever happens here.
  auto posted = post_task([run, pending]() { run_task(run, pending); });
  // A refused post is answered at once; when `pending` is then released, its destructor sees the
  // invocation answered and rejects nothing more.
  if (!posted) pending->answer(std::unexpected(std::move(posted.error())));
}

std::span<const std::string_view> command_names() {
  // Built once, on the first call, by a function-local static; the returned span points into that
  // static array and stays valid for the program's life.
  static const auto names = [] {
    std::array<std::string_view, kCommands.size()> out{};
    for (size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].name;
    return out;
  }();
  return names;
}

engine::Result<void> decode_command_arguments(std::string_view command_name, const simdjson::padded_string& arguments) {
  const Command* command = find_command(command_name);
  if (!command) return engine::fail(not_found_text(command_name));
  // Commands without a check accept any arguments, even text that is not JSON, since nothing is
  // parsed.
  if (!command->check) return {};
  // The row's name equals the invocation's (exact match), so a parse failure reads as it would
  // when dispatching.
  auto parsed = Arguments::parse(command->name, arguments);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return command->check(*parsed);
}

}  // namespace varnetta::commands

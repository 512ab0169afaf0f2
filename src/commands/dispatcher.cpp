#include "commands/dispatcher.h"

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "commands/arguments.h"
#include "commands/commands.h"
#include "commands/runtime.h"
#include "commands/stores.h"

namespace varnetta::commands {
namespace {

constexpr std::string_view kNull = "null";

// An invocation owned by a task. Answers may come from any thread; an invocation that
// its body let go of without answering is rejected rather than left hanging.
class PendingInvocation {
 public:
  explicit PendingInvocation(Invocation invocation) : invocation_(std::move(invocation)) {}
  ~PendingInvocation() {
    if (!invocation_.answered()) invocation_.reject(invocation_.name() + " ended without an answer");
  }
  PendingInvocation(const PendingInvocation&) = delete;
  PendingInvocation& operator=(const PendingInvocation&) = delete;

  const Invocation& invocation() const { return invocation_; }

  void answer(JsonAnswer answer) {
    std::lock_guard lock(mutex_);
    if (answer) invocation_.resolve(std::move(*answer));
    else invocation_.reject(std::move(answer.error().text));
  }

 private:
  std::mutex mutex_;
  Invocation invocation_;
};

using PendingPtr = std::shared_ptr<PendingInvocation>;

AnswerCallback answer_callback(PendingPtr pending) {
  return [pending = std::move(pending)](JsonAnswer answer) { pending->answer(std::move(answer)); };
}

// ---- Inline commands: run on the window's thread and answer before returning, except
// open_file, which answers when the help viewer it started has exited.

void run_open_file(Invocation& invocation) {
  open_file_body(answer_callback(std::make_shared<PendingInvocation>(std::move(invocation))));
}

void run_clear_data(Invocation& invocation) {
  clear_data();
  invocation.resolve(std::string(kNull));
}

// Decodes with `decode`, rejecting at the first failure; otherwise runs `start`.
template <class Args, class Start>
void decode_then(Invocation& invocation, engine::Result<Args> (*decode)(const Arguments&), Start&& start) {
  auto parsed = Arguments::parse(invocation.name(), invocation.arguments().text(), invocation.arguments().member());
  if (!parsed) return invocation.reject(std::move(parsed.error().text));
  auto args = decode(*parsed);
  if (!args) return invocation.reject(std::move(args.error().text));
  std::forward<Start>(start)(std::move(*args));
}

void run_read_excel_file(Invocation& invocation) {
  decode_then(invocation, decode_read_excel_args, [&](ReadExcelArgs a) {
    read_excel_file(std::move(a.path), std::move(a.sheet), std::move(a.sheetType), invocation.window());
    invocation.resolve(std::string(kNull));
  });
}

engine::Result<CleaningArgs> decode_balance_cleaning(const Arguments& args) { return decode_cleaning_args(args, false); }
engine::Result<CleaningArgs> decode_keyed_cleaning(const Arguments& args) { return decode_cleaning_args(args, true); }

void run_cleaning_balance(Invocation& invocation) {
  decode_then(invocation, decode_balance_cleaning, [&](CleaningArgs a) {
    cleaning_balance(std::move(a.data), std::move(a.columns), std::move(a.clearing), std::move(a.selectType),
                     invocation.window());
    invocation.resolve(std::string(kNull));
  });
}

template <void (*Starter)(engine::JsonRows, engine::JsonList, engine::ClearingBalance, std::string, std::string,
                          WindowHandle)>
void run_keyed_cleaning(Invocation& invocation) {
  decode_then(invocation, decode_keyed_cleaning, [&](CleaningArgs a) {
    Starter(std::move(a.data), std::move(a.columns), std::move(a.clearing), std::move(a.selectType),
            std::move(a.filePath), invocation.window());
    invocation.resolve(std::string(kNull));
  });
}

// ---- Tasks: run on a task runtime thread, decode there, answer through the callback.

template <class Args, class Body>
void task_decode_then(const PendingPtr& pending, engine::Result<Args> (*decode)(const Arguments&), Body&& body) {
  const Invocation& invocation = pending->invocation();
  auto parsed = Arguments::parse(invocation.name(), invocation.arguments().text(), invocation.arguments().member());
  if (!parsed) return pending->answer(std::unexpected(std::move(parsed.error())));
  auto args = decode(*parsed);
  if (!args) return pending->answer(std::unexpected(std::move(args.error())));
  std::forward<Body>(body)(std::move(*args));
}

void task_request_version(const PendingPtr& pending) {
  request_version_body(task_executor(), answer_callback(pending));
}

void task_get_file_info(const PendingPtr& pending) {
  task_decode_then(pending, decode_get_file_info_args, [&](GetFileInfoArgs a) {
    get_file_info_body(std::move(a.folderPath), answer_callback(pending));
  });
}

void task_get_config(const PendingPtr& pending) {
  task_decode_then(pending, decode_get_config_args, [&](GetConfigArgs a) {
    get_config_body(std::move(a.filePath), std::move(a.sheetType), answer_callback(pending));
  });
}

void task_save_config(const PendingPtr& pending) {
  task_decode_then(pending, decode_save_config_args, [&](SaveConfigArgs a) {
    save_config_body(std::move(a.fileName), std::move(a.sheetName), std::move(a.columns), std::move(a.clearing),
                     std::move(a.borrowing), a.checkbox, answer_callback(pending));
  });
}

void task_clear_readed_excel_file(const PendingPtr& pending) {
  task_decode_then(pending, decode_clear_readed_args, [&](ClearReadedArgs a) {
    clear_readed_excel_file(a.path, a.old);
    pending->answer(std::string(kNull));
  });
}

void task_save_excel_file(const PendingPtr& pending) {
  task_decode_then(pending, decode_save_excel_args, [&](SaveExcelArgs a) {
    save_excel_file_body(std::move(a.selectType), std::move(a.filePath), pending->invocation().window(),
                         answer_callback(pending));
  });
}

// ---- The command table.

using InlineRun = void (*)(Invocation&);
using TaskRun = void (*)(const PendingPtr&);
using Check = engine::Result<void> (*)(const Arguments&);

struct Command {
  std::string_view name;
  InlineRun run_inline;  // exactly one of run_inline, run_task
  TaskRun run_task;
  Check check;           // decoding alone; null for commands without arguments
};

template <class Args, engine::Result<Args> (*Decode)(const Arguments&)>
engine::Result<void> check(const Arguments& args) {
  auto decoded = Decode(args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

const std::array<Command, 13> kCommands{{
    {"open_file", run_open_file, nullptr, nullptr},
    {"clear_data", run_clear_data, nullptr, nullptr},
    {"read_excel_file", run_read_excel_file, nullptr, check<ReadExcelArgs, decode_read_excel_args>},
    {"cleaning_balance", run_cleaning_balance, nullptr, check<CleaningArgs, decode_balance_cleaning>},
    {"cleaning_chronological", run_keyed_cleaning<cleaning_chronological>, nullptr,
     check<CleaningArgs, decode_keyed_cleaning>},
    {"cleaning_auxiliary", run_keyed_cleaning<cleaning_auxiliary>, nullptr, check<CleaningArgs, decode_keyed_cleaning>},
    {"cleaning_subsidiary", run_keyed_cleaning<cleaning_subsidiary>, nullptr,
     check<CleaningArgs, decode_keyed_cleaning>},
    {"request_version", nullptr, task_request_version, nullptr},
    {"get_file_info", nullptr, task_get_file_info, check<GetFileInfoArgs, decode_get_file_info_args>},
    {"get_config", nullptr, task_get_config, check<GetConfigArgs, decode_get_config_args>},
    {"save_config", nullptr, task_save_config, check<SaveConfigArgs, decode_save_config_args>},
    {"clear_readed_excel_file", nullptr, task_clear_readed_excel_file,
     check<ClearReadedArgs, decode_clear_readed_args>},
    {"save_excel_file", nullptr, task_save_excel_file, check<SaveExcelArgs, decode_save_excel_args>},
}};

// Whole name, byte for byte, case included.
const Command* find_command(std::string_view name) {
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
    pending->answer(engine::fail(pending->invocation().name() + " failed: " + e.what()));
  }
}

}  // namespace

void dispatch_command(Invocation invocation) {
  const Command* command = find_command(invocation.name());
  if (!command) return invocation.reject(not_found_text(invocation.name()));
  if (command->run_inline) return command->run_inline(invocation);

  // The task owns the whole invocation; the dispatcher keeps nothing of it.
  auto pending = std::make_shared<PendingInvocation>(std::move(invocation));
  TaskRun run = command->run_task;
  auto posted = post_task([run, pending]() { run_task(run, pending); });
  if (!posted) pending->answer(std::unexpected(std::move(posted.error())));
}

std::span<const std::string_view> command_names() {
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
  if (!command->check) return {};
  auto parsed = Arguments::parse(command->name, arguments);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return command->check(*parsed);
}

}  // namespace varnetta::commands

// save_excel_file: writes the import workbooks of every cleaned table into the chosen
// file (write_output_workbooks), reporting by the run's events and answering null.
#include "commands/commands.h"
#include "commands/environment.h"
#include "commands/memory.h"
#include "commands/runtime.h"
#include "commands/stores.h"
#include "engine/output/output_run.h"

namespace varnetta::commands {

namespace {

struct SaveExcelArgs {
  std::optional<engine::BalanceStyle> style;  // none: a text the run refuses
  std::string filePath;
};

engine::Result<SaveExcelArgs> decode_save_excel_args(const Arguments& args) {
  SaveExcelArgs out;
  std::string select_type;
  VARNETTA_DECODE(select_type, args.text("selectType"));
  out.style = engine::balance_style_of(select_type);
  VARNETTA_DECODE(out.filePath, args.text("filePath"));
  return out;
}

// Events of a run whose window is gone have nowhere to go.
class NoWindow : public Window {
 public:
  void emit(std::string_view, std::string) override {}
};

void save_excel_file_body(std::optional<engine::BalanceStyle> style, std::string filePath, WindowHandle window,
                          AnswerCallback done) {
  NoWindow nowhere;
  engine::EventSink& sink = window ? static_cast<engine::EventSink&>(*window) : nowhere;
  auto folder = usable_temp_dir(command_env());
  if (!folder) {
    emit_text(window, "write_error", folder.error().text);
    return done(std::string("null"));
  }
  engine::output::OutputRunOptions options;
  options.temp_dir = std::move(*folder);
  // Save threads are background work like the workers: the harness waits for them, and
  // a run that ends early leaves them writing on their own.
  options.start_thread = [](std::move_only_function<void()> work) { return start_detached(std::move(work)); };
  auto outcome = engine::output::write_output_workbooks(sink, stores(), style, filePath, options);
  // The run's sheets, strings and compressed pieces are all freed by now.
  release_free_memory();
  if (!outcome) emit_text(window, "write_error", outcome.error().text);
  done(std::string("null"));
}

}  // namespace

void run_save_excel_file(const PendingPtr& pending) {
  task_decode_then(pending, decode_save_excel_args, [&](SaveExcelArgs a) {
    save_excel_file_body(a.style, std::move(a.filePath), pending->invocation().window(), answer_callback(pending));
  });
}

engine::Result<void> check_save_excel_file(const Arguments& args) {
  return check<SaveExcelArgs, decode_save_excel_args>(args);
}

}  // namespace varnetta::commands

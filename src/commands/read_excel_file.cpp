// read_excel_file: reads one sheet of a workbook on a thread of its own and sends its rows
// to the mapping page of the kind the page named, or tells the page why not.
#include "commands/read_excel_file.h"

#include <atomic>
#include <utility>

#include "commands/commands.h"
#include "engine/data_kind.h"
#include "engine/workbook/sheet_reading.h"
#include "engine/workbook/sheet_rows_json.h"

namespace varnetta::commands {

namespace {

struct ReadExcelArgs {
  std::string path, sheet, sheetType;
};

engine::Result<ReadExcelArgs> decode_read_excel_args(const Arguments& args) {
  ReadExcelArgs out;
  VARNETTA_DECODE(out.path, args.text("path"));
  VARNETTA_DECODE(out.sheet, args.text("sheet"));
  VARNETTA_DECODE(out.sheetType, args.text("sheetType"));
  return out;
}

// The data event that carries a sheet of each kind to that kind's mapping page.
std::string_view data_event(engine::DataKind kind) {
  switch (kind) {
    case engine::DataKind::balance: return "balance_data";
    case engine::DataKind::journal: return "voucher_data";
    case engine::DataKind::auxiliary_balance: return "auxiliary_data";
    case engine::DataKind::auxiliary_detail: return "subsidiary_data";
  }
  return {};
}

std::atomic<std::uint64_t> newest_read{0};

}  // namespace

std::uint64_t begin_read() { return newest_read.fetch_add(1) + 1; }

bool is_newest_read(std::uint64_t read) { return read == 0 || read == newest_read.load(); }

void read_excel_file_worker(ReadExcelJob job) {
  // The sheet is read before the kind is looked at, so a reading failure is reported as
  // such whatever the page asked for.
  auto sheet = guarded("read_excel_file", [&] {
    return engine::workbook::read_excel_sheet(std::move(job.path), std::move(job.sheet));
  });
  // A page that asked for another sheet since then hears nothing of this one.
  if (!is_newest_read(job.read)) return;
  if (!sheet) return emit_text(job.window, "read_excel_error", sheet.error().text);

  auto kind = engine::data_kind_from_name(job.sheetType);
  if (!kind) return emit_text(job.window, "read_excel_error", "没有可读取的文件");

  auto payload = guarded("read_excel_file", [&] { return engine::workbook::sheet_rows_to_json(*sheet); });
  // The rows can be large; they are not needed once written out.
  sheet = engine::workbook::SheetRows{};
  if (!payload) return emit_text(job.window, "read_excel_error", payload.error().text);
  if (!job.window || !is_newest_read(job.read)) return;
  try {
    job.window->emit(data_event(*kind), std::move(*payload));
  } catch (const std::exception& e) {
    // The page waits for one of the two events: when the rows cannot be handed over
    // (no memory for a copy of them), it hears why. The payload is gone by now.
    payload = std::string();
    emit_text(job.window, "read_excel_error",
              std::string("read_excel_file failed: the rows could not be sent: ") + e.what());
  }
}

void run_read_excel_file(Invocation& invocation) {
  decode_then(invocation, decode_read_excel_args, [&](ReadExcelArgs a) {
    ReadExcelJob job{std::move(a.path), std::move(a.sheet), std::move(a.sheetType), invocation.window(), begin_read()};
    // Answered before the worker starts, so every event of this read reaches the page
    // after the answer: the page takes nothing sent before it.
    invocation.resolve(std::string(kNullAnswer));
    start_worker(read_excel_file_worker, std::move(job), "read_excel_error");
  });
}

engine::Result<void> check_read_excel_file(const Arguments& args) {
  return check<ReadExcelArgs, decode_read_excel_args>(args);
}

}  // namespace varnetta::commands

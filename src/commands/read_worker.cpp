/*
 * Each read_excel_file worker here only sends read_excel_error with the not-available text.
 */
#include "commands/commands.h"

namespace varnetta::commands {

void read_excel_file_worker(ReadExcelJob job) {
  emit_text(job.window, "read_excel_error", not_available_text("read_excel_file"));
}

}  // namespace varnetta::commands

// Until the .xls reader joins the engine, .xls workbooks are refused with a clear reason.
// Once its header exists this file compiles to nothing.
#if !__has_include("engine/workbook/xls_reader.h")
#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

Result<std::unique_ptr<WorkbookReader>> open_xls(const std::string&) {
  return fail("Failed to open .xls file: this build has no .xls reader");
}

}  // namespace varnetta::engine::workbook
#endif

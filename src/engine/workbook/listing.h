#pragma once
// The workbooks lying directly in a folder, each with the name of its first sheet.
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/payload.h"

namespace varnetta::engine::workbook {

// The text that replaces every failure of a listing.
inline constexpr const char* LISTING_FAILED_TEXT = "该文件夹下有excel文件处于打开状态,请关闭后重试.";

// Files named *.xlsx or *.xls (case-sensitive) directly in `folder`, in the order the
// folder yields them, leaving out workbooks without sheets. A folder that cannot be
// listed gives an empty list; a workbook that cannot be opened fails the whole scan.
Result<std::vector<ExcelData>> scan_excel_folder(const std::string& folder);

// The scan with any failure replaced by LISTING_FAILED_TEXT.
Result<std::vector<ExcelData>> list_excel_files(std::string folder);

}  // namespace varnetta::engine::workbook

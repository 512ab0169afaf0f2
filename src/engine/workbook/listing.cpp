/*
 * Walks one folder's entries, opens each .xlsx or .xls file with the matching reader and records
 * its path with its first sheet name; list_excel_files wraps the scan so that any returned or
 * thrown failure becomes one fixed text.
 */
#include "engine/workbook/listing.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

Result<std::vector<ExcelData>> scan_excel_folder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<ExcelData> found;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the scan, keeping the workbooks already found.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code status_ec;
    if (!entry.is_regular_file(status_ec) || status_ec) continue;  // follows links; skips folders
    const std::string name = entry.path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // Taken after the last dot, so "a.b.xls" gives "xls"; the comparison below is case-sensitive,
    // so "A.XLS" is skipped.
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension != "xlsx" && extension != "xls") continue;
    // Joined with this platform's separator, unless the folder already ends in one.
    const std::string path = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    auto reader = extension == "xlsx" ? open_xlsx(path) : open_xls_for_listing(path);
    // One workbook that fails to open ends the whole scan with its error.
    if (!reader) return std::unexpected(reader.error());
    const auto& sheets = (*reader)->sheet_names();
    if (sheets.empty()) continue;
    found.push_back(ExcelData{path, sheets.front(), ""});
  }
  return found;
}

Result<std::vector<ExcelData>> list_excel_files(std::string folder) {
  try {
    auto scanned = scan_excel_folder(folder);
    // An error result falls through to the same fixed text as an exception.
    if (scanned) return scanned;
  } catch (const std::exception&) {
    // Any failure of the scan has one text for the user.
  }
  return fail(LISTING_FAILED_TEXT);
}

}  // namespace varnetta::engine::workbook

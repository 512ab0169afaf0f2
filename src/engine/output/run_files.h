#pragma once
// The files an output run handles besides its workbooks: the template it writes out and
// reads back, the output folder it checks first, and what killed saves left behind there.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/output/xlsx_writer.h"

namespace varnetta::engine::output {

// The file that shows the output folder takes new files; removed at once.
inline constexpr std::string_view kProbePrefix = ".varnetta-probe.";

// Writes the template where the run reads it back. A fresh file renamed over the fixed
// name: an existing entry of that name (a link planted in a shared temporary folder,
// say) is replaced, never written through.
Result<void> write_template_file(const std::filesystem::path& target, std::span<const std::byte> bytes);

Result<std::shared_ptr<const TemplatePackage>> read_template_file(const std::filesystem::path& file);

// The hidden temporary name a save gives an output workbook of this extension
// (".report-2.xlsx.Ab12Cd"); what a killed save leaves behind.
bool is_output_temporary(std::string_view name, std::string_view extension);

// The output folder must take new files: checked once, before any sheet is written,
// rather than found out by the first save after all the work.
Result<void> check_output_folder(const std::string& folder);

}  // namespace varnetta::engine::output

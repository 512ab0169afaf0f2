#pragma once
// The file of saved column mappings: one JSON object in the temporary folder, keyed by
// source workbook path, then by data kind, holding what a mapping page saved for it.
// Every reader and writer of the file in this process takes one lock, so a save is a
// whole read-modify-write and a lookup never sees half of one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/error.h"
#include "engine/json_value.h"
#include "engine/payload.h"

namespace varnetta::commands {

inline constexpr std::string_view kSettingsFileName = "varnetta_temp.json";

// The most the settings file may hold. A saved mapping of 40 columns takes about 4 KB,
// so this is room for some four thousand workbooks, far more than anyone keeps; it
// stops a link to a device or a planted file from filling memory.
inline constexpr uint64_t kSettingsFileLimit = uint64_t(16) << 20;

// `folder` joined with "varnetta_temp.json".
std::filesystem::path settings_file_path(const std::filesystem::path& folder);

// The file's text for `document`: two-space indent, `"key": value`, members in
// insertion order, non-ASCII written as is, no line end after the last brace.
std::string format_settings(const nlohmann::ordered_json& document);

// Saves one mapping under `fileName` → `sheetName`, replacing whatever the file held
// under `fileName` (other kinds of that file included) in place, or appending it.
// The new text goes to a fresh file in the same folder that is renamed over the old
// one, so the file is always either the old or the new document.
// Content that is empty, JSON null, not JSON or not an object starts a fresh document;
// unless it was empty or null, the old content is first kept as
// "varnetta_temp.json.damaged" beside it. Fails, writing nothing, when an element of
// `columns` or `borrowing` does not decode or the file cannot be read or written.
engine::Result<void> write_config(const std::filesystem::path& folder, std::string_view fileName,
                                  std::string_view sheetName, const engine::JsonList& columns,
                                  const engine::ClearingBalance& clearing, const engine::JsonList& borrowing,
                                  bool checkbox);

// The answer of a lookup as JSON text: [200,<stored value>] when the document holds an
// object under `filePath` with a member `sheetType`, otherwise [201,null]. A missing
// file is created holding "{}"; content that does not parse is left as it is. Fails
// only when an existing file cannot be read.
engine::Result<std::string> read_config(const std::filesystem::path& folder, std::string_view filePath,
                                        std::string_view sheetType);

// --- The document work of the two, apart from the file, so it can be checked on any bytes.

// One saved mapping: the titles and badges of `columns`, the options of `clearing`, the
// direction texts of `borrowing` and the tick box, keys in their fixed order.
nlohmann::ordered_json saved_mapping(const std::vector<engine::ColumnsObject>& columns,
                                     const engine::ClearingBalance& clearing,
                                     const std::vector<engine::Borrowing>& borrowing, bool checkbox);

struct SettingsUpdate {
  std::string text;    // the file's new content
  bool discards_data;  // the old content was neither blank, JSON null nor an object
};

// `content` with `entry` saved under `fileName` → `sheetName`.
SettingsUpdate update_settings(std::string_view content, std::string_view fileName, std::string_view sheetName,
                               nlohmann::ordered_json entry);

// The lookup's answer for `content` ([200,<value>] or [201,null]).
std::string lookup_settings(std::string_view content, std::string_view filePath, std::string_view sheetType);

}  // namespace varnetta::commands

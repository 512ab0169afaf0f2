#pragma once
// SheetRows as the JSON the pages receive: an array of rows, each an array of null,
// true/false, numbers and strings. Large sheets are written in parallel pieces.
#include <string>
#include <string_view>

#include "engine/workbook/sheet_reading.h"

namespace varnetta::engine::workbook {

std::string sheet_rows_to_json(const SheetRows& rows);

// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace varnetta::engine::workbook

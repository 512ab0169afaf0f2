#pragma once
// SheetRows as the JSON the pages receive: an array of rows, each an array of null,
// true/false, numbers and strings. Large sheets are written in parallel pieces.
#include <string>
#include <string_view>

#include "engine/workbook/sheet_reading.h"

namespace varnetta::engine::workbook {

// The most bytes of JSON one sheet may make: 1 GiB, about four times what a journal of
// 1,000,000 lines by 20 columns makes, and still a text the page can hold. Counting
// stops soon after the bound, so a sheet asking for a terabyte is refused at once.
inline constexpr size_t MAX_ROWS_JSON_BYTES = size_t(1) << 30;

Result<std::string> sheet_rows_to_json(const SheetRows& rows, size_t max_bytes = MAX_ROWS_JSON_BYTES);

// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace varnetta::engine::workbook

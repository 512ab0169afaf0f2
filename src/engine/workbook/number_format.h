#pragma once
// Which number formats turn a cell's number into a date or a duration. Shared by the
// .xlsx and .xls readers, which both store formats as a built-in id or a format code.
#include <cstdint>
#include <string_view>

namespace varnetta::engine::workbook {

enum class NumberFormatKind : uint8_t { Number, Date, Duration };

// Built-in format ids (those a workbook may use without storing their code).
NumberFormatKind classify_builtin_format(uint32_t id);

// A format code as stored in the workbook, e.g. `yyyy"年"m"月"d"日"` or `[h]:mm`.
NumberFormatKind classify_format_code(std::string_view code);

}  // namespace varnetta::engine::workbook

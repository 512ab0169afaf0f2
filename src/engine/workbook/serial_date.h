#pragma once
// Spreadsheet day serials (1900 system) as calendar dates.
#include <cstddef>
#include <optional>
#include <string>

namespace varnetta::engine::workbook {

// "YYYY-MM-DD" of 1900-01-01 plus (serial - 2) days, the count truncated toward zero.
// The time of day is dropped; serials 1 to 60 come out one day before what a spreadsheet
// shows (it counts a 29 February 1900 that never was). Not-a-number counts as 0 days.
// Empty when the date falls outside the years 1 to 9999, which have no four-digit form.
std::optional<std::string> excel_serial_to_date(double serial);

// The same into `out` (10 bytes); false outside the years 1 to 9999.
bool excel_serial_to_date(double serial, char* out);

}  // namespace varnetta::engine::workbook

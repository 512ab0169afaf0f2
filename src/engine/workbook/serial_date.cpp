#include "engine/workbook/serial_date.h"

#include <cmath>
#include <cstdint>

namespace varnetta::engine::workbook {

namespace {

// Days from 1970-01-01 of 1900-01-01 and of the first and last days with four-digit years.
constexpr int64_t DAY_1900 = -25567;
constexpr int64_t DAY_FIRST = -719162;  // 0001-01-01
constexpr int64_t DAY_LAST = 2932896;   // 9999-12-31

// Proleptic Gregorian date of a day count from 1970-01-01 (after Howard Hinnant's algorithm).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

bool excel_serial_to_date(double serial, char* out) {
  // Truncation toward zero that saturates and maps not-a-number to 0, like a checked cast.
  const double shifted = std::trunc(serial - 2);
  int64_t days = 0;
  if (std::isnan(shifted)) days = 0;
  else if (shifted >= 9.2e18) days = INT64_MAX;
  else if (shifted <= -9.2e18) days = INT64_MIN;
  else days = int64_t(shifted);
  if (days > DAY_LAST - DAY_1900 || days < DAY_FIRST - DAY_1900) return false;
  int64_t y;
  unsigned m, d;
  civil_from_days(DAY_1900 + days, y, m, d);
  out[0] = char('0' + y / 1000);
  out[1] = char('0' + y / 100 % 10);
  out[2] = char('0' + y / 10 % 10);
  out[3] = char('0' + y % 10);
  out[4] = '-';
  out[5] = char('0' + m / 10);
  out[6] = char('0' + m % 10);
  out[7] = '-';
  out[8] = char('0' + d / 10);
  out[9] = char('0' + d % 10);
  return true;
}

std::optional<std::string> excel_serial_to_date(double serial) {
  std::string text(10, '\0');
  if (!excel_serial_to_date(serial, text.data())) return std::nullopt;
  return text;
}

}  // namespace varnetta::engine::workbook

/*
 * Checks how a cell's number format is classified as Number, Date or Duration, both from a
 * built-in format id and from a format code string. The code cases show several rules. Letters
 * inside quotes or after a backslash do not make a date. Bracketed colour, locale and similar tags
 * are passed over. A bracketed elapsed unit such as [h] or [mm] marks a Duration, while plain date
 * or time letters mark a Date.
 */
#include "engine/workbook/number_format.h"

#include <gtest/gtest.h>

namespace varnetta::engine::workbook {
namespace {

using K = NumberFormatKind;

TEST(NumberFormat, BuiltinIds) {
  struct Case {
    uint32_t id;
    K kind;
  };
  // The ids sit on both sides of each edge between kinds: 13 and 14, 36 and 37, 45 to 47 around
  // the single Duration id 46, 49 and 50, and 58 and 59.
  for (auto [id, kind] :
       {Case{0, K::Number}, Case{2, K::Number}, Case{13, K::Number}, Case{14, K::Date}, Case{22, K::Date},
        Case{27, K::Date}, Case{36, K::Date}, Case{37, K::Number}, Case{45, K::Date}, Case{46, K::Duration},
        Case{47, K::Date}, Case{49, K::Number}, Case{50, K::Date}, Case{58, K::Date}, Case{59, K::Number}}) {
    EXPECT_EQ(classify_builtin_format(id), kind) << id;
  }
}

TEST(NumberFormat, FormatCodes) {
  struct Case {
    const char* code;
    K kind;
  };
  for (auto [code, kind] : {
           Case{"General", K::Number},
           Case{"0.00", K::Number},
           Case{"#,##0.00_);[Red]\\(#,##0.00\\)", K::Number},
           Case{"0.00E+00", K::Number},
           Case{"@", K::Number},
           Case{"\"day\"0", K::Number},  // letters inside quotes are literal
           Case{"0\\d", K::Number},      // escaped letter is literal
           Case{"[Red]0.00;[Blue]-0.00", K::Number},
           Case{"[$-804]0.00", K::Number},
           Case{"_(* #,##0_)", K::Number},
           Case{"yyyy-mm-dd", K::Date},
           Case{"yyyy\"年\"m\"月\"d\"日\"", K::Date},
           Case{"[$-804]yyyy\"年\"m\"月\"", K::Date},
           Case{"[DBNum1][$-804]m\"月\"d\"日\"", K::Date},
           Case{"m/d/yy h:mm", K::Date},
           Case{"h:mm:ss AM/PM", K::Date},
           Case{"yyyy/m/d;@", K::Date},
           Case{"[h]:mm", K::Duration},
           Case{"[mm]:ss", K::Duration},
           Case{"[hh]:mm:ss", K::Duration},
       }) {
    EXPECT_EQ(classify_format_code(code), kind) << code;
  }
}

}  // namespace
}  // namespace varnetta::engine::workbook

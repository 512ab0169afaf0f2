#include "engine/workbook/sheet_rows_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <simdjson.h>

namespace varnetta::engine::workbook {
namespace {

SheetCell text(std::string_view s) { return SheetCell::of_text(s); }
SheetCell number(double v) { return SheetCell::of_number(v); }
SheetCell integer(int64_t v) { return SheetCell::of_integer(v); }
TEST(SheetRowsJson, EmptySheetIsAnEmptyArray) { EXPECT_EQ(sheet_rows_to_json(SheetRows{}), "[]"); }

// What we write parses back to the same values, whatever the text holds.
TEST(SheetRowsJson, ParsesBackToTheSameValues) {
  const std::vector<std::string> texts = {"科目", "quote \" back \\ slash", std::string("nul\0ctl\x01\x1f", 9),
                                          "tab\tnew\nline", "\u2028", ""};
  const std::vector<double> numbers = {0.1, -0.25, 1e20, 5e-324, 1.7976931348623157e308, 123456.789, -0.0};
  std::vector<SheetCell> cells;
  for (const auto& t : texts) cells.push_back(text(t));
  for (double v : numbers) cells.push_back(number(v));
  cells.push_back(integer(std::numeric_limits<int64_t>::min()));
  cells.push_back(integer(std::numeric_limits<int64_t>::max()));
  cells.push_back(SheetCell::of_boolean(true));
  cells.push_back(SheetCell{});
  // Enough rows for several pieces written in parallel, joined in order.
  const size_t width = cells.size();
  const size_t rows = 9000;
  std::vector<SheetCell> all;
  for (size_t r = 0; r < rows; ++r) {
    all.insert(all.end(), cells.begin(), cells.end());
    all[r * width + width - 1] = integer(int64_t(r));
  }
  const std::string json = sheet_rows_to_json(SheetRows(width, all, {}));

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS);
  simdjson::dom::array array = root.get_array();
  ASSERT_EQ(array.size(), rows);
  size_t r = 0;
  for (simdjson::dom::element row : array) {
    simdjson::dom::array values = row.get_array();
    ASSERT_EQ(values.size(), width);
    size_t i = 0;
    for (simdjson::dom::element v : values) {
      if (i < texts.size()) {
        EXPECT_EQ(std::string_view(v.get_string()), texts[i]);
      } else if (i < texts.size() + numbers.size()) {
        EXPECT_EQ(double(v.get_double()), numbers[i - texts.size()]);
      } else if (i == texts.size() + numbers.size()) {
        EXPECT_EQ(int64_t(v.get_int64()), std::numeric_limits<int64_t>::min());
      } else if (i == texts.size() + numbers.size() + 1) {
        EXPECT_EQ(int64_t(v.get_int64()), std::numeric_limits<int64_t>::max());
      } else if (i == width - 2) {
        EXPECT_TRUE(bool(v.get_bool()));
      } else {
        EXPECT_EQ(int64_t(v.get_int64()), int64_t(r));
      }
      ++i;
    }
    ++r;
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(SheetRowsJson, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const auto& [in, out] : {Case{"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
                                Case{"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
                                Case{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
                                Case{"中\xC0\"", "\"中\xEF\xBF\xBD\\\"\""}}) {
    std::string json;
    append_json_string(json, in);
    EXPECT_EQ(json, out);
  }
}

}  // namespace
}  // namespace varnetta::engine::workbook

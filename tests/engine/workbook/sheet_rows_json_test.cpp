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
TEST(SheetRowsJson, EmptySheetIsAnEmptyArray) { EXPECT_EQ(sheet_rows_to_json(SheetRows{}).value(), "[]"); }

// What we write parses back to the same values, whatever the text holds.
TEST(SheetRowsJson, ParsesBackToTheSameValues) {
  const std::vector<std::string> texts = {
      "科目", "quote \" back \\ slash", std::string("nul\0ctl\x01\x1f", 9), "tab\tnew\nline", "\u2028", ""};
  const std::vector<double> numbers = {0.1, -0.25, 1e20, 5e-324, 1.7976931348623157e308, 123456.789, -0.0};
  std::vector<SheetCell> cells;
  for (const auto& t : texts) cells.push_back(text(t));
  // The same texts with what their readers worked out about them: written alike.
  for (const auto& t : texts) cells.push_back(SheetCell::of_text(t, text_flags_of(t)));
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
  const std::string json = sheet_rows_to_json(SheetRows(width, all, {})).value();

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
      const size_t n = 2 * texts.size();
      if (i < n) {
        EXPECT_EQ(std::string_view(v.get_string()), texts[i % texts.size()]);
      } else if (i < n + numbers.size()) {
        EXPECT_EQ(double(v.get_double()), numbers[i - n]);
      } else if (i == n + numbers.size()) {
        EXPECT_EQ(int64_t(v.get_int64()), std::numeric_limits<int64_t>::min());
      } else if (i == n + numbers.size() + 1) {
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
  for (const auto& [in, out] :
       {Case{"a\xFF"
             "b",
             "\"a\xEF\xBF\xBD"
             "b\""},
        Case{"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        Case{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, Case{"中\xC0\"", "\"中\xEF\xBF\xBD\\\"\""}}) {
    std::string json;
    append_json_string(json, in);
    EXPECT_EQ(json, out);
  }
}

// What is known of a text is found once, where the text is made; the writer trusts it.
TEST(SheetRowsJson, TextFlagsSayWhatTheWriterMaySkip) {
  EXPECT_EQ(text_flags_of("科目 1001"), text_flags::PLAIN);
  EXPECT_EQ(text_flags_of(""), text_flags::PLAIN);
  EXPECT_EQ(text_flags_of("a\"b"), text_flags::VALID_UTF8);
  EXPECT_EQ(text_flags_of("tab\t"), text_flags::VALID_UTF8);
  EXPECT_EQ(text_flags_of("a\xFF"), text_flags::NO_ESCAPES);
  EXPECT_EQ(text_flags_of("\xFF\""), 0);
  // Plain text goes out as it is; flags that say nothing leave the checks to the writer.
  std::vector<SheetCell> cells{SheetCell::of_text("a\xFF", 0), SheetCell::of_text("a\"b", text_flags::VALID_UTF8)};
  EXPECT_EQ(sheet_rows_to_json(SheetRows(2, cells, {})).value(), "[[\"a\xEF\xBF\xBD\",\"a\\\"b\"]]");
}

// The rows' text may not pass its bound; counting stops soon after it.
TEST(SheetRowsJson, TextBeyondTheBoundIsRefused) {
  const std::string long_text(1000, 'x');
  std::vector<SheetCell> cells(100'000, SheetCell::of_text(long_text, text_flags::PLAIN));
  const SheetRows rows(10, cells, {});
  const size_t whole = 10'000 * (10 * 1003 + 2) + 1;
  EXPECT_EQ(sheet_rows_to_json(rows, whole).value().size(), whole);
  EXPECT_EQ(
      sheet_rows_to_json(rows, whole - 1).error().text,
      "Failed to read the sheet: its rows make more than " + std::to_string(whole - 1) + " bytes of text for the page");
}

}  // namespace
}  // namespace varnetta::engine::workbook

/*
 * Checks how a JSON array of rows becomes a typed table: how one JSON cell becomes text, which
 * characters trimming and number cleaning keep, how an amount text becomes a rounded double, and
 * how build applies the field mapping, the row skips and the keyword filter, and what it refuses.
 * The helpers build, col and texts come from table_fixtures. build takes the rows text, a Mapping
 * of target fields and the options made by test::options. Each test walks a table of cases and
 * streams the input into every failure message, so a failing case names itself.
 */
#include "engine/frame_builder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/table_fixtures.h"
#include "engine/unicode.h"

namespace varnetta::engine {
namespace {

using test::build;
using test::col;
using test::Mapping;
using test::texts;

// Integers keep their digits up to the unsigned 64-bit limit, and whole floats get ".0". Exponent
// form is used below 1e-5 and from 1e16 in magnitude, so 0.00001 stays plain but 0.0000015 gives
// 1.5e-6, and 1e15 is written out while 1e16 is not. Strings lose their quotes and escapes; arrays
// and objects give empty text.
TEST(JsonValueToText, RendersEveryKindOfCell) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"100", "100"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"100.5", "100.5"},
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"0.00001", "0.00001"},
      {"0.0000015", "1.5e-6"},
      {"1.5e-7", "1.5e-7"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"-1e16", "-1e16"},
      {"-1.5e-7", "-1.5e-7"},
      {"9.999999999999999e-6", "9.999999999999999e-6"},  // just below 10^-5
      {"-0.00001", "-0.00001"},
      {"1e15", "1000000000000000.0"},
      {"1.25e20", "1.25e20"},
      {"123456.789", "123456.789"},
      {"\"0001\"", "0001"},
      {"\" a\\\"b \"", " a\"b "},
      {"[1,2]", ""},
      {"{\"a\":1}", ""},
  };
  for (const auto& c : cases) {
    // Each value is wrapped in a one-element array, since parse_json_array accepts only an array
    // at the top.
    auto parsed = parse_json_array(std::string("[") + c.json + "]");
    ASSERT_TRUE(parsed.has_value()) << c.json;
    EXPECT_EQ(json_value_to_text(parsed->value.at(0).value()), c.text) << c.json;
  }
}

// Trimming removes ASCII spaces and double quotes from both ends in any mix, as " \" x \" " shows,
// but not tabs or other space characters. Quotes inside the text stay, and a text of quotes alone
// becomes empty.
TEST(TextRules, TrimAndNumericCharacters) {
  struct Trim {
    const char* in;
    const char* out;
  } trims[] = {
      {"\"1001\"", "1001"},
      {" \" x \" ", "x"},
      {"a b", "a b"},
      {"\tx\t", "\tx\t"},
      {"\u00a0x\u3000", "\u00a0x\u3000"},
      {"\"\"\"", ""},
      {"", ""},
      {"a\"b", "a\"b"},
  };
  for (const auto& t : trims) EXPECT_EQ(trim_spaces_and_quotes(t.in), t.out) << t.in;

  // Only numeric code points, '-' and '.' survive. The currency sign, comma, spaces, brackets and
  // letters go, while fullwidth, circled and Roman numerals and fractions stay.
  EXPECT_EQ(keep_number_chars("¥1,2③Ⅳ½ (x)-.５"), "12③Ⅳ½-.５");
  for (char32_t cp : {U'0', U'9', U'５', U'③', U'Ⅳ', U'½', U'²', U'٣'})
    EXPECT_TRUE(is_numeric_code_point(cp)) << (int)cp;
  for (char32_t cp : {U'a', U'-', U'.', U'零', U' ', U'/'}) EXPECT_FALSE(is_numeric_code_point(cp)) << (int)cp;
  EXPECT_EQ(first_code_point("科1"), U'科');
  EXPECT_EQ(last_code_point("1科"), U'科');
  // A UTF-8 sequence cut short reads as the replacement character U+FFFD.
  EXPECT_EQ(last_code_point("\xe7\xa7"), U'\uFFFD');  // cut-off sequence
}

// Each case is checked through both the column cleaning and amount_from_text, so the two paths
// must agree. Brackets around the whole text, ASCII or fullwidth, negate. A hyphen inside the
// digits gives 0, as "1-2" does. Non-ASCII digits give 0, though keep_number_chars keeps them.
// Halves round away from zero at two decimals, so 0.125 gives 0.13 and -0.125 gives -0.13.
TEST(CleanAmount, ExamplesAndRounding) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1,234.50", 1234.5},
      {"¥-88.8", -88.8},
      {"(300.00)", -300},
      {"1-2", 0},
      {"null", 0},
      {"１２", 0},
      {"1,234.567", 1234.57},
      {"-0.004", 0},
      {"", 0},
      {"0.125", 0.13},
      {"1.005", 1},
      {"-0.125", -0.13},
      {".5", 0.5},
      {"5.", 5},
      {"-", 0},
      {".", 0},
      {"1.2.3", 0},
      {"+5", 5},
      {"①", 0},
      {"12 345", 12345},
      {"2.675", 2.68},
      {"-1.115", -1.12},
      {"9007199254740993", 9007199254740992},
      {"1e5", 15},     // letters go, the exponent with them
      {"\u22121", 1},  // only the ASCII hyphen-minus is a sign
      // Brackets around the whole text make the amount negative, as in accounts.
      {"（1,200.50）", -1200.5},
      {" (¥5) ", -5},
      {"(-3)", -3},
      {"(0.00)", 0},
      {"(300", 300},
      {"300)", 300},
      {"1(2)", 12},
  };
  std::vector<std::optional<std::string>> in;
  for (const auto& c : cases) in.emplace_back(c.text);
  // A trailing null entry checks that a missing cell becomes 0 and that the cleaned column carries
  // no nulls.
  in.emplace_back(std::nullopt);
  auto column = clean_amount_column(*Column::from_texts(in));
  ASSERT_TRUE(column.has_value());
  ASSERT_EQ((*column)->type(), ColumnType::f64);
  EXPECT_FALSE((*column)->has_nulls());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*column)->f64_at(i), cases[i].value) << cases[i].text;
    EXPECT_EQ(amount_from_text(cases[i].text), cases[i].value) << cases[i].text;
  }
  EXPECT_EQ((*column)->f64_at(std::size(cases)), 0.0);  // null gives 0
  // Digits beyond the double range give infinity rather than an error; a value far below the
  // smallest double gives 0.
  EXPECT_TRUE(std::isinf(amount_from_text(std::string(400, '9'))));
  EXPECT_EQ(amount_from_text("0." + std::string(400, '0') + "1"), 0.0);
}

TEST(CleanAmount, CellsGiveTheAmountOfTheirText) {
  // Numbers skip making their text where it reads back as the number; every kind of
  // cell must still give what its text gives, around the exponent bounds above all.
  const char* cells[] = {
      "100",
      "-5",
      "0",
      "-0.0",
      "0.125",
      "1.005",
      "2.675",
      "-1.115",
      "1e16",
      "1.5e16",
      "9999999999999998.0",
      "1e-5",
      "9.99e-6",
      "1.5e-7",
      "-2e-7",
      "0.001",
      "123456.789",
      "18446744073709551615",
      "-9223372036854775808",
      "true",
      "null",
      "\"1,234.5\"",
      "\"-0.004\"",
      "\"(3)\"",
      "[1]",
      "{\"a\":1}",
  };
  // Every row gets the code "1001", so none is dropped and table row r holds cell r. scratch is a
  // reusable string handed to json_amount.
  std::string rows = "[", scratch;
  for (const char* c : cells) rows += std::string(rows.size() > 1 ? "," : "") + "[\"1001\"," + c + "]";
  rows += "]";
  auto parsed = parse_json_array(rows);
  ASSERT_TRUE(parsed.has_value());
  auto t = build(rows, {{"科目编号"}, {"借方发生额"}}, {});
  ASSERT_TRUE(t.has_value());
  size_t r = 0;
  for (auto row : parsed->value) {
    auto cell = simdjson::dom::array(row).at(1).value();
    // The reference path renders the cell as text, then reads the amount from that text.
    const double want = amount_from_text(json_value_to_text(cell));
    // The sign bit is compared on its own because EXPECT_EQ holds 0.0 and -0.0 equal; the "-0.0"
    // cell must match the text path's sign.
    EXPECT_EQ(std::signbit(json_amount(cell, scratch)), std::signbit(want)) << cells[r];
    EXPECT_EQ(json_amount(cell, scratch), want) << cells[r];
    EXPECT_EQ(col(*t, "借方发生额")->f64_at(r), want) << cells[r];
    ++r;
  }
}

// Rows: code, name, debit, credit.
constexpr const char* kRows = R"([
  ["编号", "名称", "借", "贷"],
  ["1001", "现金", "1,000.00", "0"],
  [null, "空", "1", "1"],
  [" ", "空格", "2", "2"],
  ["\"1002\"", " 银行 小计", 3.456, null],
  [1003, "合计", "4", "4"],
  ["1004", "应收", "5", "5"]
])";

// Maps the four cells of kRows, in order, to their target fields.
const Mapping kFour = {{"科目编号"}, {"科目名称"}, {"借方发生额"}, {"贷方发生额"}};

// options(1) skips the header row. Of the rows left only the one with a null code is dropped: the
// single-space code is kept and trimmed to empty, and the quoted "1002" loses its quotes. The
// number 1003 becomes its text, and the debit 3.456 of table row 2 rounds to 3.46.
TEST(BuildDataFrame, NamesTrimsConvertsAndDropsRowsWithoutCode) {
  auto t = build(kRows, kFour, test::options(1));
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->names(), (std::vector<std::string>{"科目编号", "科目名称", "借方发生额", "贷方发生额"}));
  EXPECT_EQ(texts(*t, "科目编号"), (test::Texts{"1001", "", "1002", "1003", "1004"}));
  EXPECT_EQ(texts(*t, "科目名称"), (test::Texts{"现金", "空格", "银行 小计", "合计", "应收"}));
  EXPECT_EQ(col(*t, "借方发生额")->f64_at(0), 1000.0);
  EXPECT_EQ(col(*t, "借方发生额")->f64_at(2), 3.46);
  EXPECT_EQ(col(*t, "贷方发生额")->f64_at(2), 0.0);  // null cell: the text null, then 0
}

// The first option skips rows at the top, the second at the bottom. A negative first option keeps
// that many rows from the end, clamped to all rows, and the bottom skip then trims those: -3 with
// 1 keeps rows 7 and 8, and -99 with 8 keeps rows 0 and 1. Skips adding up to ten or more leave
// nothing, and a bottom skip of four billion does not wrap around.
TEST(BuildDataFrame, SkipsRowsAtTopAndBottom) {
  // Ten rows whose codes are their positions.
  std::string rows = "[";
  for (int i = 0; i < 10; ++i) rows += std::string(i ? "," : "") + "[\"" + std::to_string(i) + "\"]";
  rows += "]";
  struct Case {
    std::optional<int64_t> before;
    std::optional<uint32_t> after;
    test::Texts codes;
  } cases[] = {
      {2, 1, {"2", "3", "4", "5", "6", "7", "8"}},
      {std::nullopt, std::nullopt, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {0, 0, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {7, 5, {}},
      {7, 3, {}},
      {7, 2, {"7"}},
      {10, 0, {}},
      {99, 0, {}},
      {-3, std::nullopt, {"7", "8", "9"}},
      {-3, 1, {"7", "8"}},
      {-99, 8, {"0", "1"}},
      {0, 4000000000u, {}},
  };
  for (const auto& c : cases) {
    auto t = build(rows, {{"科目编号"}}, test::options(c.before, c.after));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(texts(*t, "科目编号"), c.codes) << c.before.value_or(-1000) << "/" << c.after.value_or(0);
  }
}

// Every mapping entry whose second value is 其他 is left out, whatever its target name, as the 会计日
// entry at cell 3 shows.
TEST(BuildDataFrame, RemovesColumnsMarkedOther) {
  const char* rows = R"([["x", "1001", "y", "15", "z"]])";
  Mapping m = {{"不适用", "其他", 0}, {"科目编号"}, {"不适用", "其他", 2}, {"会计日", "其他", 3}, {"业务说明"}};
  auto t = build(rows, m, {});
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->names(), (std::vector<std::string>{"科目编号", "业务说明"}));
  EXPECT_EQ(texts(*t, "业务说明"), (test::Texts{"z"}));
}

// The keywords are split at '#', and each piece is a pattern searched in the raw cell text of the
// named column; a row is dropped when any piece matches. Cells are matched as text, so "100[34]"
// drops the number cell 1003 and "1004". "^..$" drops every two-character name.
TEST(BuildDataFrame, KeywordFilter) {
  struct Case {
    std::string column_name, keywords;
    test::Texts codes;
  } cases[] = {
      {"科目名称", "小计#合计", {"1001", "", "1004"}},
      // Empty keywords are left out rather than matching every cell; none left, no filter.
      {"科目名称", "小计#", {"1001", "", "1003", "1004"}},
      {"科目名称", "#小计##合计#", {"1001", "", "1004"}},
      {"科目名称", "", {"1001", "", "1002", "1003", "1004"}},
      {"科目名称", "#", {"1001", "", "1002", "1003", "1004"}},
      {"科目名称", "^现", {"", "1002", "1003", "1004"}},
      {"科目名称", " 银行", {"1001", "", "1003", "1004"}},  // matched before trimming
      {"科目名称", "金$", {"", "1002", "1003", "1004"}},
      {"科目名称", "^..$", {"1002"}},  // "." is one character, not one byte
      {"", "小计", {"1001", "", "1002", "1003", "1004"}},
      {"没有这列", "小计", {"1001", "", "1002", "1003", "1004"}},
      {"科目编号", "100[34]", {"1001", "", "1002"}},
      // An amount column is matched on its cell texts, numbers as json_value_to_text writes them.
      {"借方发生额", "^1,0", {"", "1002", "1003", "1004"}},
      {"借方发生额", "^3\\.456$", {"1001", "", "1003", "1004"}},
  };
  for (const auto& c : cases) {
    auto t = build(kRows, kFour, test::options(1, {}, c.column_name, c.keywords));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(texts(*t, "科目编号"), c.codes) << c.column_name << " / " << c.keywords;
  }
}

// A keyword text that is no valid pattern is refused with its text, never read as
// dropping (or keeping) every row; it only matters where the filter applies.
TEST(BuildDataFrame, AnInvalidKeywordPatternIsRefused) {
  for (const char* keywords : {"(", "小计(#合计", "*"}) {
    auto t = build(kRows, kFour, test::options(1, {}, "科目名称", keywords));
    ASSERT_FALSE(t.has_value()) << keywords;
    EXPECT_EQ(t.error().text, std::string("关键字“") + keywords + "”不是有效的匹配式，请修改后重试");
  }
  EXPECT_TRUE(build(kRows, kFour, test::options(1, {}, "没有这列", "(")).has_value());
}

// Row numbers in messages count from 1. dataKey picks a cell of the row: one past the last cell
// and a repeated key are refused. So are a field count unlike the first row's cells, a repeated
// target and a missing 科目编号. The columns_json cases feed the column list as raw JSON to reach its
// parse errors.
TEST(BuildDataFrame, RejectsInputItCannotBuildFrom) {
  struct Case {
    const char* rows;
    Mapping mapping;
    const char* columns_json;  // overrides `mapping` when set
    const char* expect;        // part of the error text
  } cases[] = {
      {"[]", {{"科目编号"}}, nullptr, "没有可处理的数据行"},
      {R"([["1", "a"], ["2"]])", {{"科目编号"}, {"x"}}, nullptr, "第2行只有1个单元格"},
      {R"([["1"], "2"])", {{"科目编号"}}, nullptr, "第2行数据不是单元格数组"},
      {R"([["1"]])",
       {},
       R"([{"background":"#efefef","dataKey":0,"title":"科目编号","label":""}])",
       "missing field `width`"},
      {R"([["1"]])",
       {},
       R"([{"background":"","dataKey":-1,"title":"科目编号","label":"","width":1}])",
       "invalid value"},
      {R"([["1"]])", {}, R"([["", 0, "科目编号", ""]])", "expected struct ColumnsObject with 5 elements"},
      {R"([["1"]])", {}, R"([7])", "expected struct ColumnsObject"},
      {R"([["1", "2"]])", {{"科目编号"}, {"不适用", "其他", 5}}, nullptr, "dataKey 5"},
      {R"([["1", "2", "3"]])", {{"科目编号"}, {"不适用", "其他", 1}, {"不适用", "其他", 1}}, nullptr, "dataKey 1"},
      {R"([["1", "2"]])", {{"科目编号"}}, nullptr, "有1个目标字段，数据中有2列"},
      {R"([["1", "2"]])", {{"科目编号"}, {"科目编号"}}, nullptr, "目标字段“科目编号”重复"},
      {R"([["1", "2"]])", {{"科目名称"}, {"业务说明"}}, nullptr, "缺少必需的列：科目编号"},
  };
  for (const auto& c : cases) {
    auto t = c.columns_json ? test::build_raw(c.rows, c.columns_json, {}) : build(c.rows, c.mapping, {});
    ASSERT_FALSE(t.has_value()) << c.rows;
    EXPECT_NE(t.error().text.find(c.expect), std::string::npos) << t.error().text;
  }
}

// The first row fixes the cell count. Later rows may be longer and their extra cells go unused,
// but a shorter row is refused, as a case above shows.
TEST(BuildDataFrame, ExtraCellsBeyondTheFirstRowAreIgnored) {
  auto t = build(R"([["1"], ["2", "extra"]])", {{"科目编号"}}, {});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(texts(*t, "科目编号"), (test::Texts{"1", "2"}));
}

// Sampling every 1237th row checks positions throughout; i + 0.5 is exact in a double.
TEST(BuildDataFrame, LargeInputKeepsRowOrderAcrossChunks) {
  std::string rows = "[";
  const int n = 50000;
  for (int i = 0; i < n; ++i)
    rows += std::string(i ? "," : "") + "[\"" + std::to_string(i) + "\"," + std::to_string(i) + ".5]";
  rows += "]";
  auto t = build(rows, {{"科目编号"}, {"借方发生额"}}, {});
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->height(), static_cast<size_t>(n));
  for (int i = 0; i < n; i += 1237) {
    EXPECT_EQ(col(*t, "科目编号")->text_at(i), std::to_string(i));
    EXPECT_EQ(col(*t, "借方发生额")->f64_at(i), i + 0.5);
  }
}

TEST(BuildDataFrame, LargeInputWithDroppedRowsAcrossChunks) {
  // Rows dropped for a missing code, for a keyword and by the skips, spread over many
  // chunks; texts of varying length and quotes to trim, numbers and texts as amounts.
  const int n = 40000, before = 3, after = 5;
  std::string rows = "[";
  std::vector<std::pair<std::string, std::string>> expected;  // code, name
  std::vector<double> debits;
  for (int i = 0; i < n; ++i) {
    // Codes are missing on every seventh row from 3, alternately null and an empty string, and
    // both drop the row, unlike the single-space code of kRows. Keyword names fall on every
    // eleventh row from 5.
    const bool no_code = i % 7 == 3, keyword = i % 11 == 5;
    // Each name ends in an escaped quote that trimming removes, and each code has a leading space,
    // so the kept texts are the bare ones.
    const std::string code = std::to_string(i), name = std::string(i % 5, 'x') + (keyword ? "合计" : "名") + "\\\"";
    rows += std::string(i ? "," : "") + "[" + (no_code ? std::string(i % 2 ? "null" : "\"\"") : "\" " + code + "\"") +
            ",\"" + name + "\"," + (i % 3 ? std::to_string(i) + ".25" : "\"" + std::to_string(i) + ",000\"") + "]";
    // The skips count input positions, before any row is dropped for its code or a keyword.
    if (i < before || i >= n - after || no_code || keyword) continue;
    expected.emplace_back(code, std::string(i % 5, 'x') + "名");
    debits.push_back(i % 3 ? i + 0.25 : i * 1000.0);
  }
  rows += "]";
  auto t = build(rows, {{"科目编号"}, {"科目名称"}, {"借方发生额"}}, test::options(before, after, "科目名称", "合计"));
  ASSERT_TRUE(t.has_value()) << t.error().text;
  ASSERT_EQ(t->height(), expected.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(col(*t, "科目编号")->text_at(r), expected[r].first) << r;
    ASSERT_EQ(col(*t, "科目名称")->text_at(r), expected[r].second) << r;
    ASSERT_EQ(col(*t, "借方发生额")->f64_at(r), debits[r]) << r;
  }
}

}  // namespace
}  // namespace varnetta::engine

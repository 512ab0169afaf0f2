/*
 * Tests the payload decoders, which turn parsed JSON into ClearingBalance, ColumnsObject and
 * Borrowing records, along with the excel-data encoders and json_string. Decoders take a simdjson
 * element, or an array from parse_json_array, and return a Result; its error text is compared word
 * for word, so these tests fix both the accepted shapes and the exact message for the first
 * failure. Each record is accepted either as an object with named keys or as a positional array.
 * clearing_with builds cases that differ from one valid baseline in a single member. The encoding
 * tests check key order, escaping, and the rejection of paths that are not UTF-8.
 */
#include "engine/payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/json_text.h"

namespace varnetta::engine {
namespace {

// Keeps each parsed document alive for the element handed to the decoder.
struct Parsed {
  // The parser owns the document memory that root points into, so a Parsed must outlive every use
  // of root; this is why both are kept together rather than returning the element alone.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // get() returns an error code that is zero on success, so EXPECT_FALSE means the text parsed; a
  // failure is reported together with the offending text.
  explicit Parsed(const std::string& text) { EXPECT_FALSE(parser.parse(text).get(root)) << text; }
};

// The pages' usual `clearing` object, with one member changed, added (value given) or
// removed (no value).
std::string clearing_with(const std::string& key = "", std::optional<std::string> value = std::nullopt) {
  // Values are raw JSON texts in declared order: quoted entries are JSON strings, the others are
  // numbers, so "2022" is the number and R"("1000")" the string.
  std::vector<std::pair<std::string, std::string>> members = {
      {"year", "2022"},   {"account_num", R"("1000")"}, {"account_name", R"("客商辅助")"}, {"before_num", "0"},
      {"after_num", "0"}, {"column_name", R"("")"},     {"keywords", R"("合计#总计")"}};
  bool found = false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first != key) continue;
    found = true;
    if (value) it->second = *value;
    else members.erase(it);
    // The break must come straight after an erase, because ++it on the erased iterator would be
    // invalid.
    break;
  }
  // A key that is not found is appended only when a value is given; asking to remove an absent key
  // changes nothing, so clearing_with() returns the unchanged baseline.
  if (!found && value) members.emplace_back(key, *value);
  std::string text = "{";
  // A comma goes before every member but the first, since only "{" has been written before it; for
  // example the second member adds ,"account_num":"1000".
  for (const auto& [k, v] : members) text += (text.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return text + "}";
}

const std::string kFull = clearing_with();

// One table row: a label for the trace, the input JSON, and the exact expected error text.
struct ClearingCase {
  std::string name;
  std::string json;
  std::string error;  // empty: decodes
};

TEST(ClearingBalanceDecoding, AcceptsAndRejectsAsRecordRules) {
  // The rows pin these rules: year may be null or missing; before_num is signed and after_num
  // unsigned; unknown keys are ignored whatever their value; a float is rejected even when it is
  // integral, and 2.022e3 is reported as 2022.0; 4294967295 fits a u32 but 4294967296 does not;
  // missing fields are reported in declared order; a repeated key fails; the array form needs
  // exactly seven elements; scalars and null are rejected outright.
  const std::vector<ClearingCase> cases = {
      {"full object", kFull, ""},
      {"year null", clearing_with("year", "null"), ""},
      {"year missing", clearing_with("year"), ""},
      {"extra key holding an array", clearing_with("padding", R"([1,{"a":2}])"), ""},
      {"negative before_num", clearing_with("before_num", "-3"), ""},
      {"optional fields all absent", R"({"account_num":"","account_name":"","column_name":"","keywords":""})", ""},
      {"array form", R"([2022,"1000","客商辅助",-3,0,"","合计"])", ""},
      {"array form with nulls", R"([null,"1000","客商辅助",null,null,"",""])", ""},
      {"year as float", clearing_with("year", "2022.0"), "invalid type: floating point `2022.0`, expected u32"},
      {"year with exponent", clearing_with("year", "2.022e3"), "invalid type: floating point `2022.0`, expected u32"},
      {"year as string", clearing_with("year", R"("2022")"), R"(invalid type: string "2022", expected u32)"},
      {"after_num negative", clearing_with("after_num", "-1"), "invalid value: integer `-1`, expected u32"},
      {"year above u32", clearing_with("year", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"year at u32 max", clearing_with("year", "4294967295"), ""},
      {"before_num above i64", clearing_with("before_num", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"account_num as number", clearing_with("account_num", "1000"),
       "invalid type: integer `1000`, expected a string"},
      {"keywords null", clearing_with("keywords", "null"), "invalid type: null, expected a string"},
      {"keywords missing", clearing_with("keywords"), "missing field `keywords`"},
      {"first missing field in declared order", R"({"keywords":"","column_name":""})", "missing field `account_num`"},
      {"repeated key", R"({"account_num":"","account_name":"","column_name":"","keywords":"a","keywords":"b"})",
       "duplicate field `keywords`"},
      {"array of six", R"([2022,"1000","客商辅助",0,0,""])",
       "invalid length 6, expected struct ClearingBalance with 7 elements"},
      {"array of eight", R"([2022,"1000","客商辅助",0,0,"","",1])",
       "invalid length 8, expected fewer elements in array"},
      {"array with a bad element", R"([2022,1000,"客商辅助",0,0,""])",
       "invalid type: integer `1000`, expected a string"},
      {"empty array", "[]", "invalid length 0, expected struct ClearingBalance with 7 elements"},
      {"null", "null", "invalid type: null, expected struct ClearingBalance"},
      {"string", R"("x")", R"(invalid type: string "x", expected struct ClearingBalance)"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct ClearingBalance"},
      {"number", "7", "invalid type: integer `7`, expected struct ClearingBalance"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case name and its input.
    SCOPED_TRACE(c.name + ": " + c.json);
    Parsed parsed(c.json);
    auto decoded = decode_clearing_balance(parsed.root);
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so it is never read
      // from a result that holds a value.
      EXPECT_TRUE(decoded.has_value()) << decoded.error().text;
    } else {
      // ASSERT stops the whole test before error() could be read from a success.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().text, c.error);
    }
  }
}

// Checks that each value lands in its own field, in both the object form and the positional array
// form.
TEST(ClearingBalanceDecoding, KeepsTheValues) {
  Parsed object(clearing_with("before_num", "-3"));
  auto decoded = decode_clearing_balance(object.root);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->year, 2022u);
  EXPECT_EQ(decoded->account_num, "1000");
  EXPECT_EQ(decoded->account_name, "客商辅助");
  EXPECT_EQ(decoded->before_num, -3);
  EXPECT_EQ(decoded->after_num, 0u);
  EXPECT_EQ(decoded->column_name, "");
  EXPECT_EQ(decoded->keywords, "合计#总计");

  // This positional input shows the array order: year, account_num, account_name, before_num,
  // after_num, column_name, keywords.
  Parsed nulls(R"([null,"a","b",null,7,"c","d"])");
  auto from_array = decode_clearing_balance(nulls.root);
  ASSERT_TRUE(from_array.has_value());
  EXPECT_FALSE(from_array->year.has_value());
  EXPECT_FALSE(from_array->before_num.has_value());
  EXPECT_EQ(from_array->after_num, 7u);
  EXPECT_EQ(from_array->column_name, "c");
  EXPECT_EQ(from_array->keywords, "d");

  Parsed missing(clearing_with("year"));
  // A missing year decodes to an empty optional, exactly as null does.
  EXPECT_FALSE(decode_clearing_balance(missing.root)->year.has_value());
}

// Returns the decoder's Result unchanged, so callers can check either the list or its error text.
Result<std::vector<ColumnsObject>> columns_of(const std::string& text) {
  auto list = parse_json_array(text);
  EXPECT_TRUE(list.has_value());
  return decode_columns(*list);
}

// A ColumnsObject object ignores extra keys such as padding and repeat. Its array form is
// background, dataKey, title, label, width, where dataKey is a u32 and width a signed i32, so -5
// is kept.
TEST(ColumnsDecoding, ElementsInOrderAndTheFirstFailureFailsTheList) {
  auto decoded = columns_of(
      R"([{"background":"#efefef","dataKey":0,"title":"科目编号","label":"必选","width":160,"padding":1,"repeat":false},)"
      R"(["#fff",4294967295,"不适用","",-5]])");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].title, "科目编号");
  EXPECT_EQ((*decoded)[0].label, "必选");
  EXPECT_EQ((*decoded)[0].width, 160);
  EXPECT_EQ((*decoded)[1].dataKey, 4294967295u);
  EXPECT_EQ((*decoded)[1].width, -5);

  // The last row has a valid first element, yet the bad second element (7) fails the whole list.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {R"([{"background":"","dataKey":0,"title":"","label":""}])", "missing field `width`"},
      {R"([{"background":"","dataKey":-1,"title":"","label":"","width":1}])",
       "invalid value: integer `-1`, expected u32"},
      {R"([{"background":"","dataKey":0,"title":"","label":"","width":2147483648}])",
       "invalid value: integer `2147483648`, expected i32"},
      {R"([["",0,"",""]])", "invalid length 4, expected struct ColumnsObject with 5 elements"},
      {R"([["",0,"","",1],7])", "invalid type: integer `7`, expected struct ColumnsObject"},
  };
  for (const auto& [json, error] : failing) {
    SCOPED_TRACE(json);
    auto result = columns_of(json);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, error);
  }
  // An empty array decodes to an empty list, not to an error.
  EXPECT_TRUE(columns_of("[]")->empty());
}

// Only borrowing is read; first_num is ignored, and the array form holds exactly one element.
TEST(BorrowingDecoding, TakesTheTextAndIgnoresTheDigit) {
  auto list = parse_json_array(R"([{"first_num":"1","borrowing":"借"},{"borrowing":"贷"},["借"]])");
  auto decoded = decode_borrowings(*list);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0].borrowing, "借");
  EXPECT_EQ((*decoded)[1].borrowing, "贷");

  const std::vector<std::pair<std::string, std::string>> failing = {
      {R"([{"first_num":"1"}])", "missing field `borrowing`"},
      {R"([[]])", "invalid length 0, expected struct Borrowing with 1 element"},
      {R"([["借","贷"]])", "invalid length 2, expected fewer elements in array"},
      {R"([{"borrowing":1}])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [json, error] : failing) {
    SCOPED_TRACE(json);
    // The inputs here are known-valid arrays, so the parse result is dereferenced directly.
    auto result = decode_borrowings(*parse_json_array(json));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, error);
  }
}

// Keys are written as file_path, sheet_name, sheet_type in that order, quotes in the path are
// escaped, and entries are joined by commas without spaces. A single path with invalid UTF-8 fails
// the whole list even when the other entries are good.
TEST(ExcelDataEncoding, ExactKeysInOrderAndPathMustBeText) {
  auto one = encode_excel_data({"/data/年度 \"账\".xlsx", "Sheet1", ""});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, R"({"file_path":"/data/年度 \"账\".xlsx","sheet_name":"Sheet1","sheet_type":""})");

  auto list = encode_excel_data_list({{"/a.xls", "s", ""}, {"/b.xlsx", "t", ""}});
  EXPECT_EQ(*list, R"([{"file_path":"/a.xls","sheet_name":"s","sheet_type":""},)"
                   R"({"file_path":"/b.xlsx","sheet_name":"t","sheet_type":""}])");
  EXPECT_EQ(*encode_excel_data_list({}), "[]");

  auto bad = encode_excel_data_list({{"/a.xls", "s", ""}, {"/b\xff.xls", "t", ""}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "path contains invalid UTF-8 characters");
}

TEST(JsonString, EscapesWhatJsonRequiresAndRepairsBrokenUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"科目\"余额\"\\表", R"("科目\"余额\"\\表")"},
      {std::string("a\n\r\t\b\f\x01\x1f/", 9), R"("a\n\r\t\b\f\u0001\u001f/")"},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"bad\xff\xe7\xa7 \"x\"", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \\\"x\\\"\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate is not text
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(json_string(text), json);
    simdjson::dom::parser parser;
    std::string_view back;
    // Every output must parse back as a JSON string, including output made from broken input.
    ASSERT_FALSE(parser.parse(json_string(text)).get_string().get(back)) << json;
    // Only valid input can round-trip exactly, because repaired text differs from what went in.
    if (is_valid_utf8(text)) {
      EXPECT_EQ(back, text);
    }
  }
}

}  // namespace
}  // namespace varnetta::engine

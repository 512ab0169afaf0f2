// Decoding of the `rows` form, which reads the parsed document at a low level for speed:
// documents of every shape must give the answer a plain reading gives.
#include "commands/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnetta::commands {
namespace {

// Parses the text as arguments of cleaning_balance and decodes its data member as rows. Each
// outcome becomes one comparable string: a parse failure prefixed with "parse: ", a decoding
// failure as its own text, or the row count.
std::string decode_rows(const std::string& json) {
  auto args = Arguments::parse("cleaning_balance", simdjson::padded_string(json));
  if (!args) return "parse: " + args.error().text;
  auto rows = args->rows("data");
  if (!rows) return rows.error().text;
  return "rows " + std::to_string(rows->size());
}

// Builds the rejection for a row that is not an array, with command and key fixed to
// cleaning_balance and data. found describes the offending value and row is its zero-based index
// in data.
std::string not_a_row(const std::string& found, size_t row) {
  return "invalid args `data` for command `cleaning_balance`: invalid type: " + found + ", expected a sequence (row " +
         std::to_string(row) + ")";
}

TEST(RowsArgument, EveryElementMustBeAnArrayWhateverTheDocumentAround) {
  struct Case {
    const char* what;
    std::string json, result;
  };
  // Cases cover cells of every JSON kind inside rows, and other members around data that hold
  // arrays, objects or the text "data". They also put non-array rows first, in the middle and
  // last, use integers at both 64-bit limits, and repeat the data key.
  const std::vector<Case> cases = {
      {"no rows", R"({"data":[]})", "rows 0"},
      {"empty rows", R"({"data":[[],[],[]]})", "rows 3"},
      {"every kind of cell", R"({"data":[[1,-2,3.5,18446744073709551615,"a\"b",true,null,[1,[2]],{"k":[3]}],[]]})",
       "rows 2"},
      {"members before and after", R"({"x":[1,{"y":2}],"n":1.5,"s":"data","data":[[1],[2]],"z":{"data":5}})", "rows 2"},
      {"a number first", R"({"data":[7,[1]]})", not_a_row("integer `7`", 0)},
      {"an object in the middle", R"({"data":[[1],[2],{"a":1},[3]]})", not_a_row("map", 2)},
      {"a string last", R"({"data":[[1],[2.5,"x"],"b"]})", not_a_row(R"(string "b")", 2)},
      {"null after nested arrays", R"({"data":[[[[[]]]],null]})", not_a_row("null", 1)},
      {"big integers", R"({"data":[[0],18446744073709551615,-9223372036854775808]})",
       not_a_row("integer `18446744073709551615`", 1)},
      {"a float row", R"({"data":[[0],2.5]})", not_a_row("floating point `2.5`", 1)},
      // The last of repeated keys counts.
      {"a bad first, a good last", R"({"data":[1],"other":[],"data":[[1]]})", "rows 1"},
      {"a good first, a bad last", R"({"data":[[1]],"data":[[1],false]})", not_a_row("boolean `false`", 1)},
      {"not an array", R"({"data":{"0":[1]}})",
       "invalid args `data` for command `cleaning_balance`: invalid type: map, expected a sequence"},
      {"missing", R"({"dat":[[1]]})",
       "invalid args `data` for command `cleaning_balance`: missing required key `data`"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_rows(c.json), c.result) << c.what;
}

// Large enough for the parse to take its path for large texts.
TEST(RowsArgument, LargeTextsDecodeAlike) {
  // Builds a document whose data has 120000 rows. Every third row, from row 0 on, is the short row
  // of null, an empty array, an empty string and true. The others are a nine-cell ledger row.
  std::string json = R"({"columns":[],"data":[)";
  const size_t rows = 120000;
  for (size_t r = 0; r < rows; ++r) {
    if (r) json += ',';
    json += r % 3 ? R"(["2022-01-05",2022,1,"记","0001","收到货款",1001,100.25,0])" : R"([null,[],"",true])";
  }
  json += "]}";
  // The text must be at least 4 << 20 bytes, 4 MiB. The assertion stops the test if the row shapes
  // are ever shortened below that.
  ASSERT_GE(json.size(), size_t(4) << 20);
  EXPECT_EQ(decode_rows(json), "rows " + std::to_string(rows));

  // Inserting before the final "]}" appends an object after the last row. It gets index 120000,
  // one past the last good index 119999, so the error must name exactly rows.
  json.insert(json.size() - 2, R"(,{"row":1})");
  EXPECT_EQ(decode_rows(json), not_a_row("map", rows));
}

}  // namespace
}  // namespace varnetta::commands

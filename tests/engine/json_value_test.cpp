#include "engine/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace varnetta::engine {
namespace {

TEST(JsonArray, OutlivesTheParseAndMovesAcrossThreads) {
  auto parsed = parse_json_array(R"([["a", 1, null], [true, 2.5, "科目"]])");
  ASSERT_TRUE(parsed.has_value());
  JsonArray rows = std::move(*parsed);
  std::string seen;
  std::thread([&, rows = std::move(rows)] {
    for (auto row : rows.value) {
      simdjson::dom::array cells = row.get_array();
      for (auto cell : cells) seen += simdjson::to_string(cell) + ";";
    }
  }).join();
  EXPECT_EQ(seen, R"("a";1;null;true;2.5;"科目";)");
}

TEST(JsonArray, RejectsNonArraysAndBrokenText) {
  EXPECT_FALSE(parse_json_array("{}").has_value());
  EXPECT_FALSE(parse_json_array("[1,").has_value());
  EXPECT_FALSE(parse_json_array("[1e400]").has_value());
}

// JSON numbers have no size limit; a number cell of 1e20 comes back from a page written
// without an exponent. Beyond 64 bits it is read as a float instead of failing the text.
TEST(JsonArray, IntegersBeyond64BitsReadAsFloats) {
  struct Case {
    std::string text;
    std::string read;  // each element as read back
  };
  const std::vector<Case> cases = {
      {"[123456789012345680000]", "1.2345678901234568e+20;"},
      {"[18446744073709551616,-9223372036854775809]", "1.8446744073709552e+19;-9.223372036854776e+18;"},
      // The limits themselves are integers and stay so.
      {"[18446744073709551615,-9223372036854775808]", "18446744073709551615;-9223372036854775808;"},
      // Inside strings and keys nothing changes; floats and exponents are left alone.
      {R"([{"123456789012345680000":"123456789012345680000\"1"},123456789012345680000.5,1e25,[-123456789012345680000]])",
       R"({"123456789012345680000":"123456789012345680000\"1"};1.2345678901234568e+20;1e+25;[-1.2345678901234568e+20];)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_array(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    std::string seen;
    for (auto value : parsed->value) seen += simdjson::minify(value) + ";";
    EXPECT_EQ(seen, c.read);
  }
  EXPECT_FALSE(widen_big_integers(R"([1,"123456789012345680000",-5,1.5e300])").has_value());
}

}  // namespace
}  // namespace varnetta::engine

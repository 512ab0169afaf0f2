#include "engine/json_value.h"

#include <gtest/gtest.h>

#include <thread>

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
}

}  // namespace
}  // namespace varnetta::engine

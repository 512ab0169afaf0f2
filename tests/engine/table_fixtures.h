/*
 * Turns rows and column titles written in a test into the JSON that build_data_frame takes, and
 * reads a built table back as plain values. A Mapping from titles becomes column JSON through
 * columns_json. build passes it with the row text to build_raw, which parses both through parse.
 * The readers record a gtest failure when a column is missing and return an empty or null result,
 * so the test keeps running.
 */
#pragma once
// Small builders for table and cleaning tests: rows as JSON text, a column
// mapping as a list of titles, and readers of a table's columns.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/frame_builder.h"
#include "engine/json_value.h"
#include "engine/payload.h"
#include "engine/table.h"

namespace varnetta::engine::test {

using Texts = std::vector<std::optional<std::string>>;

// One column of the mapping; only title lacks a default, so a brace list holding one string fills
// it.
struct MapEntry {
  std::string title;
  std::string label = "必选";
  int dataKey = -1;  // -1: the entry's own position
};
using Mapping = std::vector<MapEntry>;

// Each argument left out stays empty or blank in the returned options.
inline ClearingBalance options(std::optional<int64_t> before = {}, std::optional<uint32_t> after = {},
                               std::string column_name = "", std::string keywords = "") {
  ClearingBalance c;
  c.before_num = before;
  c.after_num = after;
  c.column_name = std::move(column_name);
  c.keywords = std::move(keywords);
  return c;
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; every other character, control
// characters included, is copied as it is.
inline std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

inline std::string columns_json(const Mapping& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) out += ",";
    int key = m[i].dataKey < 0 ? static_cast<int>(i) : m[i].dataKey;
    // Every entry gets the same fixed styling fields; only the key, title and label vary.
    out += R"({"background":"#efefef","dataKey":)" + std::to_string(key) + R"(,"title":)" + json_string(m[i].title) +
           R"(,"label":)" + json_string(m[i].label) + R"(,"width":160,"padding":0,"repeat":false})";
  }
  return out + "]";
}

// Rows of text cells as the pages send them.
inline std::string rows_json(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "[";
  for (size_t r = 0; r < rows.size(); ++r) {
    out += r ? ",[" : "[";
    for (size_t c = 0; c < rows[r].size(); ++c) out += (c ? "," : "") + json_string(rows[r][c]);
    out += "]";
  }
  return out + "]";
}

inline Mapping titles(std::initializer_list<const char*> names) {
  Mapping m;
  for (const char* n : names) m.push_back({n});
  return m;
}

// On bad JSON the failure is recorded with the text and an empty array is returned, so the test
// goes on.
inline JsonArray parse(std::string_view json) {
  auto parsed = parse_json_array(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  return parsed ? std::move(*parsed) : JsonArray{};
}

inline Result<LedgerTable> build_raw(std::string_view rows, std::string_view columns, const ClearingBalance& c) {
  return build_data_frame(parse(rows), parse(columns), c);
}

inline Result<LedgerTable> build(std::string_view rows, const Mapping& m, const ClearingBalance& c) {
  return build_raw(rows, columns_json(m), c);
}

inline const Column* col(const LedgerTable& t, std::string_view name) {
  const Column* c = t.find(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

inline Texts texts(const LedgerTable& t, std::string_view name) {
  Texts out;
  const Column* c = t.find(name);
  if (!c) {
    ADD_FAILURE() << "no column " << name;
    return out;
  }
  for (size_t i = 0; i < c->size(); ++i) {
    auto v = c->text(i);
    out.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
  }
  return out;
}

inline std::vector<double> numbers(const LedgerTable& t, std::string_view name) {
  std::vector<double> out;
  if (const Column* c = col(t, name))
    for (size_t i = 0; i < c->size(); ++i) out.push_back(c->f64(i).value_or(-999999));
  return out;
}

}  // namespace varnetta::engine::test

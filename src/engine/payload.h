#pragma once
// The records that travel between the pages and the back end inside command
// arguments and answers, with their JSON decoding and encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "engine/error.h"
#include "engine/json_value.h"

namespace varnetta::engine {

// Cleaning options of one sheet (argument `clearing`). Field order is the array form's order.
struct ClearingBalance {
  std::optional<uint32_t> year;
  std::string account_num;
  std::string account_name;
  std::optional<int64_t> before_num;
  std::optional<uint32_t> after_num;
  std::string column_name;
  std::string keywords;
};

// One source column of a column mapping (elements of argument `columns`).
struct ColumnsObject {
  std::string background;
  uint32_t dataKey = 0;
  std::string title;
  std::string label;
  int32_t width = 0;
};

// Debit-or-credit default for one first digit of an account code (elements of `borrowing`).
struct Borrowing {
  std::string borrowing;
};

// One workbook found in the source folder; only ever encoded.
struct ExcelData {
  std::string file_path;
  std::string sheet_name;
  std::string sheet_type;
};

// Decoding accepts a record as a JSON object (unknown keys skipped) or as an array of
// its fields in declared order. Error texts name what was found and what was expected:
// "invalid type: string \"2022\", expected u32", "missing field `keywords`",
// "invalid length 6, expected struct ClearingBalance with 7 elements".
Result<ClearingBalance> decode_clearing_balance(simdjson::dom::element value);
Result<ColumnsObject> decode_columns_object(simdjson::dom::element value);
Result<Borrowing> decode_borrowing(simdjson::dom::element value);

// Lists decode element by element in order; the first element that fails fails the list.
Result<std::vector<ColumnsObject>> decode_columns(const JsonList& list);
Result<std::vector<Borrowing>> decode_borrowings(const JsonList& list);

// {"file_path":...,"sheet_name":...,"sheet_type":...}; fails with
// "path contains invalid UTF-8 characters" when the path is not valid UTF-8.
Result<std::string> encode_excel_data(const ExcelData& data);
// A JSON array of encode_excel_data objects; the first failure fails the whole list.
Result<std::string> encode_excel_data_list(const std::vector<ExcelData>& list);

// How a JSON value is described in decoding errors: "null", "boolean `true`",
// "integer `-1`", "floating point `2022.0`", "string \"x\"", "sequence", "map".
std::string describe_json_value(simdjson::dom::element value);

}  // namespace varnetta::engine

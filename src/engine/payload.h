#pragma once
// The records that travel between the pages and the back end inside command
// arguments and answers, with their JSON decoding and encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "engine/error.h"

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

}  // namespace varnetta::engine

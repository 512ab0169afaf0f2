#pragma once
// Rows + column mapping + cleaning options -> LedgerTable: the first step of every
// cleaning, and the per-value rules it shares with them.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "engine/error.h"
#include "engine/json_value.h"
#include "engine/payload.h"
#include "engine/table.h"

namespace varnetta::engine {

// Column names the table building itself relies on.
inline constexpr std::string_view kAccountCode = "科目编号";
inline constexpr std::string_view kDebitAmount = "借方发生额";
inline constexpr std::string_view kCreditAmount = "贷方发生额";

// The table of one sheet's rows: the columns not marked "其他" named by their
// titles, the top and bottom rows skipped, rows without an account code and rows
// matching the keywords dropped, texts trimmed, the two movement columns as amounts.
// Every input it cannot build from ends in an EngineError naming the problem.
Result<LedgerTable> build_data_frame(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing);

// build_data_frame for a cleaning that turns further columns into amounts with
// clean_amount_column anyway: those columns come out as clean_amount_column would make
// them, read straight from the cells (nothing in between reads their texts but the
// keyword filter, which still sees them).
Result<LedgerTable> build_data_frame_with_amounts(const JsonRows& data, const JsonList& columns,
                                                  const ClearingBalance& clearing,
                                                  std::span<const std::string_view> more_amounts);

// A JSON value as a cell text: null as "null", booleans as "true"/"false", integers
// in decimal, other numbers in shortest round-trip form (see format_json_double),
// strings unchanged, arrays and objects as "".
std::string json_value_to_text(simdjson::dom::element value);
void append_json_value_text(simdjson::dom::element value, std::string& out);
// Shortest round-trip decimal; whole numbers keep ".0"; magnitudes from 1e16 up and
// below 1e-5 with an exponent and no plus sign (1e16, 1.5e-7).
void append_json_double(double value, std::string& out);

// Every non-null value through trim_spaces_and_quotes.
ColumnPtr trim_text_values(const Column& column);
Result<ColumnPtr> trim_text_column(const Column& column);

// One amount text: numeric characters, "-" and "." kept, then read strictly
// (optional "-", ASCII digits, at most one "."), anything else 0, then rounded to
// cents with halves away from zero in float arithmetic.
double amount_from_text(std::string_view text);
// amount_from_text of the cell's text (json_value_to_text), without making the text
// where a number reads back as itself; `scratch` is working space.
double json_amount(simdjson::dom::element value, std::string& scratch);
// Round to 2 decimals: ×100, nearest with halves away from zero, ÷100.
double round_cents(double value);
// A text column of amounts as a 64-bit float column without nulls (null gives 0).
Result<ColumnPtr> clean_amount_column(const Column& column);

// Makes "科目编号" a text column when the table has one.
Result<void> account_code_to_text(LedgerTable& table);

}  // namespace varnetta::engine

#pragma once
// The cell-writing procedure the four sheet writers share: table columns go to their sheet
// columns from row 5 down through write_data_cell, each row gets its extras (running row
// number, formulas) after its last value, and cells that cannot hold their value are
// marked "数据错误" on red and listed in error_rows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data_kind.h"
#include "engine/error.h"
#include "engine/output/xlsx_writer.h"

namespace varnetta::engine::output {

// The most table rows one part sheet holds.
inline constexpr size_t ROWS_PER_SHEET = 190000;
// The first data row under the template's instruction and header rows.
inline constexpr uint32_t kFirstDataRow = 5;

// One table column as the writers read it: the raw storage of a typed, nullable column.
struct ColumnView {
  enum class Kind : uint8_t { Text, Float, Int, Other };
  Kind kind = Kind::Other;
  size_t size = 0;
  std::span<const uint8_t> valid;  // empty: no nulls; else 1 = present
  std::span<const double> floats;
  std::span<const int32_t> ints;
  std::string_view text_bytes;
  std::span<const uint64_t> text_offsets;  // size + 1 entries

  bool present(size_t row) const { return valid.empty() || valid[row]; }
  std::string_view text(size_t row) const {
    return text_bytes.substr(text_offsets[row], text_offsets[row + 1] - text_offsets[row]);
  }
};

// A row formula: `pattern` with every "{r}" standing for the sheet row.
struct RowFormula {
  uint32_t column;
  std::string pattern;
  CellLook look = CellLook::Column;  // CellLook::Number where the formula's cell gets "0.00"
};

struct SheetPlan {
  std::vector<uint32_t> data_columns;  // sheet column (A = 1) of each table column, by position
  // Whole numbers become their decimal text (all writers but the balance sheet's).
  bool whole_numbers_as_text = true;
  // Column A gets the text of row_number_base + k + 1 for the k-th row (k from 0).
  bool row_number = false;
  uint64_t row_number_base = 0;
  std::vector<RowFormula> formulas;
};

// "数据错误" on red in the cell; the row joins error_rows.
inline constexpr std::string_view kDataError = "数据错误";

// Fills the sheet from row 5 and returns error_rows: one entry per marked cell, table
// column by table column, each from the top down. Fails only on a plan or columns that
// do not fit together (a caller's mistake), before anything is written.
Result<std::vector<uint32_t>> fill_sheet(OutputSheet& sheet, std::span<const ColumnView> columns,
                                         const SheetPlan& plan);

// 'folder\[file]科目余额表-1' with apostrophes doubled, as a quoted external sheet reference.
std::string balance_sheet_ref(std::string_view output_folder, std::string_view first_file_name);

// The lookup of column `result` of the balance sheet by the code in `key`{r} against its column B.
std::string account_lookup_formula(std::string_view key_column, std::string_view result_column, std::string_view ref);

// Sheet column number of "A", "M", "AA".
uint32_t column_of(std::string_view letters);

}  // namespace varnetta::engine::output

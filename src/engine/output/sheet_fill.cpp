/*
 * Writes table columns into an output sheet row by row, following a SheetPlan. fill_sheet checks
 * the columns against the plan, and row_slots orders the data, row-number and formula cells by
 * sheet column. Each row then emits its cells from left to right, with formulas stored once and
 * referred to from every row. A value that write_data_cell cannot place becomes a marked error
 * cell, and its sheet row is collected per table column. The remaining functions build the text of
 * a cross-workbook lookup formula and turn column letters into numbers.
 */
#include "engine/output/sheet_fill.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace varnetta::engine::output {

namespace {

// One cell position in a row: its sheet column, what fills it, and an index that points into the
// columns span for data or into plan.formulas for a formula.
struct Slot {
  uint32_t column;
  enum class What : uint8_t { Data, RowNumber, Formula } what;
  uint32_t index;  // table column or formula
};

// A spreadsheet cell holds at most 32,767 characters (UTF-16 units); a longer text makes
// the spreadsheet program refuse the sheet as damaged, so it is a value the writer cannot place.
constexpr size_t kCellCharacters = 32767;
bool fits_a_cell(std::string_view text) {
  // A byte count within the limit is enough to decide, because UTF-8 text never has more UTF-16
  // units than bytes.
  if (text.size() <= kCellCharacters) return true;
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a character starts here
    if (c >= 0xF0) ++units;           // beyond the BMP: two UTF-16 units
  }
  return units <= kCellCharacters;
}

void append_number(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Counts in bijective base 26 over upper-case letters: "M" gives 13 and "AA" gives 1*26+1 = 27. An
// empty string gives 0.
uint32_t column_of(std::string_view letters) {
  uint32_t col = 0;
  for (char c : letters) col = col * 26 + uint32_t(c - 'A' + 1);
  return col;
}

// Folder "D:\o" and file "a.xlsx" give 'D:\o\[a.xlsx]科目余额表-1'. An apostrophe inside either part is
// written twice so the quoted reference stays closed.
std::string balance_sheet_ref(std::string_view output_folder, std::string_view first_file_name) {
  std::string ref = "'";
  auto doubled = [&](std::string_view text) {
    for (char c : text) {
      ref += c;
      if (c == '\'') ref += '\'';
    }
  };
  doubled(output_folder);
  ref += "\\[";
  doubled(first_file_name);
  ref += "]科目余额表-1'";
  return ref;
}

// Key "C", result "D" and reference R give =IF(C{r}="","",INDEX(R!D:D,MATCH(C{r},R!B:B,0))). A
// blank key yields an empty cell, and MATCH with 0 requires an exact code match.
std::string account_lookup_formula(std::string_view key_column, std::string_view result_column, std::string_view ref) {
  std::string key = std::string(key_column) + "{r}";
  return "=IF(" + key + "=\"\",\"\",INDEX(" + std::string(ref) + "!" + std::string(result_column) + ":" +
         std::string(result_column) + ",MATCH(" + key + "," + std::string(ref) + "!B:B,0)))";
}

namespace {

// The cells of a row in column order, as the sheet's XML needs them.
Result<std::vector<Slot>> row_slots(const SheetPlan& plan) {
  std::vector<Slot> slots;
  for (uint32_t i = 0; i < plan.data_columns.size(); ++i) slots.push_back({plan.data_columns[i], Slot::What::Data, i});
  // The running row number always takes column A.
  if (plan.row_number) slots.push_back({1, Slot::What::RowNumber, 0});
  for (uint32_t i = 0; i < plan.formulas.size(); ++i)
    slots.push_back({plan.formulas[i].column, Slot::What::Formula, i});
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.column < b.column; });
  // After sorting, equal columns sit side by side, so comparing neighbours catches a column given
  // twice, such as a formula placed on a data column.
  for (size_t i = 1; i < slots.size(); ++i)
    if (slots[i].column == slots[i - 1].column || slots[i].column == 0) return fail("工作表列的安排有误");
  return slots;
}

// Row k of a data column into its cell; false when the value cannot be placed there.
bool write_data_cell(OutputSheet& sheet, uint32_t column, const ColumnView& c, size_t k, bool whole_numbers_as_text) {
  // A null value cannot be placed and is marked like a bad one.
  if (!c.present(k)) return false;
  switch (c.kind) {
    case ColumnView::Kind::Text:
      if (!fits_a_cell(c.text(k))) return false;
      sheet.set_text(column, c.text(k));
      return true;
    case ColumnView::Kind::Float:
      // NaN and infinities have no spreadsheet number; they are flagged like any other
      // value that cannot be placed.
      if (!std::isfinite(c.floats[k])) return false;
      sheet.set_number(column, c.floats[k], CellLook::Number);
      return true;
    case ColumnView::Kind::Int: {
      // When whole numbers are not written as text, every integer cell is flagged.
      if (!whole_numbers_as_text) return false;
      // 16 bytes hold any int32_t, whose longest form is 11 characters including the sign.
      char buf[16];
      auto ir = std::to_chars(buf, buf + sizeof buf, c.ints[k]);
      sheet.set_text(column, std::string_view(buf, size_t(ir.ptr - buf)));
      return true;
    }
    case ColumnView::Kind::Other: break;
  }
  return false;
}

}  // namespace

Result<std::vector<uint32_t>> fill_sheet(OutputSheet& sheet, std::span<const ColumnView> columns,
                                         const SheetPlan& plan) {
  // The columns are checked against the plan before the first row is begun, so a mismatch leaves
  // the sheet untouched.
  if (columns.size() != plan.data_columns.size())
    return fail("工作表“" + sheet.name() + "”需要" + std::to_string(plan.data_columns.size()) + "列数据，实际为" +
                std::to_string(columns.size()) + "列");
  // With no columns there are no rows, and only the formula stores and finish are done.
  size_t rows = columns.empty() ? 0 : columns[0].size;
  for (const auto& c : columns)
    if (c.size != rows) return fail("工作表“" + sheet.name() + "”的数据列长度不一致");
  // A sheet has 1,048,576 rows. Starting at row 5 leaves room for 1,048,572 data rows, so the last
  // one lands on row 1,048,576.
  if (rows > 1048576 - kFirstDataRow + 1) return fail("工作表“" + sheet.name() + "”的数据行数超出上限");

  auto slots = row_slots(plan);
  if (!slots) return std::unexpected(slots.error());
  std::vector<StoredFormula> stored;
  // Each formula pattern is stored once here and then referred to from every row by its stored
  // handle.
  for (const auto& f : plan.formulas) stored.push_back(sheet.store_formula(f.pattern));

  // Marks are kept per table column, so error_rows come grouped by column rather than by row.
  std::vector<std::vector<uint32_t>> marked(columns.size());
  std::string text;
  for (size_t k = 0; k < rows; ++k) {
    uint32_t r = uint32_t(k) + kFirstDataRow;
    sheet.begin_row(r);
    for (const Slot& slot : *slots) {
      switch (slot.what) {
        case Slot::What::Data:
          if (!write_data_cell(sheet, slot.column, columns[slot.index], k, plan.whole_numbers_as_text)) {
            sheet.set_text(slot.column, kDataError, CellLook::Error);
            // The sheet row is recorded, not the table index: table row 0 is recorded as row 5.
            marked[slot.index].push_back(r);
          }
          break;
        case Slot::What::RowNumber:
          text.clear();
          // Base 190000 gives "190001" to the part's first row, which keeps the numbering running
          // on across part sheets.
          append_number(text, plan.row_number_base + k + 1);
          sheet.set_text(1, text, CellLook::Column, /*shared=*/false);
          break;
        case Slot::What::Formula:
          sheet.set_row_formula(slot.column, stored[slot.index], plan.formulas[slot.index].look);
          break;
      }
    }
    sheet.end_row();
  }
  // finish is called once, after the last row.
  sheet.finish();

  std::vector<uint32_t> error_rows;
  for (const auto& m : marked) error_rows.insert(error_rows.end(), m.begin(), m.end());
  return error_rows;
}

}  // namespace varnetta::engine::output

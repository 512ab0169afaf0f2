#pragma once
// The .xls workbook as the reader holds it once its globals are read: the workbook stream,
// the sheets' names and places, the shared strings and how each cell format shows numbers.
// xls_reader.cpp opens it and reads the globals; xls_sheet.cpp reads a sheet's cells.
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/workbook/biff_records.h"
#include "engine/workbook/number_format.h"
#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook::xls {

inline constexpr std::string_view kFailure = "Failed to open .xls file: ";
inline constexpr std::string_view kUnsupported = "unsupported BIFF version";

// Failures read "Failed to open .xls file: <reason>".
inline std::unexpected<EngineError> failure(std::string_view reason) {
  return fail(std::string(kFailure) + std::string(reason));
}

struct SharedStrings {
  std::string text;  // all strings back to back
  std::vector<std::string_view> views;
  std::vector<uint8_t> flags;  // text_flags of each
};

struct SheetEntry {
  uint32_t offset;  // of its BOF record in the stream
  uint8_t type;     // 0 worksheet, 1 macro sheet, 2 chart, 6 module
};

class FileImage;  // the file's bytes, read as they are needed

class XlsWorkbook final : public WorkbookReader {
 public:
  // With `first_sheet_only`, just enough is read to name the first sheet.
  static Result<std::unique_ptr<WorkbookReader>> open(std::unique_ptr<FileImage> file, bool first_sheet_only);
  ~XlsWorkbook() override;

  const std::vector<std::string>& sheet_names() const override { return names_; }
  Result<RawSheet> read_sheet(std::string_view name) override;

  // A number as its cell's format shows it: a date, a duration, or an integer where it is
  // whole, else a float.
  RawCell number_cell(double v, uint16_t xf) const {
    RawCell c;
    const NumberFormatKind kind = xf < xf_kinds_.size() ? xf_kinds_[xf] : NumberFormatKind::Number;
    if (kind == NumberFormatKind::Date) {
      c.kind = RawKind::Date;
      c.number = date1904_ ? v + 1462 : v;
    } else if (kind == NumberFormatKind::Duration) {
      c.kind = RawKind::Duration;
      c.number = v;
    } else if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      c.kind = RawKind::Integer;
      c.integer = int64_t(v);
    } else {
      c.kind = RawKind::Float;
      c.number = v;
    }
    return c;
  }
  const std::shared_ptr<SharedStrings>& shared_strings() const { return sst_; }

 private:
  Result<void> read_globals(bool first_sheet_only);
  Result<void> read_shared_strings(const std::vector<biff::Piece>& pieces);
  template <class F>
  Result<void> for_each_sheet_record(uint32_t offset, F&& f) const;

  // The workbook stream: a view of `file_` where its sectors ascend (gathered in place), else
  // of `copy_`.
  std::unique_ptr<FileImage> file_;
  std::vector<uint8_t> copy_;
  std::span<const uint8_t> stream_;
  std::vector<std::string> names_;
  std::vector<SheetEntry> sheets_;
  bool date1904_ = false;
  std::vector<NumberFormatKind> xf_kinds_;
  std::shared_ptr<SharedStrings> sst_ = std::make_shared<SharedStrings>();
};

}  // namespace varnetta::engine::workbook::xls

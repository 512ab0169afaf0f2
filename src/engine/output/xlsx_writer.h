#pragma once
// Our .xlsx package writer. An output workbook is made of copies of a template's sheets,
// renamed, in the order they are appended; each copy keeps the template's rows 1 to 4,
// comments, filter, frozen panes, validation and column formats, and data rows stream into
// it from row 5 straight into parallel deflate, so memory does not grow with raw row text.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/output/deflate_stream.h"

namespace varnetta::engine::output {

// How a written cell's style derives from its column's own style.
enum class CellLook : uint8_t {
  Column,  // the column's style unchanged
  Number,  // number format "0.00"
  Error,   // solid red fill (ARGB FFFF0000)
};

// A template package, parsed once and shared by every workbook built from it.
class TemplatePackage {
 public:
  static Result<std::shared_ptr<const TemplatePackage>> load(std::span<const std::byte> xlsx);
  std::vector<std::string> sheet_names() const;

  struct Sheet;
  struct Data;
  const Data& data() const { return *data_; }
  ~TemplatePackage();

 private:
  std::unique_ptr<Data> data_;
};

class OutputWorkbook;
class ZipWriter;

// A row formula in the form the file stores it, XML-escaped and cut at its "{r}"
// placeholders: converted once per sheet, each row only joins the pieces with its number.
struct StoredFormula {
  std::vector<std::string> pieces;
};

// One sheet being written. Rows come in ascending order from row 5, the cells of a row in
// ascending column order (columns count from 1 = A); anything else fails the save.
class OutputSheet {
 public:
  const std::string& name() const { return name_; }
  void begin_row(uint32_t row);
  // `shared`: kept in the shared string table; otherwise written inline (texts that are
  // never repeated, such as running row numbers, need not fill the table).
  void set_text(uint32_t col, std::string_view text, CellLook look = CellLook::Column, bool shared = true);
  void set_number(uint32_t col, double value, CellLook look = CellLook::Number);
  // The formula as typed, with or without its leading "="; no result is stored.
  void set_formula(uint32_t col, std::string_view formula, CellLook look = CellLook::Column);
  // `pattern` as typed, with "{r}" standing for the sheet row.
  StoredFormula store_formula(std::string_view pattern);
  // The stored formula with "{r}" as the current row; no result is stored.
  void set_row_formula(uint32_t col, const StoredFormula& formula, CellLook look = CellLook::Column);
  void end_row();
  // Starts compressing what is still buffered; the workbook's save waits for it anyway.
  void finish();

  OutputSheet(OutputWorkbook& book, const TemplatePackage::Sheet& model, std::string name);

 private:
  friend class OutputWorkbook;
  void cell_start(uint32_t col, CellLook look);
  uint32_t style_of(uint32_t col, CellLook look);

  OutputWorkbook* book_;
  const TemplatePackage::Sheet* model_;
  std::string name_;
  DeflateStream rows_;
  uint32_t row_ = 0;
  uint32_t last_col_ = 0;
  uint32_t max_row_ = 0;
  uint32_t max_col_ = 0;
  bool in_row_ = false;
  bool out_of_order_ = false;
  char row_text_[12] = {};
  size_t row_text_len_ = 0;
};

class OutputWorkbook {
 public:
  explicit OutputWorkbook(std::shared_ptr<const TemplatePackage> package);
  OutputWorkbook(OutputWorkbook&&) noexcept;
  OutputWorkbook& operator=(OutputWorkbook&&) noexcept;
  ~OutputWorkbook();

  // Appends a copy of the template sheet `model` under `name` and returns it for writing.
  // Fails for an unknown model or a name a spreadsheet cannot hold (or holds already).
  Result<OutputSheet*> append_sheet(std::string_view model, std::string name);
  std::vector<std::string> sheet_names() const;
  size_t sheet_count() const { return sheets_.size(); }

  // Writes the package to a temporary file beside `path` and renames it into place; on any
  // failure no file is left under either name.
  Result<void> save(const std::filesystem::path& path);

 private:
  friend class OutputSheet;
  struct Strings;
  struct Styles;
  uint32_t derived_style(uint32_t base, CellLook look);
  // Index in the shared string table, or nothing when the text is to be written inline.
  std::optional<uint32_t> shared_string(std::string_view text);
  // The formula as the file format stores it: a quoted reference into another workbook,
  // 'folder\[file]sheet'!, becomes '[n]sheet'! with workbook n listed as an external link.
  std::string storage_formula(std::string_view formula);

  // The package, one part at a time.
  std::string content_types_part() const;
  std::string workbook_part() const;
  std::string workbook_rels_part() const;
  std::string styles_part() const;
  std::string sheet_head(size_t j) const;
  Result<void> add_shared_strings(ZipWriter& zip) const;
  Result<void> add_sheet(ZipWriter& zip, size_t j) const;
  Result<void> add_sheet_comments(ZipWriter& zip, size_t j) const;
  Result<void> add_external_link(ZipWriter& zip, size_t e) const;
  Result<void> write_package(std::FILE* f) const;

  struct ExternalBook {
    std::string path;  // folder and file name as the formula gives them
    std::vector<std::string> sheets;
  };
  std::vector<ExternalBook> externals_;

  std::shared_ptr<const TemplatePackage> package_;
  std::vector<std::unique_ptr<OutputSheet>> sheets_;
  std::unique_ptr<Strings> strings_;
  std::unique_ptr<Styles> styles_;
};

// Text as XML element content: markup characters escaped, CR kept as a character
// reference, characters XML cannot hold in the _xHHHH_ form, and invalid UTF-8 replaced.
void append_xml_text(std::string& out, std::string_view text);

}  // namespace varnetta::engine::output

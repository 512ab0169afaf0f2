// Writes small output workbooks, one per balance style, for the checks that open them with
// readers that are not ours (openpyxl, LibreOffice, gnumeric): tests/output/test_*.py.
//
//   varnetta-output-samples <folder>   writes <folder>/<style name>-1.xlsx
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/output/auxiliary_balance_sheet.h"
#include "engine/output/auxiliary_detail_sheet.h"
#include "engine/output/balance_sheet.h"
#include "engine/output/columns.h"
#include "engine/output/journal_sheet.h"
#include "engine/output/templates.h"
#include "engine/output/xlsx_writer.h"

namespace out = varnetta::engine::output;
using namespace varnetta::engine::output::testing;

namespace {

// Gives back the value of a successful result; on failure it prints the error text after
// "output-samples:" and ends the process with status 1, so the steps in main need no error
// branches.
template <class T>
T must(varnetta::engine::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "output-samples: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The same exit on failure for steps that return nothing.
void must(varnetta::engine::Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "output-samples: %s\n", r.error().text.c_str());
    std::exit(1);
  }
}

// Builds a four-account balance table, one row per code, whose column layout follows the style:
// seven columns for Signed, nine for DirectionColumn and TwoColumns. Each column holds four
// entries in the order of `codes`.
std::vector<OwnedColumn> balance_table(varnetta::engine::BalanceStyle style) {
  auto codes = texts({"1001", "2001", "1002", "1122"});
  auto names = texts({"库存现金", "短期借款", "银行存款", "应收账款"});
  switch (style) {
    case varnetta::engine::BalanceStyle::Signed:
      // The last account has no direction, so the writer meets an empty cell among the texts.
      return {codes,
              names,
              texts({"借", "贷", "借", std::nullopt}),
              numbers({100, 1000, 10, 5}),
              numbers({50, 200, 5, 1}),
              numbers({30, 100, 0, 1}),
              numbers({120, 900, 20, 1234.5})};
    case varnetta::engine::BalanceStyle::DirectionColumn:
      return {codes,
              names,
              texts({"借", "贷", "借", "借"}),
              texts({"借", "借", "借", "贷"}),
              numbers({100, 100, 10, 5}),
              numbers({50, 0, 5, 0}),
              numbers({30, 0, 0, 0}),
              texts({"借", "借", "借", "贷"}),
              numbers({120, 100, 20, 5})};
    // The 10.004 gives the writer a number with more than two decimals.
    case varnetta::engine::BalanceStyle::TwoColumns:
      return {codes,
              names,
              texts({"借", "贷", "借", "借"}),
              numbers({100, 0, 10.004, 5}),
              numbers({0, 1000, 0, 0}),
              numbers({50, 200, 0, 0}),
              numbers({30, 100, 0, 0}),
              numbers({120, 0, 10, 6}),
              numbers({0, 900, 0, 0})};
  }
  // Reached only if `style` holds a value outside the three handled cases; the table is then
  // empty.
  return {};
}

// Two rows under account 1122 that share the first four text columns, the second without a name.
// Signed adds four number columns (nine in all), DirectionColumn two direction texts and four
// numbers (eleven), and TwoColumns six numbers (eleven).
std::vector<OwnedColumn> auxiliary_balance_table(varnetta::engine::BalanceStyle style) {
  std::vector<OwnedColumn> t = {texts({"1122", "1122"}), texts({"01", "01"}), texts({"客户", "客户"}),
                                texts({"C001", "C002"}), texts({"甲公司", std::nullopt})};
  switch (style) {
    case varnetta::engine::BalanceStyle::Signed:
      for (auto v : {100.0, 10.0, 20.0, 90.0}) t.push_back(numbers({v, v}));
      break;
    case varnetta::engine::BalanceStyle::DirectionColumn:
      t.push_back(texts({"借", "贷"}));
      t.push_back(numbers({100, -50}));
      t.push_back(numbers({10, 0}));
      t.push_back(numbers({20, 0}));
      t.push_back(texts({"借", "贷"}));
      t.push_back(numbers({90, -50}));
      break;
    case varnetta::engine::BalanceStyle::TwoColumns:
      for (auto v : {100.0, 30.0, 10.0, 20.0, 90.0, 30.0}) t.push_back(numbers({v, v}));
      break;
  }
  return t;
}

std::vector<OwnedColumn> journal_part(size_t rows) {
  std::vector<std::optional<std::string>> day, year, month, kind, voucher, text, code;
  std::vector<std::optional<int32_t>> line;
  std::vector<std::optional<double>> debit, credit;
  for (size_t i = 0; i < rows; ++i) {
    day.push_back("2024-01-" + std::to_string(10 + i % 20));
    year.push_back("2024");
    month.push_back("01");
    kind.push_back("记");
    voucher.push_back(std::to_string(1 + i / 2));
    line.push_back(int32_t(1 + i % 2));
    // Row 1 has no text; the others contain < and &, which the sheet's XML must escape.
    text.push_back(i == 1 ? std::nullopt : std::optional<std::string>("收到货款 <A&B> 第" + std::to_string(i) + "笔"));
    code.push_back(i % 2 ? "1122" : "1001");
    debit.push_back(i % 2 ? 0.0 : 100.25);
    credit.push_back(i % 2 ? 100.25 : 0.0);
  }
  return {texts(day),   texts(year), texts(month), texts(kind),    texts(voucher),
          wholes(line), texts(text), texts(code),  numbers(debit), numbers(credit)};
}

// One voucher of two lines, debit then credit of 100.25, the second line without its auxiliary
// code.
std::vector<OwnedColumn> auxiliary_detail_part() {
  return {texts({"2024-01-10", "2024-01-11"}),
          texts({"2024", "2024"}),
          texts({"01", "01"}),
          texts({"记", "记"}),
          texts({"1", "1"}),
          wholes({1, 2}),
          texts({"收到货款", "收到货款"}),
          texts({"1122", "1122"}),
          texts({"01", "01"}),
          texts({"客户", "客户"}),
          texts({"C001", std::nullopt}),
          texts({"甲公司", "乙公司"}),
          numbers({100.25, 0}),
          numbers({0, 100.25})};
}

}  // namespace

// Exits with status 2 unless exactly one folder is given.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnetta-output-samples <folder>\n");
    return 2;
  }
  std::filesystem::path folder = argv[1];
  // One workbook per embedded template, saved as the template's name followed by "-1.xlsx".
  for (const auto& tpl : out::embedded_templates()) {
    auto style = *varnetta::engine::balance_style_of(tpl.style);
    auto package = must(out::TemplatePackage::load(tpl.bytes));
    out::OutputWorkbook book(package);
    std::string file = std::string(tpl.name) + "-1.xlsx";
    // One style checks apostrophes in the reference to the balance sheet.
    std::string ref_folder = style == varnetta::engine::BalanceStyle::TwoColumns        ? "C:\\o'ut"
                             : style == varnetta::engine::BalanceStyle::DirectionColumn ? "D:\\账套\\输出"
                                                                                        : "C:\\out";

    // Sheets are appended in this order: balance, two journal parts, auxiliary balance, auxiliary
    // detail.
    auto* balance = must(book.append_sheet("科目余额表-1", "科目余额表-1"));
    auto bal = balance_table(style);
    must(out::write_balance_sheet(*balance, style, views(bal)));

    // Both journal parts are appended from the same "凭证表-1" name, as sheets -1 and -2, with 3 and
    // 2 rows; `k` is passed on to the writer.
    for (uint8_t k : {1, 2}) {
      auto* sheet = must(book.append_sheet("凭证表-1", "凭证表-" + std::to_string(k)));
      auto part = journal_part(k == 1 ? 3 : 2);
      must(out::write_journal_sheet(*sheet, k, views(part), ref_folder, file));
    }
    auto* aux = must(book.append_sheet("核算项目余额表-1", "核算项目余额表-1"));
    auto aux_part = auxiliary_balance_table(style);
    must(out::write_auxiliary_balance_sheet(*aux, style, views(aux_part), ref_folder, file));
    auto* det = must(book.append_sheet("核算项目明细表-1", "核算项目明细表-1"));
    auto det_part = auxiliary_detail_part();
    must(out::write_auxiliary_detail_sheet(*det, 1, views(det_part), ref_folder, file));
    // A failing step exits before this save, so this template's file is not written, while files
    // saved for earlier templates remain.
    must(book.save(folder / file));
  }
  return 0;
}

// Build-time generator of the three output templates. Reads the declarative description
// (resources/templates/templates.json), writes each template with libxlsxwriter, then
// adjusts what libxlsxwriter cannot express (full-precision calculation) in the package.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <xlsxwriter.h>
#include <nlohmann/json.hpp>

#include "engine/output/zip_archive.h"

using nlohmann::json;
namespace out = varnetta::engine::output;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "template_gen: " << what << "\n";
  std::exit(1);
}

void check(lxw_error rc, const std::string& what) {
  if (rc != LXW_NO_ERROR) die(what + ": " + lxw_strerror(rc));
}

struct Formats {
  lxw_format* header_required;
  lxw_format* header_optional;
  lxw_format* amount;
  lxw_format* quantity;
  lxw_format* check;
};

lxw_format* header_format(lxw_workbook* wb, lxw_color_t colour) {
  lxw_format* f = workbook_add_format(wb);
  format_set_bold(f);
  format_set_pattern(f, LXW_PATTERN_SOLID);
  format_set_bg_color(f, 0xC0C0C0);
  format_set_font_color(f, colour);
  format_set_text_wrap(f);
  format_set_align(f, LXW_ALIGN_CENTER);
  format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  format_set_border(f, LXW_BORDER_THIN);
  return f;
}

// A sheet entry may borrow a member from another sheet by naming it, or extend a base sheet.
const json& member(const json& sheets, const json& sheet, const char* key) {
  if (sheet.contains("base") && !sheet.contains(key))
    return member(sheets, sheets.at(sheet["base"].get<std::string>()), key);
  const json& v = sheet.at(key);
  if (v.is_string() && std::string(key) != "name" && std::string(key) != "filter")
    return member(sheets, sheets.at(v.get<std::string>()), key);
  return v;
}

bool has_member(const json& sheets, const json& sheet, const char* key) {
  if (sheet.contains(key)) return true;
  return sheet.contains("base") && has_member(sheets, sheets.at(sheet["base"].get<std::string>()), key);
}

void write_sheet(lxw_workbook* wb, const json& doc, const json& sheet, const Formats& fm) {
  const json& sheets = doc["sheets"];
  std::string name = member(sheets, sheet, "name").get<std::string>();
  lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
  if (!ws) die("cannot add sheet " + name);

  const json& columns = member(sheets, sheet, "columns");
  for (size_t c = 0; c < columns.size(); ++c) {
    std::string header = columns[c][0].get<std::string>();
    std::string flags = columns[c][1].get<std::string>();
    lxw_format* data_format = nullptr;
    if (flags.find('a') != std::string::npos) data_format = fm.amount;
    if (flags.find('q') != std::string::npos) data_format = fm.quantity;
    if (flags.find('c') != std::string::npos) data_format = fm.check;
    double width = header.size() > 12 ? 16 : 12;
    check(worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width, data_format), "column");
    bool required = flags.find('r') != std::string::npos;
    check(
        worksheet_write_string(ws, 3, lxw_col_t(c), header.c_str(), required ? fm.header_required : fm.header_optional),
        "header " + header);
  }
  check(worksheet_set_row(ws, 3, 32, nullptr), "header row");

  for (const auto& cell : member(sheets, sheet, "cells")) {
    std::string ref = cell[0].get<std::string>();
    check(worksheet_write_string(ws, lxw_name_to_row(ref.c_str()), lxw_name_to_col(ref.c_str()),
                                 cell[1].get<std::string>().c_str(), nullptr),
          "cell " + ref);
  }

  std::string vendor = doc["vendor_line"].get<std::string>();
  std::string author = doc["comment_author"].get<std::string>();
  for (const auto& comment : member(sheets, sheet, "comments")) {
    std::string ref = comment[0].get<std::string>();
    std::string text = comment[1].get<std::string>();
    if (comment[2].get<bool>()) text += "\r\n" + vendor;
    lxw_comment_options opt{};
    opt.author = author.data();
    opt.width = 220;
    opt.height = 110;
    check(
        worksheet_write_comment_opt(ws, lxw_name_to_row(ref.c_str()), lxw_name_to_col(ref.c_str()), text.c_str(), &opt),
        "comment " + ref);
  }

  if (has_member(sheets, sheet, "freeze")) {
    const json& f = member(sheets, sheet, "freeze");
    worksheet_freeze_panes(ws, f[0].get<lxw_row_t>(), f[1].get<lxw_col_t>());
  }
  std::string filter = member(sheets, sheet, "filter").get<std::string>();
  const char* fr = filter.c_str();
  check(
      worksheet_autofilter(ws, lxw_name_to_row(fr), lxw_name_to_col(fr), lxw_name_to_row_2(fr), lxw_name_to_col_2(fr)),
      "filter");

  if (has_member(sheets, sheet, "validation")) {
    const json& v = member(sheets, sheet, "validation");
    std::string items;
    for (const auto& item : v["list"]) items += (items.empty() ? "" : ",") + item.get<std::string>();
    // As a quoted formula the list keeps the exact item text Excel shows in its dialog.
    std::string formula = "\"" + items + "\"";
    lxw_data_validation dv{};
    dv.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
    dv.value_formula = formula.data();
    dv.ignore_blank = LXW_VALIDATION_ON;
    dv.show_input = LXW_VALIDATION_ON;
    dv.show_error = LXW_VALIDATION_ON;
    std::string ref = v["cell"].get<std::string>();
    check(worksheet_data_validation_cell(ws, lxw_name_to_row(ref.c_str()), lxw_name_to_col(ref.c_str()), &dv),
          "validation");
  }
}

std::string replace_once(std::string s, const std::string& from, const std::string& to, const std::string& what) {
  auto at = s.find(from);
  if (at == std::string::npos) die("cannot find " + what);
  return s.replace(at, from.size(), to);
}

void finish_package(const std::filesystem::path& path, bool full_precision) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto entries = out::read_zip_entries(std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!entries) die(entries.error().text);
  auto& workbook = (*entries)["xl/workbook.xml"];
  if (!full_precision) workbook = replace_once(workbook, "<calcPr ", "<calcPr fullPrecision=\"0\" ", "calcPr");
  // A CR written raw would be folded into the LF by every XML reader, and libxlsxwriter's
  // _x000D_ form is not understood by all readers; a character reference survives both.
  for (auto& [name, data] : *entries) {
    bool comments = name.starts_with("xl/comments");
    if (!comments && name != "xl/sharedStrings.xml") continue;
    std::string from = comments ? "\r" : "_x000D_";
    for (size_t at = 0; (at = data.find(from, at)) != std::string::npos; at += 5)
      data.replace(at, from.size(), "&#13;");
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot rewrite " + path.string());
  out::ZipWriter zip(f);
  for (const auto& [name, data] : *entries)
    if (auto r = zip.add_bytes(name, data); !r) die(r.error().text);
  if (auto r = zip.finish(); !r) die(r.error().text);
  if (std::fclose(f) != 0) die("cannot close " + path.string());
}

}  // namespace

// The package bytes as a C++ source of constant arrays, with the style each template serves.
void write_embedding(const std::filesystem::path& cpp, const json& doc, const std::filesystem::path& dir) {
  std::string src =
      "// Generated by template_gen from resources/templates/templates.json; do not edit.\n"
      "#include \"engine/output/templates.h\"\n\nnamespace varnetta::engine::output {\nnamespace {\n";
  std::string table =
      "}  // namespace\n\nconst std::vector<EmbeddedTemplate>& embedded_templates() {\n"
      "  static const std::vector<EmbeddedTemplate> all = {\n";
  for (const auto& tpl : doc["templates"]) {
    std::string name = tpl["name"].get<std::string>();
    std::ifstream in(dir / (name + ".xlsx"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    src += "alignas(16) const unsigned char " + name + "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i % 24 == 0) src += "\n";
      src += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
    }
    src += "\n};\n";
    table += "      {\"" + name + "\", \"" + tpl["style"].get<std::string>() + "\", std::as_bytes(std::span(" + name +
             "))},\n";
  }
  src += table + "  };\n  return all;\n}\n\n}  // namespace varnetta::engine::output\n";
  std::ofstream out(cpp, std::ios::binary);
  out << src;
  if (!out) die("cannot write " + cpp.string());
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) die("usage: template_gen <templates.json> <output folder> [embedding .cpp]");
  std::ifstream in(argv[1]);
  json doc = json::parse(in);
  std::filesystem::path dir = argv[2];
  std::filesystem::create_directories(dir);
  for (const auto& tpl : doc["templates"]) {
    auto path = dir / (tpl["name"].get<std::string>() + ".xlsx");
    lxw_workbook_options options{};
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    if (!wb) die("cannot create " + path.string());
    lxw_doc_properties props{};
    props.title = const_cast<char*>("Tavrolin审计系统导入模板");
    props.author = const_cast<char*>("Varnetta");
    props.created = 1704067200;  // a fixed date (2024-01-01), so that every build embeds the same bytes
    workbook_set_properties(wb, &props);
    Formats fm{};
    fm.header_required = header_format(wb, 0x0000FF);
    fm.header_optional = header_format(wb, LXW_COLOR_BLACK);  // 0 would mean "no colour"
    fm.amount = workbook_add_format(wb);
    format_set_num_format(fm.amount, doc["formats"]["amount"].get<std::string>().c_str());
    fm.quantity = workbook_add_format(wb);
    format_set_num_format(fm.quantity, doc["formats"]["quantity"].get<std::string>().c_str());
    fm.check = workbook_add_format(wb);
    format_set_font_color(fm.check, LXW_COLOR_RED);
    for (const auto& sheet_key : tpl["sheets"])
      write_sheet(wb, doc, doc["sheets"].at(sheet_key.get<std::string>()), fm);
    check(workbook_close(wb), "write " + path.string());
    finish_package(path, tpl["full_precision"].get<bool>());
  }
  if (argc == 4) write_embedding(argv[3], doc, dir);
  return 0;
}

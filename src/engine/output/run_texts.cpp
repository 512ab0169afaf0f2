/*
 * Builds the texts an output run shows the user by splicing its arguments into fixed Chinese
 * phrases, and each function returns a new std::string. The two local helpers only turn a view or
 * an unsigned number into a string. row_item and completeness_message are the only functions with
 * logic: the first shortens a list of error rows, and the second works out which source tables are
 * still missing and joins their names.
 */
#include "engine/output/run_texts.h"

#include <algorithm>
#include <vector>

namespace varnetta::engine::output {

namespace {
std::string text(std::string_view s) { return std::string(s); }
std::string decimal(uint64_t n) { return std::to_string(n); }
}  // namespace

std::string sheet_starting_text(std::string_view sheet) { return "请稍后…………正在生成“" + text(sheet) + "”数据表…………"; }

std::string sheet_done_text(std::string_view sheet) { return "请稍后…………“" + text(sheet) + "”数据表生成完成…………"; }

std::string too_many_parts_text(std::string_view prefix, size_t most, size_t rows) {
  // The prefix is followed by a literal "1", so the text names the group's first sheet; for
  // example, prefix "X-" gives "X-1".
  return "“" + text(prefix) + "1”所需的数据表超过" + decimal(most) + "个（共" + decimal(rows) + "行），无法生成。";
}

std::string saving_file_text(std::string_view label) {
  return "数据写入完成，正在保存文件" + text(label) + "，请稍后…………";
}

std::string file_saved_text(std::string_view label) { return "文件：" + text(label) + "创建完成"; }

std::string all_files_saved_text(uint32_t files) {
  // The same count fills both sides of the slash, so files 4 gives "4/4".
  return decimal(files) + "/" + decimal(files) + " 文件创建全部完成，正在清理缓存，请稍后…………";
}

std::string finish_with_problems_text(std::string_view items) {
  return "生成前端数据完成，但数据有错误：" + text(items) +
         "，请检查标红的单元格，确保源数据无问题后，将错误反馈给作者";
}

std::string finish_text(std::string_view stem, std::string_view extension) {
  // The stem and extension are joined around "-*.", so stem "out" and extension "xlsx" give
  // "out-*.xlsx", which stands for the run's numbered files.
  return "生成前端数据完成，文件储存在：" + text(stem) + "-*." + text(extension);
}

std::string bad_path_text(std::string_view file_path) {
  return "保存路径“" + text(file_path) + "”无效：需要包含文件夹、文件名和扩展名，请重新选择保存位置。";
}

std::string folder_missing_text(std::string_view folder) {
  return "保存位置“" + text(folder) + "”不存在，请重新选择保存位置。";
}

std::string not_a_folder_text(std::string_view folder) {
  return "保存位置“" + text(folder) + "”不是文件夹，请重新选择保存位置。";
}

std::string folder_unwritable_text(std::string_view folder, std::string_view why) {
  return "保存位置“" + text(folder) + "”无法写入（" + text(why) + "），请重新选择保存位置。";
}

std::string sheet_not_written_text(std::string_view sheet) { return "工作表“" + text(sheet) + "”没有生成"; }

std::string sheet_failed_text(std::string_view sheet, std::string_view why) {
  return "生成工作表“" + text(sheet) + "”失败：" + text(why);
}

std::string file_not_saved_text(std::string_view path) { return "文件“" + text(path) + "”没有保存"; }

std::string save_failed_text(std::string_view path, std::string_view why) {
  return "保存文件“" + text(path) + "”失败：" + text(why);
}

std::string row_item(std::string_view sheet_name, std::span<const uint32_t> rows, std::string_view close_short,
                     std::string_view close_long) {
  // No rows means no item, so the caller can drop the empty string.
  if (rows.empty()) return {};
  std::string item = text(sheet_name) + "的第";
  // At most the first three row numbers are listed, separated by "、".
  for (size_t i = 0; i < std::min<size_t>(rows.size(), 3); ++i) {
    if (i) item += "、";
    item += decimal(rows[i]);
  }
  // Rows {7, 9} give "S的第7、9" followed by close_short. Rows {7, 9, 12, 15} give "S的第7、9、12...共4"
  // followed by close_long.
  if (rows.size() <= 3) return item + text(close_short);
  return item + "...共" + decimal(rows.size()) + text(close_long);
}

std::string completeness_message(bool balance, bool journal, bool auxiliary_balance, bool auxiliary_detail) {
  std::vector<std::string_view> missing;
  // When either auxiliary kind is present, all four kinds are checked and each absent one is named
  // in this fixed order.
  if (auxiliary_balance || auxiliary_detail) {
    // Auxiliary data asks for everything.
    if (!balance) missing.push_back("科目余额表");
    if (!journal) missing.push_back("序时账");
    if (!auxiliary_balance) missing.push_back("辅助科目余额表");
    if (!auxiliary_detail) missing.push_back("辅助明细账");
  } else if (balance && !journal) {
    // Without auxiliary data only the journal is asked for; a missing balance table is
    // reported when the balance sheet is due.
    missing.push_back("序时账");
  }
  // Nothing missing means an empty string, which tells the caller the run goes on.
  if (missing.empty()) return {};
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Names are joined with "、" except for the last pair, which takes "和". Three names give
    // "A、B和C" and two give "A和B".
    if (i) list += i + 1 == missing.size() ? "和" : "、";
    list += missing[i];
  }
  return "缺少" + list + "的数据，请根据文件选择目标数据表类型，设置完成对应关系并确定，等待数据处理完成后重试！";
}

}  // namespace varnetta::engine::output

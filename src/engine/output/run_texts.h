#pragma once
// What an output run tells the user: its progress texts, the problems it lists at the end
// and the texts it stops with. Every text the run sends is made here.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnetta::engine::output {

inline constexpr std::string_view kCheckingText = "请稍后…………正在检查所需数据的完整性…………";
inline constexpr std::string_view kBadStyleText = "释放模板文件错误了，请确认保存位置是否正确。";
inline constexpr std::string_view kNoBalanceText = "获取科目余额表的数据失败，请确认是否正确设置完成对应关系。";
inline constexpr std::string_view kJournalPrepText = "请稍后…………正在准备序时账数据…………";
inline constexpr std::string_view kAuxiliaryBalancePrepText = "请稍后…………正在准备辅助余额表所需数据…………";
inline constexpr std::string_view kAuxiliaryDetailPrepText = "请稍后…………正在准备辅助明细账所需数据…………";
inline constexpr std::string_view kUnmatchedAuxiliaryDetailText =
    "辅助明细账中的凭证编号与序时账中的凭证编号无法对应，请核查辅助明细账是否存在重复或错误项";
inline constexpr std::string_view kDroppedAuxiliaryDetailItem = "辅助明细账有凭证不在序时账中，已剔除，请核实源数据。";
inline constexpr std::string_view kNoLineNumberText = "缺少必需的列：编号";
inline constexpr std::string_view kTemplateCreateText = "创建模板文件失败！";
inline constexpr std::string_view kTemplateWriteText = "写入模板文件失败！";
inline constexpr std::string_view kTemplateReadText = "读取模板文件失败！";

std::string sheet_starting_text(std::string_view sheet);
std::string sheet_done_text(std::string_view sheet);
std::string too_many_parts_text(std::string_view prefix, size_t most, size_t rows);
// `label`: "<stem>-<m>, <m>/<files>".
std::string saving_file_text(std::string_view label);
std::string file_saved_text(std::string_view label);
std::string all_files_saved_text(uint32_t files);
std::string finish_with_problems_text(std::string_view items);
std::string finish_text(std::string_view stem, std::string_view extension);

std::string bad_path_text(std::string_view file_path);
std::string folder_missing_text(std::string_view folder);
std::string not_a_folder_text(std::string_view folder);
std::string folder_unwritable_text(std::string_view folder, std::string_view why);

std::string sheet_not_written_text(std::string_view sheet);
std::string sheet_failed_text(std::string_view sheet, std::string_view why);
std::string file_not_saved_text(std::string_view path);
std::string save_failed_text(std::string_view path, std::string_view why);

// The problem item of a sheet's error_rows: empty for no rows; the sheet name, "的第",
// the rows joined with "、" and `close_short` for one to three; the first three,
// "...共", the count and `close_long` for more.
std::string row_item(std::string_view sheet_name, std::span<const uint32_t> rows, std::string_view close_short,
                     std::string_view close_long);

// What the completeness check says about the kinds present; empty when the run goes on.
std::string completeness_message(bool balance, bool journal, bool auxiliary_balance, bool auxiliary_detail);

}  // namespace varnetta::engine::output

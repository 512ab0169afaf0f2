#pragma once
// The arguments object of a journal cleaning, as the journal page sends it, with `rows`
// rows of data (500,000 rows make about 100 MB). Same rows, same text.
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "engine/json_text.h"

// Rows as the journal page sends them back: the sheet's 16 cells (dates as text, Chinese
// descriptions, account codes, amounts as numbers, an empty cell) and two cells of its own.
inline std::string journal_cleaning_arguments(size_t rows) {
  static const char* const kinds[] = {"记", "收", "付", "转"};
  static const char* const words[] = {"收到华东公司货款", "支付差旅费",     "报销办公用品",       "计提工资",
                                      "结转增值税",       "购买原材料一批", "销售商品给星河贸易", "缴纳房租及水电费"};
  static const char* const codes[] = {"1001", "1002.01", "1122.01", "2202.01", "2221.01.01", "6001", "6602.01"};
  static const char* const names[] = {
      "库存现金",     "银行存款-工商银行", "应收账款-客户", "应付账款-供应商", "应交税费-应交增值税-进项税额",
      "主营业务收入", "管理费用-办公费"};
  std::mt19937 rnd(20230315);
  std::string out = R"({"data":[)";
  out.reserve(rows * 210 + 1024);
  for (size_t r = 0; r < rows; ++r) {
    if (r) out += ',';
    const unsigned month = 1 + r * 12 / rows, day = 1 + rnd() % 28, code = rnd() % 7;
    char date[16];
    std::snprintf(date, sizeof date, "2022-%02u-%02u", month, day);
    out += "[\"";
    out += date;
    out += "\",2022," + std::to_string(month) + ",\"" + kinds[rnd() % 4] + "\",\"" + std::to_string(100000 + r / 4) +
           "\"," + std::to_string(1 + r % 4) + ",";
    varnetta::engine::append_json_string(out, words[rnd() % 8]);
    out += ",\"";
    out += codes[code];
    out += "\",\"";
    out += names[code];
    out += "\",";
    const double amount = (rnd() % 10000000) / 100.0;
    out += r % 2 ? "0," + std::to_string(amount) : std::to_string(amount) + ",0";
    out += R"(,"人民币",null,"张会计","银行存款-工商银行","附件2张 业务编号)" + std::to_string(rnd() % 1000000) +
           R"(","0","")";
    out += ']';
  }
  out += R"(],"columns":[)";
  const char* titles[] = {"记账时间", "会计年",   "会计月", "凭证种类",   "凭证编号",   "不适用",
                          "业务说明", "科目编号", "不适用", "借方发生额", "贷方发生额", "不适用",
                          "不适用",   "不适用",   "不适用", "不适用",     "不适用",     "不适用"};
  for (int i = 0; i < 18; ++i) {
    if (i) out += ',';
    out += R"({"background":"","dataKey":)" + std::to_string(i) + R"(,"title":")" + titles[i] + R"(","label":")" +
           (std::string_view(titles[i]) == "不适用" ? "其他" : "必选") + R"(","width":120})";
  }
  out += R"(],"clearing":{"year":2022,"account_num":"","account_name":"","before_num":1,"after_num":0,)"
         R"("column_name":"业务说明","keywords":"合计#小计"},"selectType":"余额分借贷两列",)"
         R"("filePath":"/data/账套/序时账.xlsx"})";
  return out;
}

// A cleaning's arguments object with a `data` of 500,000 rows (about 100 MB), decoded as
// the dispatcher decodes it on the window's thread, against simdjson's bare parse of the
// same text. Prints the ratio; the goal is at most 1.5. Not part of the test run.
//
//   build/bin/bench_decode_args [ROWS] [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "commands/arguments.h"
#include "engine/json_text.h"

using namespace varnetta;
using clock_type = std::chrono::steady_clock;

namespace {

// Rows as the journal page sends them back: the sheet's 16 cells (dates as text, Chinese
// descriptions, account codes, amounts as numbers, an empty cell) and two cells of its own.
std::string make_arguments(size_t rows) {
  static const char* const kinds[] = {"记", "收", "付", "转"};
  static const char* const words[] = {"收到华东公司货款", "支付差旅费", "报销办公用品", "计提工资", "结转增值税",
                                      "购买原材料一批", "销售商品给星河贸易", "缴纳房租及水电费"};
  static const char* const codes[] = {"1001", "1002.01", "1122.01", "2202.01", "2221.01.01", "6001", "6602.01"};
  static const char* const names[] = {"库存现金", "银行存款-工商银行", "应收账款-客户", "应付账款-供应商",
                                      "应交税费-应交增值税-进项税额", "主营业务收入", "管理费用-办公费"};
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
    out += "\",2022," + std::to_string(month) + ",\"" + kinds[rnd() % 4] + "\",\"" +
           std::to_string(100000 + r / 4) + "\"," + std::to_string(1 + r % 4) + ",";
    engine::append_json_string(out, words[rnd() % 8]);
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
  const char* titles[] = {"记账时间", "会计年", "会计月", "凭证种类", "凭证编号", "不适用", "业务说明",
                          "科目编号", "不适用", "借方发生额", "贷方发生额", "不适用", "不适用", "不适用",
                          "不适用", "不适用", "不适用", "不适用"};
  for (int i = 0; i < 18; ++i) {
    if (i) out += ',';
    out += R"({"background":"","dataKey":)" + std::to_string(i) + R"(,"title":")" + titles[i] +
           R"(","label":"必选","width":120})";
  }
  out += R"(],"clearing":{"year":2022,"account_num":"","account_name":"","before_num":1,"after_num":0,)"
         R"("column_name":"业务说明","keywords":"合计#小计"},"selectType":"余额分借贷两列",)"
         R"("filePath":"/data/账套/序时账.xlsx"})";
  return out;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const simdjson::padded_string text(make_arguments(rows));

  double cold = 1e9, warm = 1e9, ours = 1e9, ours_parse = 1e9;
  simdjson::dom::parser reused;
  for (int i = 0; i < runs; ++i) {
    {
      // A parser made for this text, as a single invocation has.
      const auto t0 = clock_type::now();
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (parser.parse(text).get(root)) return 1;
      cold = std::min(cold, seconds_since(t0));
    }
    {
      const auto t0 = clock_type::now();
      simdjson::dom::element root;
      if (reused.parse(text).get(root)) return 1;
      warm = std::min(warm, seconds_since(t0));
    }
    {
      const auto t0 = clock_type::now();
      auto args = commands::Arguments::parse("cleaning_chronological", text);
      if (!args) return 1;
      ours_parse = std::min(ours_parse, seconds_since(t0));
      auto decoded = commands::decode_cleaning_args(*args, true);
      const double t = seconds_since(t0);
      if (!decoded || decoded->data.size() != rows) {
        std::fprintf(stderr, "decoding failed: %s\n", decoded ? "row count" : decoded.error().text.c_str());
        return 1;
      }
      ours = std::min(ours, t);
      // The decoded arguments go to the worker, which frees them off the window's thread.
    }
  }

  std::printf("arguments: %zu rows, %.1f MB (best of %d runs)\n", rows, text.size() / 1e6, runs);
  std::printf("%-48s %8.3f s  (%.2f GB/s)\n", "simdjson bare parse, reused parser", warm, text.size() / 1e9 / warm);
  std::printf("%-48s %8.3f s  (%.2f GB/s)\n", "simdjson bare parse, new parser", cold, text.size() / 1e9 / cold);
  std::printf("%-48s %8.3f s  (%.2f GB/s)\n", "ours: parse + decode + validate the invocation", ours,
              text.size() / 1e9 / ours);
  std::printf("%-48s %8.3f s\n", "  of which the parse into a document of its own", ours_parse);
  std::printf("ratio ours / bare parse (reused parser): %.2f  (goal <= 1.5)\n", ours / warm);
  std::printf("ratio ours / bare parse (new parser):    %.2f\n", ours / cold);
  return 0;
}

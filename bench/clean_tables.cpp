// The cleanings on whole sheets, from the rows the mapping page sends back to the cleaned
// table: build_data_frame + clean_journal on the 500,000-row journal that
// make_journal.py writes, and the same for a 200,000-row auxiliary detail ledger
// (clean_auxiliary_detail) and a 5,000-row balance table (clean_balance). In the same run the
// same steps in pandas (clean_pandas_peer.py) on the same rows; prints both times, the
// ratio, and the peak memory of our cleaning against the size of the rows' text.
// Not part of the test run.
//
//   bench_clean_tables [--journal JOURNAL.xlsx] [--detail N] [--balance N] [--runs N]
//                      [--work DIR] [--no-peer] [--only journal|detail|balance]
//
// Without --journal the workbook is made with make_journal.py in the work folder, where
// the rows go for the peer and the memory runs (default: a folder under $TMPDIR, removed
// at the end). Times are the best of --runs (default 3); each peak is measured once, in a
// process of its own.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <simdjson.h>

#include "engine/cleaning/cleaning.h"
#include "engine/frame_builder.h"
#include "engine/json_text.h"
#include "engine/json_value.h"
#include "engine/payload.h"
#include "engine/workbook/sheet_reading.h"
#include "xorshift.h"

using namespace varnetta;
using engine::LedgerTable;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const fs::path kBenchDir = fs::path(__FILE__).parent_path();

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Resident memory from /proc/self/status, in bytes ("VmRSS" now, "VmHWM" the peak
// since the last reset).
size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line[n] == ':')
      return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
  return 0;
}

// Returns freed heap to the system and starts a new peak at the current size.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// ---------------------------------------------------------------------------
// Rows as the page sends them: a JSON array of rows of null, numbers and strings.

class RowsWriter {
 public:
  void begin_row() {
    out_ += first_row_ ? "[[" : ",[";
    first_row_ = false;
    first_cell_ = true;
  }
  void end_row() { out_ += ']'; }
  void text(std::string_view v) {
    sep();
    engine::append_json_string(out_, v);
  }
  void null() {
    sep();
    out_ += "null";
  }
  void integer(int64_t v) {
    sep();
    out_ += std::to_string(v);
  }
  void number(double v) {
    sep();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  std::string finish() {
    out_ += first_row_ ? "[]" : "]";
    return std::move(out_);
  }

 private:
  void sep() {
    if (!first_cell_) out_ += ',';
    first_cell_ = false;
  }
  std::string out_;
  bool first_row_ = true, first_cell_ = true;
};

struct Mapping {
  std::string title;
  std::string label = "必选";
};

std::string columns_json(const std::vector<Mapping>& columns) {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += "{\"background\":\"\",\"dataKey\":" + std::to_string(i) + ",\"title\":";
    engine::append_json_string(out, columns[i].title);
    out += ",\"label\":";
    engine::append_json_string(out, columns[i].label);
    out += ",\"width\":160}";
  }
  return out + "]";
}

const Mapping kNotUsed{"不适用", "其他"};

// One kind's input: the rows, the mapping and the options, as the command receives them.
struct Input {
  std::string kind;  // journal, detail or balance
  std::string rows;
  std::string columns;
  engine::ClearingBalance clearing;
  std::string style;
  size_t data_rows = 0;
  size_t cell_text_bytes = 0;  // the cells' own texts, without JSON syntax
};

std::string clearing_json(const engine::ClearingBalance& c) {
  std::string out = "{\"year\":null,\"account_num\":\"\",\"account_name\":\"\",\"before_num\":" +
                    (c.before_num ? std::to_string(*c.before_num) : "null") +
                    ",\"after_num\":" + (c.after_num ? std::to_string(*c.after_num) : "null") + ",\"column_name\":";
  engine::append_json_string(out, c.column_name);
  out += ",\"keywords\":";
  engine::append_json_string(out, c.keywords);
  return out + "}";
}

// Bytes of every cell as text (strings as they are, other values as written).
size_t cell_text_bytes(const std::string& rows) {
  simdjson::dom::parser parser;
  size_t bytes = 0;
  for (simdjson::dom::element row : parser.parse(rows).get_array()) {
    for (simdjson::dom::element cell : row.get_array()) {
      if (cell.is_string()) bytes += std::string_view(cell).size();
      else bytes += simdjson::minify(cell).size();
    }
  }
  return bytes;
}

// The journal workbook's rows, with the cells the journal page appends: 会计年 and
// 会计月 (taken from the date of every kept row).
Input journal_input(const std::string& path) {
  auto sheet = engine::workbook::read_excel_sheet(path, "序时账");
  if (!sheet || sheet->row_count() < 2) {
    std::fprintf(stderr, "cannot read the journal sheet of %s%s%s\n", path.c_str(), sheet ? "" : ": ",
                 sheet ? "" : sheet.error().text.c_str());
    std::exit(1);
  }
  using engine::workbook::CellType;
  RowsWriter w;
  for (size_t r = 0; r < sheet->row_count(); ++r) {
    w.begin_row();
    for (const auto& cell : sheet->row(r)) {
      switch (cell.type) {
        case CellType::Null: w.null(); break;
        case CellType::Boolean: w.text(cell.boolean ? "true" : "false"); break;
        case CellType::Integer: w.integer(cell.integer); break;
        case CellType::Float: w.number(cell.number); break;
        case CellType::Text: w.text(cell.text()); break;
      }
    }
    if (r == 0) {
      w.text("2023");
      w.null();
    } else {
      w.text("2023");
      w.text(sheet->at(r, 0).text().substr(5, 2));
    }
    w.end_row();
  }
  // 日期 期间 凭证字 凭证号 分录号 摘要 科目编码 科目名称 借方金额 贷方金额 币别 制单人 + 会计年 会计月
  std::vector<Mapping> m = {{"记账时间"}, kNotUsed,     {"凭证种类"}, {"凭证编号"},   {"编号", "有则选"},
                            {"业务说明"}, {"科目编号"}, {"科目名称"}, {"借方发生额"}, {"贷方发生额"},
                            kNotUsed,     kNotUsed,     {"会计年"},   {"会计月"}};
  Input in;
  in.kind = "journal";
  in.rows = w.finish();
  in.columns = columns_json(m);
  in.clearing.before_num = 1;
  in.clearing.column_name = "业务说明";
  in.clearing.keywords = "合计#小计#期初余额";
  in.style = "余额分借贷两列";
  in.data_rows = sheet->row_count() - 1;
  return in;
}

const char* const kVerbs[] = {"收到", "支付", "报销", "计提", "结转", "购买", "销售", "预付", "归还", "缴纳"};
const char* const kThings[] = {"货款", "差旅费", "办公用品", "工资",   "增值税",
                               "房租", "水电费", "运费",     "广告费", "借款利息"};
const char* const kWho[] = {"华东公司", "星河贸易", "明远科技", "张三", "李四", "王五", "蓝海物流", "中信建材"};
const std::pair<const char*, const char*> kAuxiliaryDetailAccounts[] = {{"1122.01", "应收账款-客户"},
                                                                        {"1123", "预付账款"},
                                                                        {"2202.01", "应付账款-供应商"},
                                                                        {"2241.01", "其他应付款-个人"},
                                                                        {"6601.03", "销售费用-差旅费"}};

// An auxiliary detail ledger: date, voucher word and number, summary, account, item
// code and name, debit, credit, direction and balance; the page appends 会计年, 会计月,
// 核算项目类型编号 and 核算项目类型名称.
Input auxiliary_detail_input(size_t rows) {
  Rng rng(0x2545F4914F6CDD1Dull);
  RowsWriter w;
  w.begin_row();
  for (const char* h :
       {"日期", "凭证字", "凭证号", "摘要", "科目编码", "科目名称", "核算项目编码", "核算项目名称", "借方金额",
        "贷方金额", "方向", "余额", "会计年", "会计月", "核算项目类型编号", "核算项目类型名称"})
    w.text(h);
  w.end_row();
  int day = 0, voucher = 1, line = 0;
  double balance = 0;
  char buf[64];
  for (size_t r = 0; r < rows; ++r) {
    if (line == 0 || rng.unit() < 0.3) {
      ++voucher;
      line = 0;
      if (rng.unit() < 0.02) day = (day + 1) % 360;
    }
    ++line;
    const int month = day / 30 + 1;
    w.begin_row();
    std::snprintf(buf, sizeof buf, "2023-%02d-%02d", month, day % 28 + 1);
    w.text(buf);
    w.text("记");
    w.integer(voucher);
    std::string desc = std::string(kVerbs[rng.below(10)]) + kWho[rng.below(8)] + kThings[rng.below(10)];
    w.text(desc);
    const auto& [code, name] = kAuxiliaryDetailAccounts[rng.below(5)];
    w.text(code);
    w.text(name);
    const size_t item = rng.below(400);
    std::snprintf(buf, sizeof buf, "C%04zu", item);
    w.text(buf);
    w.text(std::string("客户") + std::to_string(item));
    const double amount = double(rng.below(10'000'000)) / 100;
    const bool debit = rng.unit() < 0.5;
    w.number(debit ? amount : 0);
    w.number(debit ? 0 : amount);
    balance += debit ? amount : -amount;
    w.text(balance >= 0 ? "借" : "贷");
    w.number(std::round(std::abs(balance) * 100) / 100);
    w.text("2023");
    std::snprintf(buf, sizeof buf, "%02d", month);
    w.text(buf);
    w.text("1000");
    w.text("客商辅助");
    w.end_row();
  }
  std::vector<Mapping> m = {{"记账时间"},
                            {"凭证种类", "有则选"},
                            {"凭证编号"},
                            {"业务说明"},
                            {"科目编号"},
                            {"科目名称", "有则选"},
                            {"核算项目ID"},
                            {"核算项目名称"},
                            {"借方发生额"},
                            {"贷方发生额"},
                            kNotUsed,
                            kNotUsed,
                            {"会计年"},
                            {"会计月"},
                            {"核算项目类型编号"},
                            {"核算项目类型名称"}};
  Input in;
  in.kind = "detail";
  in.rows = w.finish();
  in.columns = columns_json(m);
  in.clearing.before_num = 1;
  in.style = "余额分借贷两列";
  in.data_rows = rows;
  return in;
}

// A balance table: code, name, opening debit and credit, movements, closing debit and
// credit, and the 借贷方向 the page appends from its first-digit table; amounts partly
// as texts with thousands separators, as some exports give them; a total row at the end.
Input balance_input(size_t rows) {
  Rng rng(0x2545F4914F6CDD1Dull);
  const char* const tops[] = {"库存现金",     "银行存款",     "应收账款", "坏账准备", "库存商品", "存货跌价准备",
                              "固定资产",     "累计折旧",     "应付账款", "应交税费", "实收资本", "利润分配",
                              "主营业务收入", "主营业务成本", "管理费用", "财务费用"};
  const char* const subs[] = {"进项税额", "销项税额", "已交税金", "提取盈余公积", "办公费", "差旅费", "工资", "利息"};
  RowsWriter w;
  w.begin_row();
  for (const char* h :
       {"科目编码", "科目名称", "期初借方", "期初贷方", "本期借方", "本期贷方", "期末借方", "期末贷方", "借贷方向"})
    w.text(h);
  w.end_row();
  auto amount = [&](bool as_text) {
    const double v = double(rng.below(100'000'000)) / 100;
    if (!as_text) return w.number(v);
    char buf[48];
    const long long whole = (long long)v;
    std::string digits = std::to_string(whole), grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i && (digits.size() - i) % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    std::snprintf(buf, sizeof buf, "%s.%02d", grouped.c_str(), int(std::llround(v * 100)) % 100);
    w.text(buf);
  };
  size_t made = 0;
  for (size_t top = 0; made < rows; ++top) {
    const size_t t = top % 16;
    const std::string code = std::to_string(1001 + top * 3);
    const std::string tname = tops[t];
    for (int level = 0; level < 1 + int(rng.below(6)) && made < rows; ++level, ++made) {
      std::string c = code, n = tname;
      if (level > 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%02d", level);
        c += buf;
        n += std::string("-") + subs[rng.below(8)];
      }
      w.begin_row();
      w.text(c);
      w.text(n);
      const bool as_text = rng.unit() < 0.3;
      for (int a = 0; a < 6; ++a) amount(as_text);
      w.text(code[0] == '1' ? "借" : "贷");
      w.end_row();
    }
  }
  w.begin_row();
  w.text("合计");
  for (int a = 0; a < 7; ++a) w.null();
  w.null();
  w.end_row();
  std::vector<Mapping> m = {{"科目编号"},   {"科目名称"},       {"期初余额借方数"}, {"期初余额贷方数"}, {"借方发生额"},
                            {"贷方发生额"}, {"期末余额借方数"}, {"期末余额贷方数"}, {"借贷方向"}};
  Input in;
  in.kind = "balance";
  in.rows = w.finish();
  in.columns = columns_json(m);
  in.clearing.before_num = 1;
  in.clearing.after_num = 1;
  in.style = "余额分借贷两列";
  in.data_rows = rows;
  return in;
}

using Cleaning = std::function<engine::Result<LedgerTable>(const engine::JsonRows&, const engine::JsonList&,
                                                           const engine::ClearingBalance&, engine::BalanceStyle)>;

Cleaning cleaning_of(const std::string& kind) {
  if (kind == "journal") return engine::clean_journal;
  if (kind == "detail") return engine::clean_auxiliary_detail;
  return engine::clean_balance;
}

struct Measured {
  double parse = 1e9, build = 1e9, clean = 1e9;
  size_t peak_build = 0;  // peak resident growth of build_data_frame alone
  size_t peak_clean = 0;  // peak resident growth of the whole cleaning, result included
  size_t peak_all = 0;    // the same from before the parse: parsed rows + cleaning + result
  size_t out_rows = 0;
  int64_t number_sum = 0;
};

// Best-of-runs times, in this process.
Measured measure_times(const Input& in, int runs) {
  Measured m;
  const Cleaning clean = cleaning_of(in.kind);
  auto columns = engine::parse_json_array(in.columns);
  if (!columns) std::abort();
  for (int i = 0; i < runs; ++i) {
    auto t0 = clock_type::now();
    auto rows = engine::parse_json_array(in.rows);
    m.parse = std::min(m.parse, seconds_since(t0));
    if (!rows) {
      std::fprintf(stderr, "%s: %s\n", in.kind.c_str(), rows.error().text.c_str());
      std::exit(1);
    }
    t0 = clock_type::now();
    auto built = engine::build_data_frame(*rows, *columns, in.clearing);
    m.build = std::min(m.build, seconds_since(t0));
    built = {};
    t0 = clock_type::now();
    auto table = clean(*rows, *columns, in.clearing, engine::balance_style_of(in.style).value());
    m.clean = std::min(m.clean, seconds_since(t0));
    if (!table) {
      std::fprintf(stderr, "%s: %s\n", in.kind.c_str(), table.error().text.c_str());
      std::exit(1);
    }
    m.out_rows = table->height();
    m.number_sum = 0;
    if (const auto* numbers = table->find("编号"))
      for (size_t r = 0; r < table->height(); ++r) m.number_sum += numbers->i32_at(r);
  }
  return m;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_input(const fs::path& work, const Input& in) {
  std::ofstream(work / (in.kind + ".rows.json")) << in.rows;
  std::ofstream(work / (in.kind + ".columns.json")) << in.columns;
  std::ofstream(work / (in.kind + ".clearing.json")) << clearing_json(in.clearing);
  std::ofstream(work / (in.kind + ".style.txt")) << in.style;
}

// Child mode: one kind's stage ("build" or "clean") once, in a process of its own so
// that no earlier run's heap or pool start hides or adds to the peak. Prints the peak
// growth from before the parse and from before the stage.
int memory_child(const fs::path& work, const std::string& kind, const std::string& stage) {
  Input in;
  in.kind = kind;
  in.rows = read_file(work / (kind + ".rows.json"));
  in.style = read_file(work / (kind + ".style.txt"));
  auto columns = engine::parse_json_array(read_file(work / (kind + ".columns.json")));
  auto clearing_text = "[" + read_file(work / (kind + ".clearing.json")) + "]";
  auto clearing_doc = engine::parse_json_array(clearing_text);
  if (!columns || !clearing_doc) return 1;
  auto clearing = engine::decode_clearing_balance(*clearing_doc->value.begin());
  if (!clearing) return 1;
  // In the program the sheet reading has started the pool and its threads' heaps
  // before any cleaning runs; so here too, and their start is not the cleaning's.
  tbb::parallel_for(0, 1024, [](int) { std::free(std::malloc(64)); });
  reset_peak();
  const size_t before_parse = status_bytes("VmRSS");
  auto rows = engine::parse_json_array(in.rows);
  if (!rows) return 1;
  const size_t parse_peak = status_bytes("VmHWM");
  reset_peak();
  const size_t before_stage = status_bytes("VmRSS");
  bool ok = stage == "build"
                ? engine::build_data_frame(*rows, *columns, *clearing).has_value()
                : cleaning_of(kind)(*rows, *columns, *clearing, engine::balance_style_of(in.style).value()).has_value();
  const size_t stage_peak = status_bytes("VmHWM");
  if (!ok) return 1;
  const size_t all_peak = std::max(parse_peak, before_stage + (stage_peak - std::min(stage_peak, before_stage)));
  std::printf("%zu %zu\n", all_peak - std::min(all_peak, before_parse),
              stage_peak - std::min(stage_peak, before_stage));
  return 0;
}

// Runs memory_child in a new process; {from before the parse, from before the stage}.
std::pair<size_t, size_t> measure_memory(const fs::path& work, const std::string& kind, const std::string& stage) {
  const std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' --memory-of " + kind + " " + stage +
                          " --work '" + work.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  size_t all = 0, own = 0;
  if (p) {
    if (std::fscanf(p, "%zu %zu", &all, &own) != 2) all = own = 0;
    if (pclose(p) != 0) std::fprintf(stderr, "the memory run of %s (%s) failed\n", kind.c_str(), stage.c_str());
  }
  return {all, own};
}

// The peer's answer: one line per kind, "kind seconds peak_bytes rows number_sum".
struct PeerResult {
  double seconds = 0;
  size_t peak = 0, rows = 0;
  int64_t number_sum = 0;
};

std::map<std::string, PeerResult> run_peer(const fs::path& work, const std::vector<Input>& inputs, int runs) {
  std::map<std::string, PeerResult> out;
  for (const auto& in : inputs) {
    // One process per kind, so each peak is that kind's own.
    const std::string cmd = "/usr/bin/python3 '" + (kBenchDir / "clean_pandas_peer.py").string() + "' '" +
                            work.string() + "' " + in.kind + " " + std::to_string(runs);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) continue;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      char kind[32];
      PeerResult r;
      long long sum = 0;
      if (std::sscanf(line, "%31s %lf %zu %zu %lld", kind, &r.seconds, &r.peak, &r.rows, &sum) == 5) {
        r.number_sum = sum;
        out[kind] = r;
      }
    }
    if (pclose(p) != 0) std::fprintf(stderr, "the peer failed for %s\n", in.kind.c_str());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string journal_path;
  size_t auxiliary_detail_rows = 200'000, balance_rows = 5'000;
  int runs = 3;
  bool peer = true;
  fs::path work;
  std::string memory_of, memory_stage, only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--journal") journal_path = value();
    else if (a == "--detail") auxiliary_detail_rows = std::stoul(value());
    else if (a == "--balance") balance_rows = std::stoul(value());
    else if (a == "--runs") runs = std::max(1, std::stoi(value()));
    else if (a == "--work") work = value();
    else if (a == "--no-peer") peer = false;
    else if (a == "--only") only = value();
    else if (a == "--memory-of") {
      memory_of = value();
      memory_stage = value();
    } else {
      std::fprintf(stderr,
                   "usage: %s [--journal X.xlsx] [--detail N] [--balance N] [--runs N] [--work DIR] [--no-peer]\n"
                   "          [--only journal|detail|balance]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!memory_of.empty()) return memory_child(work, memory_of, memory_stage);
  const bool own_work = work.empty();
  if (own_work) {
    const char* tmp = std::getenv("TMPDIR");
    work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("varnetta_clean_bench_" + std::to_string(getpid()));
  }
  fs::create_directories(work);
  if (journal_path.empty() && (only.empty() || only == "journal")) {
    journal_path = (work / "journal.xlsx").string();
    const std::string cmd =
        "/usr/bin/python3 '" + (kBenchDir / "make_journal.py").string() + "' '" + journal_path + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "make_journal.py failed\n");
      return 1;
    }
  }

  std::vector<Input> inputs;
  if (only.empty() || only == "journal") inputs.push_back(journal_input(journal_path));
  if (only.empty() || only == "detail") inputs.push_back(auxiliary_detail_input(auxiliary_detail_rows));
  if (only.empty() || only == "balance") inputs.push_back(balance_input(balance_rows));
  for (auto& in : inputs) in.cell_text_bytes = cell_text_bytes(in.rows);

  std::map<std::string, Measured> ours;
  for (const auto& in : inputs) {
    write_input(work, in);
    Measured& m = ours[in.kind] = measure_times(in, runs);
    m.peak_build = measure_memory(work, in.kind, "build").second;
    std::tie(m.peak_all, m.peak_clean) = measure_memory(work, in.kind, "clean");
  }
  std::map<std::string, PeerResult> theirs;
  if (peer) theirs = run_peer(work, inputs, runs);

  std::printf("best of %d runs; the machine is shared, so times vary between runs\n\n", runs);
  std::printf("%-8s %7s %8s %8s %8s %8s %8s %9s %9s %8s %8s %9s %9s\n", "kind", "rows", "json MB", "cells MB",
              "parse s", "build s", "clean s", "pandas s", "x faster", "build MB", "peak MB", "peak/json", "+doc MB");
  bool met = true;
  for (const auto& in : inputs) {
    const Measured& m = ours[in.kind];
    const double json_mb = in.rows.size() / 1e6;
    const auto it = theirs.find(in.kind);
    const double ratio = it == theirs.end() ? 0 : it->second.seconds / m.clean;
    const double mem_ratio = double(m.peak_clean) / double(in.rows.size());
    std::printf("%-8s %7zu %8.1f %8.1f %8.3f %8.4f %8.4f %9.3f %9.1f %8.1f %8.1f %9.2f %9.1f\n", in.kind.c_str(),
                in.data_rows, json_mb, in.cell_text_bytes / 1e6, m.parse, m.build, m.clean,
                it == theirs.end() ? 0.0 : it->second.seconds, ratio, m.peak_build / 1e6, m.peak_clean / 1e6, mem_ratio,
                m.peak_all / 1e6);
    if (it != theirs.end()) {
      if (it->second.rows != m.out_rows || it->second.number_sum != m.number_sum)
        std::printf("  note: pandas gave %zu rows (编号 sum %lld), ours %zu (%lld)\n", it->second.rows,
                    (long long)it->second.number_sum, m.out_rows, (long long)m.number_sum);
      std::printf("  pandas peak resident %.1f MB\n", it->second.peak / 1e6);
      met = met && ratio >= 10;
    }
    met = met && mem_ratio <= 3;
  }
  std::printf(
      "\nclean s: build_data_frame + the cleaning, from the parsed rows (build s: build_data_frame alone);\n"
      "pandas s: the same steps from the parsed rows. peak MB: resident growth while cleaning, result included\n"
      "(build MB: of build_data_frame alone); peak/json: peak MB over the size of the rows' JSON text;\n"
      "+doc MB: the peak from before the parse, the parsed rows included.\n");
  std::printf("targets (10x pandas, peak <= 3x text): %s\n", met ? "met" : "missed");
  if (own_work) fs::remove_all(work);
  return 0;
}

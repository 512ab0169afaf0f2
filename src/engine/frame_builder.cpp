#include "engine/frame_builder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <re2/re2.h>

#include "engine/unicode.h"

namespace varnetta::engine {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---------------------------------------------------------------------------

// A cell's text as a view: strings point into the document, other values are
// rendered into `scratch`.
std::string_view cell_text(element v, std::string& scratch) {
  if (v.type() == element_type::STRING) return std::string_view(v);
  scratch.clear();
  append_json_value_text(v, scratch);
  return scratch;
}

// Parses the strict amount syntax: optional "-", ASCII digits with at most one "."
// and at least one digit. nullopt otherwise.
std::optional<double> parse_amount(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0, points = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] >= '0' && s[j] <= '9') ++digits;
    else if (s[j] == '.') ++points;
    else return std::nullopt;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  // from_chars reads "5." and ".5"; write both through a buffer with a 0 added
  // where a side of the point is empty, so no reader quirk decides.
  std::string buf;
  buf.reserve(s.size() + 2);
  bool neg = i == 1;
  std::string_view body = s.substr(i);
  if (!body.empty() && body.front() == '.') buf.push_back('0');
  buf.append(body);
  if (buf.back() == '.') buf.push_back('0');
  double v = 0;
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero, as float reading gives them.
    bool large = false;
    for (char c : body) {
      if (c == '.') break;
      if (c != '0') {
        large = true;
        break;
      }
    }
    v = large ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || p != buf.data() + buf.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

constexpr size_t kChunkRows = 8192;

}  // namespace

// ---------------------------------------------------------------------------
// Per-value rules

void append_json_double(double value, std::string& out) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    // Shortest round-trip digits in positional form; a whole number gains ".0".
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string_view fixed(buf, static_cast<size_t>(r.ptr - buf));
    out += fixed;
    if (fixed.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (neg) out.push_back('-');
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exp);
}

void append_json_value_text(element value, std::string& out) {
  switch (value.type()) {
    case element_type::NULL_VALUE: out += "null"; return;
    case element_type::BOOL: out += bool(value) ? "true" : "false"; return;
    case element_type::INT64: out += std::to_string(int64_t(value)); return;
    case element_type::UINT64: out += std::to_string(uint64_t(value)); return;
    case element_type::DOUBLE: append_json_double(double(value), out); return;
    case element_type::STRING: out += std::string_view(value); return;
    case element_type::ARRAY:
    case element_type::OBJECT: return;
  }
}

std::string json_value_to_text(element value) {
  std::string out;
  append_json_value_text(value, out);
  return out;
}

double round_cents(double value) { return std::round(value * 100.0) / 100.0; }

namespace {
// An amount written in brackets, "(300.00)" or "（300.00）", is negative, as in accounts.
bool in_brackets(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return (text.starts_with("(") || text.starts_with("（")) && (text.ends_with(")") || text.ends_with("）"));
}

double amount_of_text(std::string_view text, std::string& scratch) {
  scratch.clear();
  append_number_chars(text, scratch);
  const double amount = round_cents(parse_amount(scratch).value_or(0.0));
  return amount > 0 && in_brackets(text) ? -amount : amount;
}
}  // namespace

double amount_from_text(std::string_view text) {
  std::string scratch;
  return amount_of_text(text, scratch);
}

double json_amount(element value, std::string& scratch) {
  // A number whose cell text has no exponent reads back as itself (integers and the
  // shortest round-trip form), so the text need not be made; 1e16 and 1.5e-7 lose
  // their "e" to the character filter and take the text path.
  switch (value.type()) {
    case element_type::INT64: return round_cents(static_cast<double>(int64_t(value)));
    case element_type::UINT64: return round_cents(static_cast<double>(uint64_t(value)));
    case element_type::DOUBLE: {
      const double v = double(value);
      const double mag = std::fabs(v);
      if (v == 0 || (mag >= 1e-5 && mag < 1e16)) return round_cents(v);
      break;
    }
    case element_type::STRING: return amount_of_text(std::string_view(value), scratch);
    default: break;
  }
  std::string text;
  append_json_value_text(value, text);
  return amount_of_text(text, scratch);
}

ColumnPtr trim_text_values(const Column& column) {
  const size_t n = column.size();
  TextColumnBuilder b(n, column.text_bytes().size());
  for (size_t i = 0; i < n; ++i) {
    if (column.is_null(i)) b.append_null();
    else b.append(trim_spaces_and_quotes(column.text_at(i)));
  }
  return b.finish();
}

Result<ColumnPtr> trim_text_column(const Column& column) {
  if (column.type() != ColumnType::text) return fail("只能修剪文本列");
  return trim_text_values(column);
}

Result<ColumnPtr> clean_amount_column(const Column& column) {
  if (column.type() != ColumnType::text) {
    if (column.type() == ColumnType::f64 && !column.has_nulls()) {
      std::vector<double> v(column.f64_values().begin(), column.f64_values().end());
      for (auto& x : v) x = round_cents(x);
      return Column::make_f64(std::move(v));
    }
    return fail("金额列不是文本列");
  }
  const size_t n = column.size();
  std::vector<double> out(n);
  auto body = [&](size_t b, size_t e) {
    std::string kept;
    for (size_t i = b; i < e; ++i) {
      if (column.is_null(i)) {
        out[i] = 0.0;
        continue;
      }
      out[i] = amount_of_text(column.text_at(i), kept);
    }
  };
  if (n < (1u << 14)) body(0, n);
  else
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  return Column::make_f64(std::move(out));
}

Result<void> account_code_to_text(LedgerTable& table) {
  const Column* c = table.find(kAccountCode);
  if (!c || c->type() == ColumnType::text) return {};
  return table.replace_column(kAccountCode, [](const Column& col) -> Result<ColumnPtr> {
    TextColumnBuilder b(col.size());
    std::string s;
    for (size_t i = 0; i < col.size(); ++i) {
      if (col.is_null(i)) {
        b.append_null();
        continue;
      }
      s.clear();
      if (col.type() == ColumnType::i32) s = std::to_string(col.i32_at(i));
      else append_json_double(col.f64_at(i), s);
      b.append(std::string_view(s));
    }
    return b.finish();
  });
}

// ---------------------------------------------------------------------------
// build_data_frame
//
// The rows are collected, the mapping decides the columns, the skip counts the rows;
// then two passes over chunks of rows: filter_rows decides which rows stay and measures
// their trimmed texts, write_columns writes every value straight to its place. The
// columns and rows that the mapping and the skip counts remove are never materialised,
// and the account-code and keyword filters, the trimming and the amount conversion
// happen in one pass per row. Only positions, counts and each cell's own text decide,
// so the result is that of running the steps one after another.

Result<LedgerTable> build_data_frame(const JsonRows& data, const JsonList& columns, const ClearingBalance& clearing) {
  return build_data_frame_with_amounts(data, columns, clearing, {});
}

namespace {

// The rows of the sheet as cell arrays, and the width of the first, which every other
// row must reach.
struct SheetCells {
  std::vector<simdjson::dom::array> rows;
  size_t width = 0;
};

Result<SheetCells> collect_rows(const JsonRows& data) {
  if (data.size() == 0) return fail("没有可处理的数据行");
  SheetCells sheet;
  sheet.rows.reserve(data.size());
  for (element row : data.value) {
    simdjson::dom::array cells;
    if (row.get_array().get(cells)) return fail("第" + std::to_string(sheet.rows.size() + 1) + "行数据不是单元格数组");
    if (sheet.rows.empty()) sheet.width = cells.size();
    if (cells.size() < sheet.width) {
      return fail("第" + std::to_string(sheet.rows.size() + 1) + "行只有" + std::to_string(cells.size()) +
                  "个单元格，少于第一行的" + std::to_string(sheet.width) + "个");
    }
    sheet.rows.push_back(cells);
  }
  return sheet;
}

// The positions the mapping keeps, in sheet order, and the title each gets.
struct KeptColumns {
  std::vector<std::string> titles;
  std::vector<size_t> positions;

  std::optional<size_t> index_of(std::string_view name) const {
    for (size_t k = 0; k < titles.size(); ++k)
      if (titles[k] == name) return k;
    return std::nullopt;
  }
};

Result<KeptColumns> map_columns(const JsonList& columns, size_t width) {
  auto mapping = decode_columns(columns);
  if (!mapping) return fail("列对应关系无法解析：" + mapping.error().text);
  std::vector<uint8_t> removed(width, 0);
  KeptColumns kept;
  for (size_t i = mapping->size(); i-- > 0;) {
    const ColumnsObject& entry = (*mapping)[i];
    if (entry.label == "其他") {
      if (entry.dataKey >= width || removed[entry.dataKey]) {
        return fail("列对应关系中“" + entry.title + "”的dataKey " + std::to_string(entry.dataKey) + "没有对应的数据列");
      }
      removed[entry.dataKey] = 1;
    } else {
      kept.titles.push_back(entry.title);
    }
  }
  std::reverse(kept.titles.begin(), kept.titles.end());
  for (size_t p = 0; p < width; ++p)
    if (!removed[p]) kept.positions.push_back(p);
  if (kept.titles.size() != kept.positions.size()) {
    return fail("列对应关系中有" + std::to_string(kept.titles.size()) + "个目标字段，数据中有" +
                std::to_string(kept.positions.size()) + "列，两者数量不一致");
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& t : kept.titles)
    if (!seen.insert(t).second) return fail("目标字段“" + t + "”重复");
  if (!kept.index_of(kAccountCode)) return fail("缺少必需的列：" + std::string(kAccountCode));
  return kept;
}

// The rows the skip counts leave: `first` and how many from there. A negative count of
// rows before counts from the end.
struct RowRange {
  size_t first = 0, count = 0;
};

RowRange skip_rows(const ClearingBalance& clearing, size_t height) {
  const int64_t h = static_cast<int64_t>(height);
  const int64_t before = clearing.before_num.value_or(0);
  const int64_t start = before < 0 ? std::max<int64_t>(before + h, 0) : std::min<int64_t>(before, h);
  const int64_t left = h - start;
  const int64_t after = clearing.after_num.value_or(0);
  const int64_t end = start + (after >= left ? 0 : left - after);
  return {static_cast<size_t>(start), static_cast<size_t>(end - start)};
}

// The keyword filter's pattern: the keywords between the "#"s joined by "|". Empty
// keywords (an empty text, a lone "#", one at either end or two together) are left out:
// as empty alternatives they would match every cell and drop the whole sheet. No keyword,
// no filter.
std::optional<std::string> keyword_pattern(std::string_view keywords) {
  std::string pattern;
  for (size_t b = 0; b <= keywords.size();) {
    size_t e = keywords.find('#', b);
    if (e == std::string_view::npos) e = keywords.size();
    if (e > b) {
      if (!pattern.empty()) pattern += '|';
      pattern.append(keywords.substr(b, e - b));
    }
    b = e + 1;
  }
  if (pattern.empty()) return std::nullopt;
  return pattern;
}

// The keyword filter: the kept column it reads and its pattern; no column, no filter.
struct KeywordFilter {
  std::optional<size_t> column;
  std::string pattern;
};

RE2::Options keyword_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// A pattern that does not compile would match nothing, or (read as dropping what it
// cannot decide) everything: the user is told instead, and nothing is cleaned.
Result<KeywordFilter> keyword_filter(const ClearingBalance& clearing, const KeptColumns& columns) {
  auto pattern = keyword_pattern(clearing.keywords);
  auto column = columns.index_of(clearing.column_name);
  if (!pattern || !column) return KeywordFilter{};
  if (!RE2(*pattern, keyword_options()).ok())
    return fail("关键字“" + clearing.keywords + "”不是有效的匹配式，请修改后重试");
  return KeywordFilter{column, std::move(*pattern)};
}

// Everything the two passes over the rows share: what each kept column is and where it
// comes from, the keyword filter, and the chunks the rows are cut into.
struct FramePlan {
  const SheetCells& sheet;
  const KeptColumns& columns;
  size_t m = 0;                       // kept columns
  std::vector<int> kept_of_position;  // sheet position -> kept column, or -1
  std::vector<uint8_t> is_amount;
  size_t code_k = 0;
  KeywordFilter keywords;
  RowRange range;
  size_t chunks = 0;

  FramePlan(const SheetCells& sheet, const KeptColumns& columns, const ClearingBalance& clearing,
            KeywordFilter keywords, std::span<const std::string_view> more_amounts)
      : sheet(sheet),
        columns(columns),
        m(columns.positions.size()),
        kept_of_position(sheet.width, -1),
        is_amount(m, 0),
        keywords(std::move(keywords)) {
    code_k = *columns.index_of(kAccountCode);
    for (size_t k = 0; k < m; ++k) {
      kept_of_position[columns.positions[k]] = static_cast<int>(k);
      const std::string& title = columns.titles[k];
      is_amount[k] = title == kDebitAmount || title == kCreditAmount ||
                     std::find(more_amounts.begin(), more_amounts.end(), title) != more_amounts.end();
    }
    range = skip_rows(clearing, sheet.rows.size());
    chunks = (range.count + kChunkRows - 1) / kChunkRows;
  }

  // The rows of `chunk`, counted from the range's first.
  std::pair<size_t, size_t> chunk_rows(size_t chunk) const {
    const size_t b = chunk * kChunkRows;
    return {b, std::min(range.count, b + kChunkRows)};
  }

  // A small sheet is one chunk, done on this thread: waking the pool costs more.
  template <class Body>
  void each_chunk(Body&& body) const {
    if (chunks == 1) body(size_t{0});
    else tbb::parallel_for(size_t{0}, chunks, body);
  }
};

// Working space of one chunk: the kept cells of the row at hand, the texts of the text
// columns (non-string values are written into `scratch`), amount cells as they stand.
struct RowCells {
  std::vector<std::string> scratch;
  std::vector<std::string_view> cells;
  std::vector<element> amount_cells;

  explicit RowCells(size_t m) : scratch(m), cells(m), amount_cells(m) {}

  void read(const FramePlan& plan, size_t i) {
    size_t p = 0;
    for (element cell : plan.sheet.rows[plan.range.first + i]) {
      if (p >= plan.sheet.width) break;
      int k = plan.kept_of_position[p++];
      if (k < 0) continue;
      if (plan.is_amount[k]) amount_cells[k] = cell;
      // The keyword column may be an amount column: its text is matched all the same.
      if (!plan.is_amount[k] || plan.keywords.column == static_cast<size_t>(k)) cells[k] = cell_text(cell, scratch[k]);
    }
  }
};

// The first pass: which rows stay, and per chunk the kept rows and the trimmed bytes of
// each text column, turned into where each chunk starts in the columns.
struct KeptRows {
  std::vector<uint8_t> keep;                       // by row of the range
  std::vector<uint64_t> chunk_rows;                // chunks + 1 entries; the last is the total
  std::vector<std::vector<uint64_t>> chunk_bytes;  // likewise, per text column
};

KeptRows filter_rows(const FramePlan& plan) {
  KeptRows kept{std::vector<uint8_t>(plan.range.count, 0), std::vector<uint64_t>(plan.chunks + 1, 0),
                std::vector<std::vector<uint64_t>>(plan.chunks + 1, std::vector<uint64_t>(plan.m, 0))};
  plan.each_chunk([&](size_t chunk) {
    RowCells row(plan.m);
    // A pattern of its own per chunk: threads matching with one RE2 contend for the
    // lock of its shared match cache.
    std::unique_ptr<RE2> pattern;
    if (plan.keywords.column) pattern = std::make_unique<RE2>(plan.keywords.pattern, keyword_options());
    auto& bytes = kept.chunk_bytes[chunk];
    const auto [b, e] = plan.chunk_rows(chunk);
    for (size_t i = b; i < e; ++i) {
      row.read(plan, i);
      std::string_view code = row.cells[plan.code_k];
      if (code == "null" || code.empty()) continue;
      if (pattern && RE2::PartialMatch(row.cells[*plan.keywords.column], *pattern)) continue;
      kept.keep[i] = 1;
      ++kept.chunk_rows[chunk];
      for (size_t k = 0; k < plan.m; ++k)
        if (!plan.is_amount[k]) bytes[k] += trim_spaces_and_quotes(row.cells[k]).size();
    }
  });
  // Exclusive prefix sums: where each chunk starts in the columns.
  for (uint64_t c = 0, rows_before = 0; c <= plan.chunks; ++c)
    rows_before += std::exchange(kept.chunk_rows[c], rows_before);
  for (size_t k = 0; k < plan.m; ++k)
    for (uint64_t c = 0, bytes_before = 0; c <= plan.chunks; ++c)
      bytes_before += std::exchange(kept.chunk_bytes[c][k], bytes_before);
  return kept;
}

// The second pass: every kept value written straight to its place in columns of exact
// size, so the rows' texts are never held twice.
std::vector<ColumnPtr> write_columns(const FramePlan& plan, const KeptRows& kept) {
  const size_t m = plan.m, kept_rows = kept.chunk_rows[plan.chunks];
  std::vector<std::string> text_bytes(m);
  std::vector<std::vector<uint64_t>> offsets(m);
  std::vector<std::vector<double>> amounts(m);
  for (size_t k = 0; k < m; ++k) {
    if (plan.is_amount[k]) {
      amounts[k].resize(kept_rows);
    } else {
      text_bytes[k].resize(kept.chunk_bytes[plan.chunks][k]);
      offsets[k].resize(kept_rows + 1);
      offsets[k][0] = 0;
    }
  }
  plan.each_chunk([&](size_t chunk) {
    RowCells row(m);
    std::vector<uint64_t> at = kept.chunk_bytes[chunk];
    std::string scratch;
    size_t out = kept.chunk_rows[chunk];
    const auto [b, e] = plan.chunk_rows(chunk);
    for (size_t i = b; i < e; ++i) {
      if (!kept.keep[i]) continue;
      row.read(plan, i);
      for (size_t k = 0; k < m; ++k) {
        if (plan.is_amount[k]) {
          amounts[k][out] = json_amount(row.amount_cells[k], scratch);
        } else {
          std::string_view v = trim_spaces_and_quotes(row.cells[k]);
          std::memcpy(text_bytes[k].data() + at[k], v.data(), v.size());
          at[k] += v.size();
          offsets[k][out + 1] = at[k];
        }
      }
      ++out;
    }
  });
  std::vector<ColumnPtr> built(m);
  for (size_t k = 0; k < m; ++k) {
    built[k] = plan.is_amount[k] ? Column::make_f64(std::move(amounts[k]))
                                 : Column::make_text(std::move(text_bytes[k]), std::move(offsets[k]));
  }
  return built;
}

}  // namespace

Result<LedgerTable> build_data_frame_with_amounts(const JsonRows& data, const JsonList& columns,
                                                  const ClearingBalance& clearing,
                                                  std::span<const std::string_view> more_amounts) {
  auto sheet = collect_rows(data);
  if (!sheet) return std::unexpected(sheet.error());
  auto kept_columns = map_columns(columns, sheet->width);
  if (!kept_columns) return std::unexpected(kept_columns.error());
  auto keywords = keyword_filter(clearing, *kept_columns);
  if (!keywords) return std::unexpected(keywords.error());
  const FramePlan plan(*sheet, *kept_columns, clearing, std::move(*keywords), more_amounts);
  std::vector<ColumnPtr> built = write_columns(plan, filter_rows(plan));
  LedgerTable table;
  for (size_t k = 0; k < plan.m; ++k) {
    if (auto r = table.add_column(kept_columns->titles[k], std::move(built[k])); !r) return std::unexpected(r.error());
  }
  return table;
}

}  // namespace varnetta::engine

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

#include <oneapi/tbb/parallel_for.h>

#include "engine/cleaning/cleaning.h"

namespace varnetta::engine {

void append_key_text(std::optional<std::string_view> text, std::string& out) {
  if (!text) {
    out += "null";
    return;
  }
  // Escaping keeps the key unambiguous when a text holds a quote: without it the
  // parts "a""b" + "c" and "a" + "b""c" would read the same.
  out.push_back('"');
  for (char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_key_amount(std::optional<double> amount, std::string& out) {
  if (!amount) {
    out += "null";
    return;
  }
  // Brackets make each amount self-delimiting: "0.0"+"21.0" and "0.02"+"1.0" must
  // not read the same, nor an amount followed by the occurrence number.
  double v = *amount == 0 ? 0.0 : *amount;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.push_back('[');
  out.append(buf, r.ptr);
  out.push_back(']');
}

Result<LedgerTable> select_required(const LedgerTable& table, std::span<const std::string_view> names) {
  std::string missing;
  for (auto name : names) {
    if (table.has_column(name)) continue;
    if (!missing.empty()) missing += "、";
    missing += name;
  }
  if (!missing.empty()) return fail("缺少必需的列：" + missing);
  return table.select(names);
}

namespace {

constexpr std::string_view kKeyParts[] = {"会计月", "凭证编号", "业务说明", "科目编号", "借方发生额", "贷方发生额"};

bool texts_differ(const Column& c, size_t a, size_t b) {
  if (c.is_null(a) || c.is_null(b)) return c.is_null(a) != c.is_null(b);
  return c.text_at(a) != c.text_at(b);
}

std::optional<double> amount_of(const Column& c, size_t row) {
  if (c.type() == ColumnType::f64) return c.f64(row);
  if (c.type() == ColumnType::i32) {
    if (auto v = c.i32(row)) return static_cast<double>(*v);
  }
  return std::nullopt;
}

}  // namespace

Result<VoucherLines> compare_key_series(const LedgerTable& sorted) {
  const Column* parts[6];
  for (size_t i = 0; i < 6; ++i) {
    parts[i] = sorted.find(kKeyParts[i]);
    if (!parts[i]) return fail("缺少必需的列：" + std::string(kKeyParts[i]));
    const bool amount = i >= 4;
    if (amount ? parts[i]->type() == ColumnType::text : parts[i]->type() != ColumnType::text)
      return fail("列“" + std::string(kKeyParts[i]) + "”的类型不对");
  }
  const Column& voucher = *parts[1];
  const size_t n = sorted.height();

  // Runs are independent: split the rows at run starts into pieces of roughly
  // equal size and number each piece on its own.
  std::vector<size_t> piece_starts{0};
  constexpr size_t kPieceRows = 16384;
  for (size_t r = 1; r < n; ++r)
    if (r - piece_starts.back() >= kPieceRows && texts_differ(voucher, r, r - 1)) piece_starts.push_back(r);
  piece_starts.push_back(n);
  const size_t pieces = piece_starts.size() - 1;

  std::vector<int32_t> numbers(n);
  std::vector<std::string> piece_bytes(pieces);
  std::vector<std::vector<uint64_t>> piece_ends(pieces);
  tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
    std::string& bytes = piece_bytes[p];
    auto& ends = piece_ends[p];
    ends.reserve(piece_starts[p + 1] - piece_starts[p]);
    std::unordered_map<std::string, uint32_t> seen;  // keys of the current run
    std::string key;
    int32_t line = 0;
    for (size_t r = piece_starts[p]; r < piece_starts[p + 1]; ++r) {
      if (r == piece_starts[p] || texts_differ(voucher, r, r - 1)) {
        seen.clear();
        line = 0;
      }
      key.clear();
      for (size_t i = 0; i < 4; ++i) append_key_text(parts[i]->text(r), key);
      append_key_amount(amount_of(*parts[4], r), key);
      append_key_amount(amount_of(*parts[5], r), key);
      // A run longer than INT32_MAX rows is outside any sheet; saturate rather than wrap.
      if (line < INT32_MAX) ++line;
      numbers[r] = line;
      uint32_t occurrence = ++seen[key];
      bytes += key;
      bytes += std::to_string(occurrence);
      ends.push_back(bytes.size());
    }
  });

  size_t total = 0;
  for (const auto& b : piece_bytes) total += b.size();
  std::string all;
  all.reserve(total);
  std::vector<uint64_t> offsets;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  for (size_t p = 0; p < pieces; ++p) {
    const uint64_t base = all.size();
    all += piece_bytes[p];
    std::string().swap(piece_bytes[p]);
    for (auto e : piece_ends[p]) offsets.push_back(base + e);
  }
  return VoucherLines{Column::make_i32(std::move(numbers)), Column::make_text(std::move(all), std::move(offsets))};
}

}  // namespace varnetta::engine

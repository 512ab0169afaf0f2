#include <charconv>
#include <cmath>
#include <cstring>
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

  // Two passes per piece: the first numbers the lines and measures each 比较, the
  // second writes each key straight to its place in a column of exact size.
  std::vector<int32_t> numbers(n);
  std::vector<uint32_t> occurrences(n);
  std::vector<uint64_t> offsets(n + 1, 0);  // the length of row r's 比较 at r + 1, then summed
  auto line_key = [&](size_t r, std::string& key) {
    key.clear();
    for (size_t i = 0; i < 4; ++i) append_key_text(parts[i]->text(r), key);
    append_key_amount(amount_of(*parts[4], r), key);
    append_key_amount(amount_of(*parts[5], r), key);
  };
  // A short table is one piece, done on this thread: waking the pool costs more.
  auto each_piece = [&](auto&& body) {
    if (pieces == 1) body(size_t{0});
    else tbb::parallel_for(size_t{0}, pieces, body);
  };
  each_piece([&](size_t p) {
    std::unordered_map<std::string, uint32_t> seen;  // keys of the current run
    std::string key;
    char digits[16];
    int32_t line = 0;
    for (size_t r = piece_starts[p]; r < piece_starts[p + 1]; ++r) {
      if (r == piece_starts[p] || texts_differ(voucher, r, r - 1)) {
        seen.clear();
        line = 0;
      }
      line_key(r, key);
      // A run longer than INT32_MAX rows is outside any sheet; saturate rather than wrap.
      if (line < INT32_MAX) ++line;
      numbers[r] = line;
      occurrences[r] = ++seen[key];
      const auto end = std::to_chars(digits, digits + sizeof digits, occurrences[r]).ptr;
      offsets[r + 1] = key.size() + static_cast<size_t>(end - digits);
    }
  });
  for (size_t r = 0; r < n; ++r) offsets[r + 1] += offsets[r];
  std::string bytes(offsets[n], '\0');
  each_piece([&](size_t p) {
    std::string key;
    for (size_t r = piece_starts[p]; r < piece_starts[p + 1]; ++r) {
      line_key(r, key);
      char* out = bytes.data() + offsets[r];
      std::memcpy(out, key.data(), key.size());
      std::to_chars(out + key.size(), bytes.data() + offsets[r + 1], occurrences[r]);
    }
  });
  return VoucherLines{Column::make_i32(std::move(numbers)), Column::make_text(std::move(bytes), std::move(offsets))};
}

}  // namespace varnetta::engine

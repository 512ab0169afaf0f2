#include "engine/workbook/sheet_rows_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <simdjson.h>
#include <tbb/parallel_for.h>

namespace varnetta::engine::workbook {

namespace {

// Rows per piece written by one task.
constexpr size_t ROWS_PER_PIECE = 4096;

// Length of the valid UTF-8 sequence at p, or 0.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void append_escaped_byte(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(esc, 6);
    }
  }
}

void append_cell(std::string& out, const SheetCell& cell) {
  char buffer[32];
  switch (cell.type) {
    case CellType::Null:
      out += "null";
      return;
    case CellType::Boolean:
      out += cell.boolean ? "true" : "false";
      return;
    case CellType::Integer: {
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, cell.integer);
      out.append(buffer, end);
      return;
    }
    case CellType::Float: {
      if (!std::isfinite(cell.number)) {
        out += "null";  // cannot happen for converted sheets; JSON has no form for it
        return;
      }
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, cell.number);
      out.append(buffer, end);
      return;
    }
    case CellType::Text:
      append_json_string(out, cell.text());
      return;
  }
}

void append_rows(std::string& out, const SheetRows& rows, size_t begin, size_t end) {
  for (size_t r = begin; r < end; ++r) {
    if (r) out += ',';
    out += '[';
    bool first = true;
    for (const SheetCell& cell : rows.row(r)) {
      if (!first) out += ',';
      first = false;
      append_cell(out, cell);
    }
    out += ']';
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const bool valid = simdjson::validate_utf8(text.data(), text.size());
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && (valid || c < 0x80)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {  // only reached for text that is not valid UTF-8
      const size_t len = utf8_sequence(p + i, n - i);
      if (len) {
        i += len;
        continue;
      }
      out.append(text.data() + plain, i - plain);
      out += "\xEF\xBF\xBD";
      plain = ++i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    append_escaped_byte(out, c);
    plain = ++i;
  }
  out.append(text.data() + plain, n - plain);
  out += '"';
}

std::string sheet_rows_to_json(const SheetRows& rows) {
  const size_t count = rows.row_count();
  const size_t pieces = (count + ROWS_PER_PIECE - 1) / ROWS_PER_PIECE;
  std::vector<std::string> parts(pieces);
  tbb::parallel_for(size_t(0), pieces, [&](size_t k) {
    const size_t begin = k * ROWS_PER_PIECE, end = std::min(count, begin + ROWS_PER_PIECE);
    parts[k].reserve((end - begin) * (rows.column_count() * 12 + 4));
    append_rows(parts[k], rows, begin, end);
  });
  size_t total = 2;
  for (const std::string& part : parts) total += part.size();
  std::string out;
  out.reserve(total);
  out += '[';
  for (std::string& part : parts) {
    out += part;
    std::string().swap(part);
  }
  out += ']';
  return out;
}

}  // namespace varnetta::engine::workbook

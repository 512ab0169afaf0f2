#include "engine/workbook/sheet_rows_json.h"

#include <atomic>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// Where JSON text goes: a counter for the sizing pass, a cursor into the final buffer for
// the writing pass, or a string. Both passes run the same code, so they agree byte for byte.
struct CountSink {
  // Every piece adds what it counted to `total` each time it has counted this much more,
  // and stops once the total passes `limit`: a sheet that would make a terabyte of text
  // costs about `limit` of counting, not a terabyte.
  static constexpr size_t FLUSH_BYTES = size_t(1) << 20;
  size_t size = 0;
  size_t flushed = 0;
  size_t seen_total = 0;
  std::atomic<size_t>* total = nullptr;
  size_t limit = SIZE_MAX;

  void put(char) { ++size; }
  void append(const char*, size_t n) { size += n; }
  bool full() {
    if (size - flushed >= FLUSH_BYTES) {
      seen_total = total->fetch_add(size - flushed, std::memory_order_relaxed) + (size - flushed);
      flushed = size;
    }
    return seen_total > limit || size > limit;
  }
};

struct BufferSink {
  char* at;
  static constexpr bool full() { return false; }
  void put(char c) { *at++ = c; }
  void append(const char* s, size_t n) {
    if (n == 0) return;  // an empty text may have no storage at all
    std::memcpy(at, s, n);
    at += n;
  }
};

struct StringSink {
  std::string& out;
  static constexpr bool full() { return false; }
  void put(char c) { out += c; }
  void append(const char* s, size_t n) { out.append(s, n); }
};

template <class Sink>
void put_literal(Sink& out, std::string_view s) {
  out.append(s.data(), s.size());
}

template <class Sink>
void put_escaped_byte(Sink& out, unsigned char c) {
  switch (c) {
    case '"': return put_literal(out, "\\\"");
    case '\\': return put_literal(out, "\\\\");
    case '\n': return put_literal(out, "\\n");
    case '\r': return put_literal(out, "\\r");
    case '\t': return put_literal(out, "\\t");
    case '\b': return put_literal(out, "\\b");
    case '\f': return put_literal(out, "\\f");
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(esc, 6);
    }
  }
}

// `flags` are the text's text_flags, worked out where the text was made; what they do
// not say is found out here.
template <class Sink>
void put_json_string(Sink& out, std::string_view text, uint8_t flags = 0) {
  out.put('"');
  if ((flags & text_flags::PLAIN) == text_flags::PLAIN) {
    out.append(text.data(), text.size());
    out.put('"');
    return;
  }
  const bool valid = (flags & text_flags::VALID_UTF8) || simdjson::validate_utf8(text.data(), text.size());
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
      put_literal(out, "\xEF\xBF\xBD");
      plain = ++i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    put_escaped_byte(out, c);
    plain = ++i;
  }
  out.append(text.data() + plain, n - plain);
  out.put('"');
}

template <class Sink>
void put_cell(Sink& out, const SheetCell& cell) {
  char buffer[32];
  switch (cell.type) {
    case CellType::Null: return put_literal(out, "null");
    case CellType::Boolean: return put_literal(out, cell.boolean ? "true" : "false");
    case CellType::Integer: {
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, cell.integer);
      return out.append(buffer, size_t(end - buffer));
    }
    case CellType::Float: {
      // Cannot happen for converted sheets; JSON has no form for it.
      if (!std::isfinite(cell.number)) return put_literal(out, "null");
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, cell.number);
      return out.append(buffer, size_t(end - buffer));
    }
    case CellType::Text: return put_json_string(out, cell.text(), cell.flags);
  }
}

template <class Sink>
void put_rows(Sink& out, const SheetRows& rows, size_t begin, size_t end) {
  for (size_t r = begin; r < end; ++r) {
    if (r) out.put(',');
    out.put('[');
    bool first = true;
    for (const SheetCell& cell : rows.row(r)) {
      if (!first) out.put(',');
      first = false;
      put_cell(out, cell);
      if (out.full()) return;
    }
    out.put(']');
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  StringSink sink{out};
  put_json_string(sink, text);
}

Result<std::string> sheet_rows_to_json(const SheetRows& rows, size_t max_bytes) {
  // Sized first, then written in place: the text is held once, never in pieces and whole
  // at the same time.
  const size_t count = rows.row_count();
  const size_t pieces = (count + ROWS_PER_PIECE - 1) / ROWS_PER_PIECE;
  std::vector<size_t> offsets(pieces + 1, 0);
  std::atomic<size_t> counted{0};
  tbb::parallel_for(size_t(0), pieces, [&](size_t k) {
    CountSink sink{.total = &counted, .limit = max_bytes};
    put_rows(sink, rows, k * ROWS_PER_PIECE, std::min(count, (k + 1) * ROWS_PER_PIECE));
    offsets[k + 1] = sink.size;
  });
  offsets[0] = 1;  // the opening bracket
  for (size_t k = 0; k < pieces; ++k) offsets[k + 1] += offsets[k];
  if (offsets[pieces] + 1 > max_bytes) {
    return fail("Failed to read the sheet: its rows make more than " + std::to_string(max_bytes) +
                " bytes of text for the page");
  }
  // Every byte is written below; resize_and_overwrite would spare the zeroing, but the
  // compiler's library gets its length wrong once the string outgrows its inline buffer.
  std::string out(offsets[pieces] + 1, '\0');
  char* data = out.data();
  data[0] = '[';
  tbb::parallel_for(size_t(0), pieces, [&](size_t k) {
    BufferSink sink{data + offsets[k]};
    put_rows(sink, rows, k * ROWS_PER_PIECE, std::min(count, (k + 1) * ROWS_PER_PIECE));
    assert(sink.at == data + offsets[k + 1]);
  });
  out.back() = ']';
  return out;
}

}  // namespace varnetta::engine::workbook

/*
 * Turns the cells a workbook reader produces into SheetRows values and reads one named sheet of a
 * workbook into them. convert_sheet splits the used range into chunks of READ_CHUNK_ROWS rows and
 * converts them in parallel, each over its own stretch of the reader's cell array, so the
 * converted cells end up where the raw ones were. Each chunk makes its own TextArena for the texts
 * it creates (dates, numbers, error texts), and the ChunkCollector keeps it by chunk index. Once
 * every chunk succeeds, the array and all arenas move into one SheetRows, so every text pointer
 * stays valid.
 */
#include "engine/workbook/sheet_reading.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <tbb/parallel_for.h>

#include "engine/workbook/serial_date.h"
#include "engine/workbook/xlsx_xml.h"

namespace varnetta::engine::workbook {

// cols_ is zero for an empty cell list, so row_count() gives 0 instead of dividing by the given
// column count. The cells move into a shared vector that cells_ points into, and copies of
// SheetRows share it.
SheetRows::SheetRows(size_t columns, std::vector<SheetCell> cells, std::vector<std::shared_ptr<const void>> storage)
    : cols_(cells.empty() ? 0 : columns), count_(cells.size()), storage_(std::move(storage)) {
  auto owner = std::make_shared<const std::vector<SheetCell>>(std::move(cells));
  cells_ = owner->data();
  cells_owner_ = std::move(owner);
}

// The move constructor starts from the default members and swaps, so a moved-from SheetRows is
// left empty.
void SheetRows::swap(SheetRows& other) noexcept {
  std::swap(cols_, other.cols_);
  std::swap(count_, other.count_);
  std::swap(cells_, other.cells_);
  cells_owner_.swap(other.cells_owner_);
  storage_.swap(other.storage_);
}

namespace {

// Byte length of the Unicode White_Space character starting at p, or 0.
size_t white_space_at(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // No lead byte below 0xC2 starts a multi-byte White_Space character, and every length check
  // below keeps reads within `left` bytes.
  if (c < 0xC2) return 0;
  if (c == 0xC2 && left >= 2) return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  // The remaining White_Space characters are three bytes long, so a shorter tail cannot hold one.
  if (left < 3) return 0;
  if (c == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (p[1] == 0x80) return (p[2] <= 0x8A && p[2] >= 0x80) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
    return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

std::string column_letters(size_t col) {
  std::string letters;
  // Counts in bijective base 26, so there is no zero digit: col 0 gives "A" and col 25 gives "Z".
  // For col 26, n is 27, which gives 'A', and then n is 1, which gives another 'A', so the result
  // is "AA".
  for (size_t n = col + 1; n > 0; n = (n - 1) / 26) letters.insert(letters.begin(), char('A' + (n - 1) % 26));
  return letters;
}

// The shortest decimal text that reads back as the same number, never with an exponent.
std::string_view plain_number(double value, TextArena& texts) {
  // Fixed notation of a double near 1e308 needs over 300 digits, hence the large buffer. If
  // to_chars fails, an empty text is stored.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return texts.store(std::string_view(buffer, ec == std::errc() ? size_t(end - buffer) : 0));
}

std::string_view error_text(std::string_view code, TextArena& texts) {
  static constexpr std::string_view known[] = {"Error: #DIV/0!", "Error: #N/A",  "Error: #NAME?",  "Error: #NULL!",
                                               "Error: #NUM!",   "Error: #REF!", "Error: #VALUE!", "Error: #DATA!"};
  for (std::string_view k : known) {
    // substr(7) drops "Error: ", so a known code returns a static literal and uses no arena space.
    if (k.substr(7) == code) return k;
  }
  char* out = texts.alloc(7 + code.size());
  std::memcpy(out, "Error: ", 7);
  // An error cell with an empty value has a code with no storage at all.
  if (!code.empty()) std::memcpy(out + 7, code.data(), code.size());
  return std::string_view(out, 7 + code.size());
}

// Journals hold long runs of one date; the chunk reuses the text of the last one.
struct DateCache {
  // No date can truncate to INT64_MIN, because the day is clamped to ±1e15, so the first date of a
  // chunk always misses the cache.
  int64_t day = INT64_MIN;
  std::string_view text;
};

Result<SheetCell> cell_value(const RawCell& cell, TextArena& texts, DateCache* dates) {
  SheetCell out;
  switch (cell.kind) {
    case RawKind::Empty: return out;
    case RawKind::Integer: return SheetCell::of_integer(cell.integer);
    case RawKind::Float:
      if (!std::isfinite(cell.number)) return fail("holds a number that is not finite");
      return SheetCell::of_number(cell.number);
    case RawKind::Text:
    case RawKind::DateIso:
    case RawKind::DurationIso:
      // Trimming whole characters off the ends keeps what is known of the bytes true.
      return SheetCell::of_text(trim_white_space(cell.text()), cell.flags);
    case RawKind::Boolean: return SheetCell::of_boolean(cell.boolean);
    case RawKind::Date: {
      if (!std::isfinite(cell.number)) return fail("holds a date that is not a finite number");
      // This truncates serial − 2 just as excel_serial_to_date does, so an equal day means an
      // equal text. For example, 45000.7 gives day 44998.
      const int64_t day = int64_t(std::trunc(std::clamp(cell.number, -1e15, 1e15) - 2));
      // Digits and '-' only, from here on: plain JSON text.
      if (dates && dates->day == day && !dates->text.empty()) return SheetCell::of_text(dates->text, text_flags::PLAIN);
      char date[10];
      // A serial beyond the calendar's four-digit years keeps its number, as a duration would.
      if (!excel_serial_to_date(cell.number, date)) {
        // For example, serial 3e6 lies past the year 9999 and becomes the text "3000000".
        return SheetCell::of_text(plain_number(cell.number, texts), text_flags::PLAIN);
      }
      const std::string_view text = texts.store(std::string_view(date, 10));
      if (dates) *dates = DateCache{day, text};
      return SheetCell::of_text(text, text_flags::PLAIN);
    }
    case RawKind::Duration:
      if (!std::isfinite(cell.number)) return fail("holds a duration that is not a finite number");
      return SheetCell::of_text(trim_white_space(plain_number(cell.number, texts)), text_flags::PLAIN);
    case RawKind::Error:
      // "Error: " is plain, so the text is as plain as its code.
      return SheetCell::of_text(error_text(cell.text(), texts), cell.flags);
  }
  // Reached only for a kind outside the switch, which gives a Null cell.
  return out;
}

// Converts the chunk's cells into `out` (room for cells.size() of them) and records the
// chunk. `out` may be the cells themselves: each is read whole before its place is written.
Result<void> convert_chunk(ChunkCollector& collector, size_t chunk_index, std::span<const RawCell> cells,
                           size_t columns, size_t first_row, size_t first_col, void* out) {
  // The in-place write in convert_sheet depends on this: each SheetCell exactly covers the RawCell
  // it replaces.
  static_assert(sizeof(SheetCell) == sizeof(RawCell) && std::is_trivially_copyable_v<SheetCell>);
  auto* bytes = static_cast<unsigned char*>(out);
  ConvertedChunk chunk;
  chunk.texts = std::make_shared<TextArena>();
  DateCache dates;
  for (size_t i = 0; i < cells.size(); ++i) {
    auto value = cell_value(cells[i], *chunk.texts, &dates);
    if (!value) {
      // Rows are 1-based and columns 0-based. With 3 columns, i = 7 and first_row = first_col = 0,
      // this gives row 3, col 1, which is "B3".
      const size_t row = first_row + i / columns + 1, col = first_col + i % columns;
      return fail("Failed to read the sheet: cell " + column_letters(col) + std::to_string(row) + " " +
                  value.error().text);
    }
    std::memcpy(bytes + i * sizeof(SheetCell), &*value, sizeof(SheetCell));
  }
  // A chunk is recorded only after every cell has converted, so a failed chunk leaves nothing in
  // the collector.
  std::lock_guard lock(collector.mutex);
  collector.chunks.emplace(chunk_index, std::move(chunk));
  return {};
}

Result<void> collect_rows(ChunkCollector& collector, size_t chunk_index, std::span<const RawCell> cells,
                          size_t columns) {
  // Unlike convert_sheet, this writes into a fresh vector and attaches it after convert_chunk has
  // stored the chunk with its texts. The reported rows count from chunk_index × READ_CHUNK_ROWS.
  std::vector<SheetCell> converted(cells.size());
  if (auto done =
          convert_chunk(collector, chunk_index, cells, columns, chunk_index * READ_CHUNK_ROWS, 0, converted.data());
      !done) {
    return done;
  }
  std::lock_guard lock(collector.mutex);
  collector.chunks.at(chunk_index).cells = std::move(converted);
  return {};
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && std::string_view(s).substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = white_space_at(p + begin, end - begin);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 3 && (p[start] & 0xC0) == 0x80) --start;
    const size_t n = white_space_at(p + start, end - start);
    // The candidate must be exactly one whole White_Space character ending at `end`; anything
    // shorter or not white space stops the trim.
    if (n != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<SheetCell> xlsx_cell_to_text(const RawCell& cell, TextArena& texts) { return cell_value(cell, texts, nullptr); }
Result<SheetCell> xls_cell_to_text(const RawCell& cell, TextArena& texts) { return cell_value(cell, texts, nullptr); }

Result<void> collect_xlsx_rows(ChunkCollector& collector, size_t chunk_index, std::span<const RawCell> cells,
                               size_t columns) {
  return collect_rows(collector, chunk_index, cells, columns);
}
Result<void> collect_xls_rows(ChunkCollector& collector, size_t chunk_index, std::span<const RawCell> cells,
                              size_t columns) {
  return collect_rows(collector, chunk_index, cells, columns);
}

Result<SheetRows> convert_sheet(RawSheet sheet) {
  const size_t rows = sheet.rows, cols = sheet.cols;
  if (rows == 0 || cols == 0) return SheetRows{};
  // Rounds up: 25000 rows make 3 chunks, and the last one has 5000 rows.
  const size_t chunk_count = (rows + READ_CHUNK_ROWS - 1) / READ_CHUNK_ROWS;
  // Each chunk converts in place, over its own stretch of the reader's cells, so the
  // sheet is never held twice and reassembling the chunks in order costs no copy; the
  // collector keeps each chunk's texts by index.
  ChunkCollector collector;
  std::mutex error_mutex;
  std::optional<std::pair<size_t, EngineError>> first_error;
  // This is only a hint that skips chunks not yet started after a failure, so relaxed ordering is
  // enough.
  std::atomic<bool> failed{false};
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, chunk_count, 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t k = range.begin(); k < range.end() && !failed.load(std::memory_order_relaxed); ++k) {
          const size_t first = k * READ_CHUNK_ROWS;
          const size_t count = std::min(READ_CHUNK_ROWS, rows - first);
          std::span<const RawCell> chunk(sheet.cells.data() + first * cols, count * cols);
          auto done = convert_chunk(collector, k, chunk, cols, sheet.first_row + first, sheet.first_col,
                                    sheet.cells.data() + first * cols);
          if (!done) {
            failed = true;
            std::lock_guard lock(error_mutex);
            // Keeps the error of the lowest-indexed chunk among those that ran, whatever order the
            // tasks finish in.
            if (!first_error || first_error->first > k) first_error.emplace(k, done.error());
          }
        }
      },
      tbb::simple_partitioner());
  if (first_error) return std::unexpected(first_error->second);

  SheetRows result;
  result.cols_ = cols;
  result.count_ = rows * cols;
  auto owner = std::make_shared<decltype(sheet.cells)>(std::move(sheet.cells));
  // The reader's array now holds SheetCell bytes written by memcpy; std::launder yields a pointer
  // the code then uses as SheetCell.
  result.cells_ = std::launder(reinterpret_cast<const SheetCell*>(owner->data()));
  result.cells_owner_ = std::move(owner);
  result.storage_ = std::move(sheet.storage);
  std::lock_guard lock(collector.mutex);
  for (size_t k = 0; k < collector.chunks.size(); ++k)
    result.storage_.push_back(std::move(collector.chunks.at(k).texts));
  return result;
}

Result<SheetRows> read_excel_sheet(std::string path, std::string sheet) {
  Result<std::unique_ptr<WorkbookReader>> reader = nullptr;
  if (path.size() >= 5 && ends_with(path, ".xlsx")) {
    reader = open_xlsx(path);
  } else if (path.size() >= 4 && ends_with(path, ".xls")) {
    reader = open_xls(path);
  } else {
    // A path with another ending gives empty rows, not an error.
    return SheetRows{};
  }
  if (!reader) return std::unexpected(reader.error());
  const auto& names = (*reader)->sheet_names();
  if (std::find(names.begin(), names.end(), sheet) == names.end()) return SheetRows{};
  auto raw = (*reader)->read_sheet(sheet);
  // The reader is destroyed before conversion, which uses only the raw sheet.
  reader->reset();
  if (!raw) return std::unexpected(raw.error());
  return convert_sheet(std::move(*raw));
}

}  // namespace varnetta::engine::workbook

#pragma once
// One piece of a worksheet's cells parsed on its own, as compact records: its rows, their
// cells and the texts they point at. Pieces are parsed before the used range is known and
// before the shared strings are read, so rows may lack their numbers and shared strings
// keep their index; place_cells (xlsx_sheet.h) settles both.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/workbook/page_allocator.h"
#include "engine/workbook/xlsx_sheet.h"
#include "engine/workbook/xlsx_xml.h"

namespace varnetta::engine::workbook {

// The grid of a worksheet.
inline constexpr uint32_t MAX_ROWS = 1048576;
inline constexpr uint32_t MAX_COLS = 16384;

// A parsed cell before the used range is known: 16 bytes. Shared-string cells keep their
// index until the shared strings (read meanwhile) are at hand.
inline constexpr uint8_t SHARED_INDEX = 0xFF;
struct SegCell {
  uint16_t col;
  uint8_t kind;   // a RawKind, or SHARED_INDEX
  uint8_t flags;  // text_flags of a text
  uint32_t size;  // text length
  union {
    bool boolean;
    int64_t integer;
    double number;
    const char* text;
    uint64_t index;
  };
};
static_assert(sizeof(SegCell) == 16);

struct SegRow {
  uint32_t row;         // absolute 0-based, or the count of rows since the segment began when `relative`
  uint32_t begin, end;  // cells of this row in Segment::cells
  bool relative;
};

struct Segment {
  std::vector<SegRow> rows;
  std::vector<SegCell, PageAllocator<SegCell>> cells;
  std::shared_ptr<TextArena> arena = std::make_shared<TextArena>();
  bool have_absolute = false;  // a row with a number has been seen
  uint32_t last_absolute = 0;
  uint32_t relative_rows = 0;  // rows seen before the first numbered one
  uint32_t min_col = UINT32_MAX, max_col = 0;
  bool ended = false;          // </sheetData> was in this segment
  bool needs_rewrite = false;  // comments, CDATA or processing instructions among the cells
  std::string error;
};

// Parses the cells of [begin, end), whole rows cut before a <row> tag, into `seg`. A
// damage is left in `seg.error`; markup the fast path does not read sets `seg.needs_rewrite`.
void parse_segment(const SheetParseContext& context, Segment& seg, const char* begin, const char* end);

}  // namespace varnetta::engine::workbook

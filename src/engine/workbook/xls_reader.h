#pragma once
// The .xls reader: BIFF8 workbooks (the format of the 97 to 2003 generation and of most
// bookkeeping exports) inside a compound file. `open_xls` (reader.h) reads a path; this
// entry point reads bytes already in memory.
//
// What the reader delivers for each record:
// - numbers (NUMBER, RK, MULRK, numeric formula results): Date or Duration when the
//   cell's number format says so, with 1904-system serials moved to the 1900 system;
//   otherwise Integer when the value is whole and fits 64 bits, else Float;
// - texts (shared strings, LABEL, RSTRING, string formula results) as UTF-8, with
//   unpaired UTF-16 surrogates replaced by U+FFFD;
// - BOOLERR and boolean or error formula results as Boolean or Error;
// - BLANK and MULBLANK as nothing: they hold no value and do not widen the used range.
#include <cstdint>
#include <memory>
#include <span>

#include "engine/workbook/reader.h"

namespace varnetta::engine::workbook {

// Failures read "Failed to open .xls file: <reason>".
Result<std::unique_ptr<WorkbookReader>> open_xls_bytes(std::span<const uint8_t> bytes);

}  // namespace varnetta::engine::workbook

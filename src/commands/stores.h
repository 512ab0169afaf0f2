#pragma once
// The process-wide stores of cleaned tables and the two commands that empty them (their
// bodies are in clear_data.cpp).
#include <string>
#include <string_view>

#include "engine/stores.h"

namespace varnetta::engine {
class LedgerTable;
}

namespace varnetta::commands {

using Stores = engine::LedgerStores<engine::LedgerTable>;

// Created on first use, safely when several threads get here together; lives until
// the process ends.
Stores& stores();

// Empties all four stores in the fixed lock order.
void clear_data();

// Forgets one file's cleaned table when the user changes that file's kind: `old` is the
// kind assigned before ("科目余额表" empties the balance slot whatever `path` is); any
// other text changes nothing.
void clear_readed_excel_file(const std::string& path, std::string_view old);

}  // namespace varnetta::commands

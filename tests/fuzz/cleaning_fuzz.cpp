// Feeds arbitrary rows, column mappings and options to the four cleanings: any
// input must end in a table or an EngineError, never a crash.
//
// Input, one part per line (the last part takes the rest):
//   1. four integers: cleaning (0-3), style (0-3), before_num, after_num
//   2. column_name   3. keywords   4. columns (JSON)   5. data (JSON)
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/cleaning/cleaning.h"
#include "engine/json_value.h"

using namespace varnetta::engine;

namespace {

std::string_view next_line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

void check_shape(const LedgerTable& t) {
  for (size_t c = 0; c < t.width(); ++c)
    if (t.column_at(c)->size() != t.height()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  std::istringstream head{std::string(next_line(in))};
  long long which = 0, style = 0, before = 0, after = 0;
  head >> which >> style >> before >> after;

  ClearingBalance clearing;
  clearing.before_num = before;
  if (after >= 0 && after <= UINT32_MAX) clearing.after_num = static_cast<uint32_t>(after);
  clearing.column_name = std::string(next_line(in));
  clearing.keywords = std::string(next_line(in));
  auto columns = parse_json_array(next_line(in));
  auto data = parse_json_array(in);
  if (!columns || !data) return 0;

  static constexpr BalanceStyle styles[] = {BalanceStyle::TwoColumns, BalanceStyle::DirectionColumn,
                                            BalanceStyle::Signed};
  BalanceStyle select = styles[static_cast<unsigned long long>(style) % 3];
  Result<LedgerTable> out;
  switch (static_cast<unsigned long long>(which) % 4) {
    case 0: out = clean_balance(*data, *columns, clearing, select); break;
    case 1: out = clean_journal(*data, *columns, clearing, select); break;
    case 2: out = clean_auxiliary_balance(*data, *columns, clearing, select); break;
    default: out = clean_auxiliary_detail(*data, *columns, clearing, select); break;
  }
  if (out) check_shape(*out);
  else if (out.error().text.empty()) __builtin_trap();
  return 0;
}

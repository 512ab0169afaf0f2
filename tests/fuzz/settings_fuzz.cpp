// Arbitrary bytes as the content of the settings file: a lookup answers [201,null] or
// [200,<JSON>], and a save over it yields a document that holds the new entry, keeps
// every other member of an object it could read, and saves again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/settings_file.h"

namespace {

using namespace varnetta;
using Json = nlohmann::ordered_json;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPaths[] = {"/p", "", "C:\\账套\\a.xls", "a"};
constexpr std::string_view kKinds[] = {"序时账", "科目余额表", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view path = kPaths[data[0] % 4];
  std::string_view kind = kKinds[(data[0] >> 2) % 3];
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string answer = commands::lookup_settings(content, path, kind);
  if (answer != "[201,null]") {
    check(answer.starts_with("[200,"));
    check(Json::accept(answer));
  }

  engine::ClearingBalance clearing{2022u, "1000", "客商辅助", 0, std::nullopt, "", ""};
  Json entry = commands::saved_mapping({{"#efefef", 0, "科目编号", "必选", 160}}, clearing, {{"借"}}, data[0] & 1);
  auto update = commands::update_settings(content, path, kind, entry);
  check(!update.text.ends_with('\n'));
  Json saved = Json::parse(update.text);
  check(saved.is_object());
  check(commands::lookup_settings(update.text, path, kind) == "[200," + entry.dump(-1, ' ', false) + "]");
  check(commands::update_settings(update.text, path, kind, entry).text == update.text);
  check(!commands::update_settings(update.text, path, kind, entry).discards_data);

  Json old = Json::parse(content, nullptr, false);
  if (!old.is_discarded() && old.is_object() && !update.discards_data) {
    for (auto it = old.begin(); it != old.end(); ++it) {
      if (it.key() != path) check(saved.at(it.key()) == it.value());
    }
  }
  return 0;
}

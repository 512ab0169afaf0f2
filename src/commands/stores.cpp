#include "commands/stores.h"

#include "commands/memory.h"
#include "engine/data_kind.h"

namespace varnetta::commands {

Stores& stores() {
  // Never destroyed: detached workers may still store tables while the process ends.
  static Stores* instance = new Stores;
  return *instance;
}

void clear_data() {
  stores().clear_all();
  release_free_memory();
}

void clear_readed_excel_file(const std::string& path, std::string_view old) {
  auto kind = engine::data_kind_from_name(old);
  if (!kind) return;
  switch (*kind) {
    case engine::DataKind::balance:
      stores().clear_balance();
      return;
    case engine::DataKind::chronological:
      stores().remove(engine::KeyedKind::chronological, path);
      return;
    case engine::DataKind::auxiliary:
      stores().remove(engine::KeyedKind::auxiliary, path);
      return;
    case engine::DataKind::subsidiary:
      stores().remove(engine::KeyedKind::subsidiary, path);
      return;
  }
}

}  // namespace varnetta::commands

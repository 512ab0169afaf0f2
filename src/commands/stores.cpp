#include "commands/stores.h"

namespace varnetta::commands {

Stores& stores() {
  // Never destroyed: detached workers may still store tables while the process ends.
  static Stores* instance = new Stores;
  return *instance;
}

}  // namespace varnetta::commands

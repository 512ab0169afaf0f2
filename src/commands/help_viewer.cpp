#include "commands/commands.h"

namespace varnetta::commands {

JsonAnswer open_file_body() { return engine::fail(not_available_text("open_file")); }

}  // namespace varnetta::commands

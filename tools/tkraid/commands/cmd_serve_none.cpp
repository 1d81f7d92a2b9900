// The build without an HTTP server (Windows): no `serve` command.
#include "commands.h"

namespace tkraid {

void RegisterServe(CommandTable &) {}

} // namespace tkraid

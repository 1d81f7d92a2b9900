// Builds whose monitor runs under the system's own service manager as it is
// (systemd's tkraid-monitor.service): no `service` command.
#include "commands.h"

namespace tkraid {

void RegisterService(CommandTable &) {}

} // namespace tkraid

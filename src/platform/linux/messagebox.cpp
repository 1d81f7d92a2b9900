// A message box without a screen: one line on standard error, answered OK.
#include <cstdio>

#include "platform/platform.h"

namespace tkraid::platform {

constexpr int kIdOk = 1;

int ShowMessageBox(const char *text, const char *caption, uint32_t /*style*/) {
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "",
                 text != nullptr ? text : "");
    std::fflush(stderr);
    return kIdOk;
}

} // namespace tkraid::platform

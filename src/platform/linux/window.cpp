// Progress windows: a window is a datagram endpoint that a client opens under
// a title (include/TKRaidProgressWindow.h). Finding one checks that somebody
// listens; posting never blocks and fails quietly.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TKRaidProgressWindow.h"
#include "platform/platform.h"

namespace tkraid::platform {
namespace {

struct ProgressWindow {
    std::string title;
    sockaddr_un address;
    socklen_t length;
};

// Handles stay valid for the life of the process, like a window handle that
// the caller never closes; one per title, so repeated runs add nothing.
std::mutex windowsLock;
std::vector<std::unique_ptr<ProgressWindow>> windows;

bool Listening(const sockaddr_un &address, socklen_t length) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool found = connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    close(fd);
    return found;
}

ProgressWindow *Intern(const char *title, const sockaddr_un &address, socklen_t length) {
    const std::lock_guard<std::mutex> guard(windowsLock);
    for (const auto &window : windows) {
        if (window->title == title) {
            return window.get();
        }
    }
    windows.push_back(std::make_unique<ProgressWindow>(ProgressWindow{title, address, length}));
    return windows.back().get();
}

int SenderSocket() {
    static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd;
}

} // namespace

WindowHandle FindWindowByTitle(const char *title) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (TKRaidProgressWindowAddress(title, &address, &length) != 0 || !Listening(address, length)) {
        return nullptr;
    }
    return Intern(title, address, length);
}

bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const auto *target = static_cast<const ProgressWindow *>(window);
    const int fd = SenderSocket();
    if (target == nullptr || fd < 0) {
        return false;
    }
    const TKRaidProgressMessage m{message, wParam, lParam};
    uint8_t datagram[TKRAID_PROGRESS_DATAGRAM_MAX];
    const size_t size = TKRaidEncodeProgressMessage(datagram, target->title.c_str(), &m);
    if (size == 0) {
        return false;
    }
    const ssize_t sent =
        sendto(fd, datagram, size, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&target->address), target->length);
    return sent == static_cast<ssize_t>(size);
}

} // namespace tkraid::platform

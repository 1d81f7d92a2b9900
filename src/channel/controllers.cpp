// Finding the controllers, handing their handles out and taking them back, and
// the controller status word.
#include <atomic>
#include <cstdio>

#include "channel/commands.h"
#include "platform/platform.h"

namespace tkraid {
namespace {

// Walks 32 port names, opens each one and sends the probe command over it; handles whose probe
// completes are kept for the caller and the others are closed at once. The exported functions sit
// on top: the list can be narrowed by a bit of the status word, and handles given out stay open
// until CloseRaidHandle gets them back. Opening and closing go through two replaceable function
// pointers, so the same scan also runs without devices.
constexpr int kPortCount = 32;

ControllerHandle PlatformOpen(const char *name) {
    platform::DeviceHandle device = platform::OpenDevice(name);
    // The platform's invalid value becomes null here, so the scan has one failure value to test,
    // whichever opener ran.
    return device == platform::kInvalidDevice ? nullptr : device;
}

std::atomic<DeviceOpener> gOpener{nullptr};
std::atomic<DeviceCloser> gCloser{nullptr};

ControllerHandle OpenPort(int port) {
    // The longest name, for port 31, takes 11 characters and the terminator, so 16 bytes are
    // enough.
    char name[16];
    std::snprintf(name, sizeof name, "\\\\.\\Scsi%d:", port);
    DeviceOpener opener = gOpener.load();
    return opener != nullptr ? opener(name) : PlatformOpen(name);
}

int CloseHandleOf(ControllerHandle handle) {
    DeviceCloser closer = gCloser.load();
    return closer != nullptr ? closer(handle) : platform::CloseDevice(handle);
}

// A port is a controller of this family exactly when its driver completes the
// probe; the reply is not examined.
bool Probe(ControllerHandle handle) {
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    return buffer != nullptr &&
           IssueRaidCommandWithTimeout(handle, *buffer, kCodeProbeController, kProbeTimeout);
}

// Hands one found handle to the caller: stored at `*count`, or closed when
// there is no array, and counted either way.
void HandOver(ControllerHandle handle, ControllerHandle *handles, int *count) {
    if (handles != nullptr) {
        handles[*count] = handle;
    } else {
        CloseHandleOf(handle);
    }
    ++*count;
}

} // namespace

// Null for either pointer brings the platform call back for that operation.
void SetDeviceServicesForTesting(DeviceOpener opener, DeviceCloser closer) {
    gOpener.store(opener);
    gCloser.store(closer);
}

// There is no capacity argument: `handles` needs room for 32 entries, one per port. With a null
// array the controllers are still counted, but each handle is closed again.
bool EnumerateControllers(ControllerHandle *handles, int *count) {
    int found = 0;
    for (int port = 0; port < kPortCount; ++port) {
        ControllerHandle handle = OpenPort(port);
        if (handle == nullptr) {
            continue;
        }
        if (Probe(handle)) {
            // `found` is both the next free index and the total, so hits on ports 0 and 5 land in
            // entries 0 and 1.
            HandOver(handle, handles, &found);
        } else {
            CloseHandleOf(handle);
        }
    }
    if (count != nullptr) {
        *count = found;
    }
    return found > 0;
}

uint32_t GetControllerStatus(ControllerHandle handle) {
    return TkbApGetControllerStatus(handle);
}

} // namespace tkraid

using namespace tkraid;

namespace {

// Returns 1 as soon as any controller was found, even if the filter then drops them all and leaves
// `*count` at 0.
int FilteredHandles(ControllerHandle *handles, int *count) {
    *count = 0;
    ControllerHandle found[kPortCount] = {};
    int foundCount = 0;
    if (!EnumerateControllers(found, &foundCount)) {
        return 0;
    }
    for (int i = 0; i < foundCount; ++i) {
        // The status must be read first, because HandOver closes the handle when there is no
        // array.
        if (IsSupportRaidTool(found[i]) != 0) {
            HandOver(found[i], handles, count);
        } else {
            CloseHandleOf(found[i]);
        }
    }
    return 1;
}

} // namespace

extern "C" TKRAID_API int TKRAID_CALL GetAllRaidDeviceHandle(ControllerHandle *handles, int *count,
                                                             int raidToolFilter) {
    int ignored = 0;
    int *counter = count != nullptr ? count : &ignored;
    if (raidToolFilter != 0) {
        return FilteredHandles(handles, counter);
    }
    return EnumerateControllers(handles, counter) ? 1 : 0;
}

// Null entries are skipped; the result is that of the last close made, or 0 when there was none.
extern "C" TKRAID_API int TKRAID_CALL CloseRaidHandle(ControllerHandle *handles, int count) {
    int result = 0;
    if (handles == nullptr) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (handles[i] != nullptr) {
            result = CloseHandleOf(handles[i]);
        }
    }
    return result;
}

extern "C" TKRAID_API int TKRAID_CALL IsSupportRaidTool(ControllerHandle handle) {
    return (GetControllerStatus(handle) & kStatusNoRaidTool) != 0 ? 0 : 1;
}

// Returns the flag bit itself, not 1; the value bits are stored unshifted, and as 0 while the flag
// is clear.
extern "C" TKRAID_API int TKRAID_CALL GetWindowStatus(ControllerHandle handle, uint32_t *value) {
    uint32_t status = GetControllerStatus(handle);
    uint32_t shown = (status & kStatusWindow) != 0 ? status & kStatusWindowValue : 0;
    if (value != nullptr) {
        *value = shown;
    }
    return (status & kStatusWindow) != 0 ? static_cast<int>(kStatusWindow) : 0;
}

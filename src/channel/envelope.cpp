// The request envelope shared by every driver command and the seam through
// which a filled buffer reaches the device.
#include <atomic>
#include <cstring>
#include <new>

#include "channel/commands.h"
#include "platform/platform.h"

namespace tkraid {
namespace {

// Writes a 28-byte header at the front of a command buffer and passes the whole buffer to a
// transport, which is the device call unless a test has set another. The reply comes back in the
// same bytes, so callers read their results from the buffer they sent. One released buffer is kept
// in an atomic slot and reused by the next allocation.
constexpr char kSignature[8] = {'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K'};

std::atomic<Transport> gTransport{nullptr};

// Holds at most one released buffer. Taking it by exchange leaves null behind, so two threads
// cannot get the same memory.
std::atomic<void *> gSpareBuffer{nullptr};

void FillHeader(CommandBuffer &buffer, uint32_t controlCode, uint32_t timeout) {
    uint8_t *header = buffer.bytes;
    PutU32(header + 0, kHeaderLength);
    // Exactly eight bytes without a terminator, filling 4 to 11 up to the timeout field.
    std::memcpy(header + 4, kSignature, sizeof kSignature);
    PutU32(header + 12, timeout);
    PutU32(header + 16, controlCode);
    // ReturnCode (bytes 20 to 23) stays as the zero-filled buffer has it.
    PutU32(header + 24, kPayloadLength);
}

} // namespace

void *CommandBuffer::operator new(std::size_t size) {
    void *spare = gSpareBuffer.exchange(nullptr);
    // A spare still holds the bytes of its last command; the value-initialisation in
    // MakeCommandBuffer is what clears them.
    return spare != nullptr ? spare : ::operator new(size);
}

void *CommandBuffer::operator new(std::size_t size, const std::nothrow_t &) noexcept {
    void *spare = gSpareBuffer.exchange(nullptr);
    return spare != nullptr ? spare : ::operator new(size, std::nothrow);
}

void CommandBuffer::operator delete(void *buffer) noexcept {
    void *none = nullptr;
    // The buffer is parked only if the slot is empty; otherwise the slot keeps its occupant and
    // this one is freed.
    if (buffer != nullptr && !gSpareBuffer.compare_exchange_strong(none, buffer)) {
        ::operator delete(buffer);
    }
}

std::unique_ptr<CommandBuffer> MakeCommandBuffer() {
    // Value-initialised: all 65820 bytes are zero.
    return std::unique_ptr<CommandBuffer>(new (std::nothrow) CommandBuffer());
}

bool SendToDevice(ControllerHandle handle, uint8_t *buffer, uint32_t length) {
    uint32_t bytesReturned = 0; // never looked at
    // Input and output are the same memory, so the reply overwrites the request.
    return platform::DeviceControl(handle, kIoctlScsiMiniport, buffer, length, buffer, length,
                                   &bytesReturned);
}

void SetTransportForTesting(Transport transport) {
    gTransport.store(transport);
}

bool IssueRaidCommandWithTimeout(ControllerHandle handle, CommandBuffer &buffer,
                                 uint32_t controlCode, uint32_t timeout) {
    // Only the header is written here: the caller must have put any payload in place before this
    // call.
    FillHeader(buffer, controlCode, timeout);
    Transport transport = gTransport.load();
    if (transport == nullptr) {
        transport = SendToDevice;
    }
    return transport(handle, buffer.bytes, kCommandBufferLength);
}

bool IssueRaidCommand(ControllerHandle handle, CommandBuffer &buffer, uint32_t controlCode) {
    return IssueRaidCommandWithTimeout(handle, buffer, controlCode, kCommandTimeout);
}

} // namespace tkraid

/*
 * Records every command the library sends and answers it from per-code handlers or scripted
 * replies. The constructor registers the object in a file-level pointer, and the static transport,
 * open and close functions forward to it. A command is logged first, then checked against refused
 * probes, then offered to a handler, and only then matched with a script or the default result.
 * Port opening is replaced only after SetPorts, and the set of open ports follows the library's
 * open and close calls.
 */
#include "support/fake_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tkraid::testing {
namespace {

// The library's hooks are plain function pointers, so this is how they reach the object. It is
// null when no fake lives, and each hook checks for that.
FakeDevice *gFake = nullptr;

// Port handles are small fake addresses, distinct from Handle().
constexpr uintptr_t kPortHandleBase = 0x1000;
// Lies below the port range, so PortOf gives -1 for it and a refused port never affects it.
constexpr uintptr_t kFakeHandle = 0x0F00;

// Accepts the 32 values from 0x1000 to 0x101F: 0x1003 is port 3. Anything else gives -1.
int PortOf(ControllerHandle handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value < kPortHandleBase || value >= kPortHandleBase + 32) {
        return -1;
    }
    return static_cast<int>(value - kPortHandleBase);
}

// Packs records as a count byte followed by the raw structs, the layout of an inventory payload.
template <typename Record> std::vector<uint8_t> InventoryBytes(const std::vector<Record> &records) {
    std::vector<uint8_t> bytes(1 + records.size() * sizeof(Record));
    bytes[0] = static_cast<uint8_t>(records.size());
    if (!records.empty()) {
        std::memcpy(bytes.data() + 1, records.data(), records.size() * sizeof(Record));
    }
    return bytes;
}

} // namespace

uint32_t RecordedCommand::U32(size_t offset) const {
    (void)bytes.at(offset + 3); // bounds check
    return GetU32(bytes.data() + offset);
}

// Also true when `from` is at or past the end. With RecordBytes in use, only the recorded bytes
// are checked.
bool RecordedCommand::ZeroFrom(size_t from) const {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> U32Bytes(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    PutU32(bytes.data(), value);
    return bytes;
}

std::vector<uint8_t> DiskInventoryBytes(const std::vector<PhysicalDiskInfo> &disks) {
    return InventoryBytes(disks);
}

std::vector<uint8_t> ArrayInventoryBytes(const std::vector<DiskArrayInfo> &arrays) {
    return InventoryBytes(arrays);
}

FakeDevice::FakeDevice() {
    gFake = this;
    SetTransportForTesting(&FakeDevice::Transport);
}

FakeDevice::~FakeDevice() {
    SetTransportForTesting(nullptr);
    // Done whether or not SetPorts was called, so no pointer to Open or Close outlives the object.
    SetDeviceServicesForTesting(nullptr, nullptr);
    gFake = nullptr;
}

ControllerHandle FakeDevice::Handle() const {
    return reinterpret_cast<ControllerHandle>(kFakeHandle);
}

void FakeDevice::Answer(uint32_t code, bool success, std::vector<uint8_t> bytes, uint32_t offset) {
    scripts_[code].push_back(ScriptedReply{success, std::move(bytes), offset});
}

void FakeDevice::AnswerDisks(const std::vector<PhysicalDiskInfo> &disks) {
    Answer(kCodeGetAllPhysicalDiskInfo, true, DiskInventoryBytes(disks));
}

void FakeDevice::AnswerArrays(const std::vector<DiskArrayInfo> &arrays) {
    Answer(kCodeGetDiskArrayStatus, true, ArrayInventoryBytes(arrays));
}

void FakeDevice::AnswerStatus(uint32_t status) {
    Answer(kCodeGetControllerStatus, true, U32Bytes(status));
}

void FakeDevice::OnCommand(uint32_t code, Handler handler) {
    // A second handler for the same code replaces the first, whereas Answer appends.
    handlers_[code] = std::move(handler);
}

std::vector<RecordedCommand> FakeDevice::Commands(uint32_t code) const {
    std::vector<RecordedCommand> matching;
    for (const RecordedCommand &command : commands_) {
        if (command.ControlCode() == code) {
            matching.push_back(command);
        }
    }
    return matching;
}

void FakeDevice::SetPorts(const std::set<int> &ports) {
    ports_ = ports;
    SetDeviceServicesForTesting(&FakeDevice::Open, &FakeDevice::Close);
}

ControllerHandle FakeDevice::PortHandle(int port) const {
    return reinterpret_cast<ControllerHandle>(kPortHandleBase + static_cast<uintptr_t>(port));
}

void FakeDevice::SetProbeRefused(int port) {
    refused_.insert(port);
}

bool FakeDevice::Transport(ControllerHandle handle, uint8_t *buffer, uint32_t length) {
    return gFake != nullptr && gFake->Receive(handle, buffer, length);
}

ControllerHandle FakeDevice::Open(const char *name) {
    int port = -1;
    char tail = 0;
    // Two conversions are required, so the colon after the number must be there: "\\.\Scsi3:"
    // gives port 3, while a name ending at the digit fails.
    if (gFake == nullptr || std::sscanf(name, "\\\\.\\Scsi%d%c", &port, &tail) != 2 ||
        tail != ':' || gFake->ports_.count(port) == 0) {
        return nullptr;
    }
    gFake->open_.insert(port);
    return gFake->PortHandle(port);
}

int FakeDevice::Close(ControllerHandle handle) {
    if (gFake == nullptr) {
        return 0;
    }
    // Counts every call, including those for a handle that is not open, which return 0.
    ++gFake->closeCalls_;
    return gFake->open_.erase(PortOf(handle)) > 0 ? 1 : 0;
}

bool FakeDevice::Receive(ControllerHandle handle, uint8_t *buffer, uint32_t length) {
    RecordedCommand command;
    command.handle = handle;
    // The copy is taken before any reply is written, so it holds the buffer as sent, cut to the
    // recording length.
    command.bytes.assign(buffer, buffer + std::min(length, recordLength_));
    commands_.push_back(std::move(command));

    uint32_t code = GetU32(buffer + 16);
    // A refusal overrides handlers and scripts for the probe, but the command has already been
    // recorded.
    if (code == kCodeProbeController && refused_.count(PortOf(handle)) > 0) {
        return false;
    }
    if (auto handler = handlers_.find(code); handler != handlers_.end()) {
        return handler->second(handle, buffer);
    }
    auto script = scripts_.find(code);
    if (script == scripts_.end() || script->second.empty()) {
        return defaultSuccess_;
    }
    size_t &next = cursors_[code];
    // The cursor counts past the end of the list, and the clamp holds it on the last reply. With
    // two replies the third command finds cursor 2 and uses index 1.
    const ScriptedReply &reply = script->second[std::min(next, script->second.size() - 1)];
    ++next;
    // An offset at or past the end writes nothing. The test also keeps the unsigned subtraction
    // below from wrapping, and longer replies are cut at the buffer's end.
    if (reply.success && reply.offset < length) {
        size_t n = std::min<size_t>(reply.bytes.size(), length - reply.offset);
        std::memcpy(buffer + reply.offset, reply.bytes.data(), n);
    }
    return reply.success;
}

} // namespace tkraid::testing

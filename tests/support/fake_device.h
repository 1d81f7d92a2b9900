// A recording fake controller for byte-exact tests of driver commands.
//
// While a FakeDevice lives it is the library's transport (SetTransportForTesting)
// and, optionally, its port opener (SetDeviceServicesForTesting). Every command
// that IssueRaidCommand sends is recorded with its whole 65820-byte buffer as it
// went out, and answered from a script kept per control code:
//
//     tkraid::testing::FakeDevice fake;
//     fake.Answer(tkraid::kCodeGetControllerStatus, true, tkraid::testing::U32Bytes(0x10));
//     EXPECT_EQ(0x10u, tkraid::TkbApGetControllerStatus(fake.Handle()));
//     EXPECT_EQ(0x1B0562u, fake.Commands()[0].ControlCode());
//
// Scripts: each Answer() call appends one reply to the code's list. Commands of
// that code take the replies in order; once all are used, the last one answers
// every later command (and a reply appended later is used next). A reply writes its bytes into the
// buffer at its offset (28, the payload start, unless given) on success and leaves the buffer as
// sent on failure. Codes without a script answer with DefaultSuccess() (true unless changed) and
// leave the buffer untouched. OnCommand() installs a handler that takes precedence over the queue
// and may read and rewrite the buffer.
//
// Only one FakeDevice may exist at a time; it is not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "TKRaidAPI.h"
#include "channel/commands.h"

namespace tkraid::testing {

// One command as the fake received it.
struct RecordedCommand {
    ControllerHandle handle = nullptr;
    std::vector<uint8_t> bytes; // the buffer as sent (see RecordBytes)

    uint32_t ControlCode() const { return U32(16); }
    uint32_t Timeout() const { return U32(12); }
    uint8_t U8(size_t offset) const { return bytes.at(offset); }
    uint32_t U32(size_t offset) const;
    // True when every byte from `from` to the end of the recorded bytes is zero.
    bool ZeroFrom(size_t from) const;
};

struct ScriptedReply {
    bool success = true;
    std::vector<uint8_t> bytes;
    uint32_t offset = kHeaderLength;
};

// Reply bytes helpers.
std::vector<uint8_t> U32Bytes(uint32_t value);
std::vector<uint8_t> DiskInventoryBytes(const std::vector<PhysicalDiskInfo> &disks);
std::vector<uint8_t> ArrayInventoryBytes(const std::vector<DiskArrayInfo> &arrays);

class FakeDevice {
public:
    using Handler = std::function<bool(ControllerHandle handle, uint8_t *buffer)>;

    FakeDevice();  // installs the fake transport
    ~FakeDevice(); // restores the default transport and device services
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    // A handle to pass to the library; any non-null value the fake accepts.
    ControllerHandle Handle() const;

    void Answer(uint32_t code, bool success, std::vector<uint8_t> bytes = {},
                uint32_t offset = kHeaderLength);
    void AnswerDisks(const std::vector<PhysicalDiskInfo> &disks);
    void AnswerArrays(const std::vector<DiskArrayInfo> &arrays);
    void AnswerStatus(uint32_t status);
    void OnCommand(uint32_t code, Handler handler);
    void SetDefaultSuccess(bool success) { defaultSuccess_ = success; }
    bool DefaultSuccess() const { return defaultSuccess_; }

    // Record only the first `length` bytes of each buffer (long loops); the
    // default keeps all 65820.
    void RecordBytes(uint32_t length) { recordLength_ = length; }

    const std::vector<RecordedCommand> &Commands() const { return commands_; }
    std::vector<RecordedCommand> Commands(uint32_t code) const;
    void ClearCommands() { commands_.clear(); }

    // Port devices: makes the enumeration see controllers on these ports
    // (ports not listed do not open). Port p's handle is PortHandle(p); the
    // probe is a command like any other (code 0x1B0559) and may be scripted
    // per handle with SetProbeRefused.
    void SetPorts(const std::set<int> &ports);
    ControllerHandle PortHandle(int port) const;
    void SetProbeRefused(int port);
    std::set<int> OpenPorts() const { return open_; } // opened and not yet closed
    int CloseCalls() const { return closeCalls_; }

private:
    static bool Transport(ControllerHandle handle, uint8_t *buffer, uint32_t length);
    static ControllerHandle Open(const char *name);
    static int Close(ControllerHandle handle);
    bool Receive(ControllerHandle handle, uint8_t *buffer, uint32_t length);

    std::map<uint32_t, std::vector<ScriptedReply>> scripts_;
    std::map<uint32_t, size_t> cursors_; // replies of each code used so far
    std::map<uint32_t, Handler> handlers_;
    std::vector<RecordedCommand> commands_;
    std::set<int> ports_;
    std::set<int> refused_;
    std::set<int> open_;
    int closeCalls_ = 0;
    bool defaultSuccess_ = true;
    uint32_t recordLength_ = kCommandBufferLength;
};

} // namespace tkraid::testing

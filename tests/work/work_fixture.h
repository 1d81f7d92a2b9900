// Shared by the long-work tests: a recording fake controller, a registry with
// or without "UseBigUnCache", a progress window that is drained after every
// command, and the commands sent written as short lines.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TKRaidProgressWindow.h"
#include "inventory/records.h"
#include "support/create_fake_driver.h"
#include "support/fake_device.h"
#include "support/machine_fixture.h"
#include "support/requests.h"
#include "work/engines.h"

namespace tkraid::testing {

// One command as a line: "copy 0>1 @0>0 32 k1", "state 7", "state 10 s1",
// "finish 255", "parity s2 @0 32 k3", "migrate s0 @0>0 768", "init @0 256".
inline std::string Describe(const RecordedCommand &c) {
    auto u = [&](size_t o) { return std::to_string(c.U32(o)); };
    auto b = [&](size_t o) { return std::to_string(c.U8(o)); };
    switch (c.ControlCode()) {
    case kCodeCopyMemberBlocks:
        return "copy " + b(29) + ">" + b(30) + " @" + u(32) + ">" + u(36) + " " + u(40) + " k" +
               b(44);
    case kCodeSetArrayTaskState:
        return c.U8(29) == 10 ? "state 10 s" + b(30) : "state " + b(29);
    case kCodeFinishArrayTask:
        return "finish " + b(30);
    case kCodeRebuildParityBlocks:
        return "parity s" + b(29) + " @" + u(32) + " " + u(40) + " k" + b(44);
    case kCodeMigrateParityBlocks:
        return "migrate s" + b(29) + " @" + u(32) + ">" + u(36) + " " + u(40);
    case kCodeInitParityBlocks:
        return "init @" + u(32) + " " + u(40);
    case kCodeCreateDiskArray:
        return "define";
    case kCodeGetAllPhysicalDiskInfo:
        return "disks";
    case kCodeGetDiskArrayStatus:
        return "arrays";
    default:
        return "code " + std::to_string(c.ControlCode());
    }
}

// A progress window under a title of its own, read without waiting.
class Window {
public:
    Window()
        : title_("tkraid work test " + std::to_string(getpid()) + " " + std::to_string(Next())) {
        EXPECT_EQ(0, TKRaidOpenProgressWindow(&window_, title_.c_str()));
    }
    ~Window() { TKRaidCloseProgressWindow(&window_); }
    const char *Title() const { return title_.c_str(); }
    void Drain() {
        TKRaidProgressMessage m{};
        while (TKRaidReadProgressMessage(&window_, &m, 0) == 1) {
            messages.push_back(m);
        }
    }
    std::vector<uint32_t> Percents() const {
        std::vector<uint32_t> p;
        for (const auto &m : messages) {
            p.push_back(static_cast<uint32_t>(m.lParam >> 16) & 0xFFFF);
        }
        return p;
    }
    std::vector<TKRaidProgressMessage> messages;

private:
    static int Next() {
        static int n = 0;
        return ++n;
    }
    std::string title_;
    TKRaidProgressWindow window_{};
};

class WorkTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetUseBigUnCache(nullptr);
        CopyChunkSectors.store(kDefaultChunkSectors);
        ParityChunkSectors.store(kDefaultChunkSectors);
        fake.RecordBytes(64);
        // The window is drained after every command, so it never overflows.
        for (uint32_t code :
             {kCodeCopyMemberBlocks, kCodeRebuildParityBlocks, kCodeMigrateParityBlocks,
              kCodeInitParityBlocks, kCodeSetArrayTaskState, kCodeFinishArrayTask}) {
            fake.OnCommand(code, [this, code](ControllerHandle, uint8_t *) {
                window.Drain();
                return Succeeds(code);
            });
        }
    }
    // The machine's registry: value null, the Private key without the value;
    // "absent-key", no key at all.
    void SetUseBigUnCache(const char *value) {
        std::string registry = "Windows Registry Editor Version 5.00\r\n\r\n";
        if (value == nullptr || std::string(value) != "absent-key") {
            registry +=
                "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private]\r\n"
                "\"Other\"=dword:00000005\r\n";
            if (value != nullptr) {
                registry += "\"UseBigUnCache\"=" + std::string(value) + "\r\n";
            }
        }
        machine.WriteFile("registry.reg", registry);
    }
    // Which commands fail: the nth from now (counted from 1) of a code, or from
    // then on.
    bool Succeeds(uint32_t code) {
        const int n = ++seen_[code];
        const auto it = failAt_.find(code);
        return it == failAt_.end() || n < it->second.first ||
               (n > it->second.first && !it->second.second);
    }
    void FailNth(uint32_t code, int n, bool fromThenOn = false) {
        failAt_[code] = {seen_[code] + n, fromThenOn};
    }

    std::vector<std::string> Sent() const {
        std::vector<std::string> lines;
        for (const auto &c : fake.Commands()) {
            lines.push_back(Describe(c));
        }
        return lines;
    }
    std::vector<std::string> Sent(uint32_t code) const {
        std::vector<std::string> lines;
        for (const auto &c : fake.Commands(code)) {
            lines.push_back(Describe(c));
        }
        return lines;
    }

    MachineFixture machine;
    FakeDevice fake;
    Window window;

private:
    std::map<uint32_t, int> seen_;
    std::map<uint32_t, std::pair<int, bool>> failAt_;
};

// An array record with the given members in slot order.
inline DiskArrayInfo MakeArray(uint8_t type, uint32_t size, std::vector<uint8_t> members,
                               uint8_t blockCode = 5) {
    DiskArrayInfo a{};
    a.ArrayId = 3;
    std::memcpy(a.Name, "work", 4);
    a.SizeSectors = size;
    a.RaidType = type;
    std::fill(std::begin(a.MemberDiskIds), std::end(a.MemberDiskIds), uint8_t{0xFF});
    for (size_t i = 0; i < members.size(); ++i) {
        a.MemberDiskIds[i] = members[i];
    }
    a.MemberCount = static_cast<uint8_t>(members.size());
    a.PresentMemberCount = a.MemberCount;
    a.BlockSizeCode = blockCode;
    a.State = 1;
    return a;
}

} // namespace tkraid::testing

// Hand-built command buffers sent to the emulated controller.
#pragma once

#include "TKRaidAPI.h"
#include "support/machine_fixture.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tkraid::testing {

// The 65820 bytes are a 28-byte header, which Send fills in, and a 65792-byte payload. All of it
// starts as zero, so a field the caller leaves alone goes out as zero. Replies are read from the
// same payload.
struct Buffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65820, 0);
    uint8_t *Payload() { return bytes.data() + 28; }
    // Stores the low byte first on any host, so 0x105 becomes 05 01 00 00. The offset counts from
    // the payload and need not be aligned.
    void Put32(size_t payloadOffset, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            Payload()[payloadOffset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    uint32_t Get32(size_t payloadOffset) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = v << 8 | Payload()[payloadOffset + i];
        }
        return v;
    }
};

inline bool Send(tkemu::Port &port, uint32_t code, Buffer &buffer) {
    uint8_t *b = buffer.bytes.data();
    const uint32_t header[] = {28};
    std::memcpy(b, header, 4);
    std::memcpy(b + 4, "SCSIDISK", 8);
    // The length counts the payload alone: 65820 - 28 = 65792.
    uint32_t timeout = 30000, length = 65792;
    std::memcpy(b + 12, &timeout, 4);
    std::memcpy(b + 16, &code, 4);
    std::memcpy(b + 24, &length, 4);
    return port.Control(0x4D008, b, 65820);
}

// Byte 0 of the reply is the number of entries and the records follow from byte 1, an unaligned
// address, hence the memcpy. A refused command also gives an empty list.
inline std::vector<DiskArrayInfo> Arrays(tkemu::Port &port) {
    Buffer buffer;
    std::vector<DiskArrayInfo> list;
    if (!Send(port, 0x1B0552, buffer)) {
        return list;
    }
    list.resize(buffer.Payload()[0]);
    std::memcpy(list.data(), buffer.Payload() + 1, list.size() * sizeof(DiskArrayInfo));
    return list;
}

inline std::vector<PhysicalDiskInfo> Disks(tkemu::Port &port) {
    Buffer buffer;
    std::vector<PhysicalDiskInfo> list;
    if (!Send(port, 0x1B0550, buffer)) {
        return list;
    }
    list.resize(buffer.Payload()[0]);
    std::memcpy(list.data(), buffer.Payload() + 1, list.size() * sizeof(PhysicalDiskInfo));
    return list;
}

// An ArrayDefinition: members by slot with their sizes; tag of slot i is
// 0x100 * (i + 1) + 5 unless given.
struct Def {
    uint8_t type = 1;
    const char *name = "ARR";
    std::vector<int> disks;
    // Needs one entry for each disk, since FillDefinition reads sizes[s] for every slot; tags may
    // be shorter or empty.
    std::vector<uint32_t> sizes;
    uint16_t mode = 3;
    uint8_t blockSizeCode = 0;
    uint32_t referenceSlot = 0;
    uint8_t fromDisk = 0;
    std::vector<uint32_t> tags;
};

inline Def MakeDef(uint8_t type, std::vector<int> disks, uint32_t size, uint16_t mode = 3,
                   uint8_t fromDisk = 0, uint8_t blockSizeCode = 0) {
    Def def;
    def.type = type;
    def.disks = disks;
    def.sizes.assign(disks.size(), size);
    def.mode = mode;
    def.fromDisk = fromDisk;
    def.blockSizeCode = blockSizeCode;
    return def;
}

// The tables at 73, 129 and 241 go by slot. A size is split into halves: 0x12345 puts 1 at 73 and
// 0x2345 at 129. The name is padded with zeros to 16 bytes, and one of 16 characters has no
// terminator.
inline void FillDefinition(Buffer &buffer, const Def &def) {
    uint8_t *p = buffer.Payload();
    p[0] = def.type;
    std::strncpy(reinterpret_cast<char *>(p + 1), def.name, 16);
    for (size_t s = 0; s < def.disks.size(); ++s) {
        uint32_t tag = s < def.tags.size() ? def.tags[s] : 0x100 * static_cast<uint32_t>(s + 1) + 5;
        buffer.Put32(73 + 4 * s, def.sizes[s] >> 16);
        buffer.Put32(129 + 4 * s, def.sizes[s] & 0xFFFF);
        // This table goes by disk number: for disks {2, 3}, slot 0's tag 0x105 lands at 185 + 8 =
        // 193.
        buffer.Put32(185 + 4 * static_cast<size_t>(def.disks[s]), tag);
        buffer.Put32(241 + 4 * s, tag & ~0xFu);
    }
    p[297] = static_cast<uint8_t>(def.mode);
    p[298] = static_cast<uint8_t>(def.mode >> 8);
    p[299] = def.blockSizeCode;
    buffer.Put32(300, def.referenceSlot);
    p[304] = def.fromDisk;
}

// The reply is dropped with the local buffer, so callers find the new array through Arrays.
inline bool Create(tkemu::Port &port, const Def &def) {
    Buffer buffer;
    FillDefinition(buffer, def);
    return Send(port, 0x1B0557, buffer);
}

// A block command: array, slot bytes, three u32 fields and the kind byte.
inline bool Block(tkemu::Port &port, uint32_t code, uint8_t array, uint8_t slot, uint8_t target,
                  uint32_t a, uint32_t b, uint32_t count, uint8_t kind) {
    Buffer buffer;
    uint8_t *p = buffer.Payload();
    p[0] = array;
    p[1] = slot;
    p[2] = target;
    buffer.Put32(4, a);
    buffer.Put32(8, b);
    buffer.Put32(12, count);
    p[16] = kind;
    return Send(port, code, buffer);
}

inline bool SetState(tkemu::Port &port, uint8_t array, uint8_t code, uint8_t slot = 0) {
    Buffer buffer;
    buffer.Payload()[0] = array;
    buffer.Payload()[1] = code;
    buffer.Payload()[2] = slot;
    return Send(port, 0x1B0564, buffer);
}

} // namespace tkraid::testing

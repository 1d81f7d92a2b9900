// Fuzz target: command buffers handed to the emulated controller of a small
// machine (a RAID 1, a RAID 5 and a plain disk). Inputs of a whole buffer's
// length go in as they are; shorter ones pick a command with their first
// byte and fill the payload with the rest. Whatever comes, the controller
// must not crash, must change no disk that is not an array member before or
// after the command, must not grow or shrink an image, and must change
// nothing at all when it refuses the command. Changed images are put back
// after each input, so that every input starts from the same machine.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "controller.h"
#include "port.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDisks = 6;
constexpr uint32_t kSectors = 1024;

const uint32_t kCodes[] = {
    tkemu::kGetAllPhysicalDiskInfo, tkemu::kGetDiskArrayStatus,  tkemu::kCreateDiskArray,
    tkemu::kRemoveDiskArray,        tkemu::kProbeController,     tkemu::kWriteMemberSectors,
    tkemu::kReadMemberSectors,      tkemu::kCheckDiskBusChange,  tkemu::kFinishArrayTask,
    tkemu::kGetControllerStatus,    tkemu::kCopyMemberBlocks,    tkemu::kSetArrayTaskState,
    tkemu::kGetRebootRequired,      tkemu::kRebuildParityBlocks, tkemu::kMigrateParityBlocks,
    tkemu::kInitParityBlocks,
};

std::vector<uint8_t> ReadImage(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void WriteImage(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The last sector starts with the controller's signature.
bool Member(const std::vector<uint8_t> &image) {
    return image.size() >= 512 && image[image.size() - 512] == 'T' &&
           image[image.size() - 511] == 'K';
}

void Die(const char *what, int disk) {
    std::fprintf(stderr, "decoder fuzz: %s (disk %d)\n", what, disk);
    std::abort();
}

struct Machine {
    std::string dir;
    std::vector<std::string> images;
    std::vector<std::vector<uint8_t>> baseline;
    std::unique_ptr<tkemu::Port> port;

    Machine() {
        dir = (fs::temp_directory_path() / ("tkraid-decoder-fuzz-" + std::to_string(getpid())))
                  .string();
        fs::remove_all(dir);
        fs::create_directories(dir + "/disks");
        std::ofstream toml(dir + "/machine.toml");
        toml << "[[controller]]\nport = 0\n";
        for (int d = 0; d < kDisks; ++d) {
            images.push_back(dir + "/disks/d" + std::to_string(d) + ".img");
            std::ofstream(images.back()).close();
            fs::resize_file(images.back(), uint64_t{kSectors} * 512);
            toml << "[[controller.disk]]\nimage = \"disks/d" << d << ".img\"\n";
        }
        toml.close();
        std::ofstream(dir + "/registry.reg") << "Windows Registry Editor Version 5.00\r\n";
        MakeArrays();
        for (const std::string &image : images) {
            baseline.push_back(ReadImage(image));
        }
        for (int d = 0; d < kDisks; ++d) {
            if (Member(baseline[d]) != (d < 5)) {
                Die("the arrays were not made", d);
            }
        }
        port = tkemu::OpenPort(dir, 0);
    }
    ~Machine() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void MakeArrays() {
        setenv("TKRAID_MACHINE", dir.c_str(), 1);
        ControllerHandle handle = nullptr;
        int count = 1;
        if (GetAllRaidDeviceHandle(&handle, &count, 0) != 1) {
            Die("no controller", -1);
        }
        RaidRequest mirror{{'M'}, 0, TKRAID_TYPE_RAID1, 4, {0, 1}, 2};
        RaidRequest parity{{'P'}, 0, TKRAID_TYPE_RAID5, 2, {2, 3, 4}, 3};
        DiskArrayInfo array{};
        CreateNewRaid(handle, &mirror, &array);
        CreateNewRaid(handle, &parity, &array);
        CloseRaidHandle(&handle, 1);
    }
};

void FillBuffer(const uint8_t *data, size_t size, std::vector<uint8_t> &buffer) {
    if (size >= buffer.size()) {
        std::memcpy(buffer.data(), data, buffer.size());
        return;
    }
    tkemu::Put32(buffer.data(), tkemu::kHeaderLength);
    std::memcpy(buffer.data() + 4, "SCSIDISK", 8);
    tkemu::Put32(buffer.data() + 12, 30000);
    tkemu::Put32(buffer.data() + 16, size > 0 ? kCodes[data[0] % 16] : 0);
    tkemu::Put32(buffer.data() + 24, tkemu::kPayloadLength);
    if (size > 1) {
        std::memcpy(buffer.data() + tkemu::kHeaderLength, data + 1,
                    std::min<size_t>(size - 1, tkemu::kPayloadLength));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Machine machine;
    if (!machine.port) {
        Die("the port does not open", -1);
    }
    std::vector<uint8_t> buffer(tkemu::kBufferLength, 0);
    FillBuffer(data, size, buffer);
    const bool ok = machine.port->Control(tkemu::kMiniportIoctl, buffer.data(),
                                          static_cast<uint32_t>(buffer.size()));
    for (int d = 0; d < kDisks; ++d) {
        const std::vector<uint8_t> now = ReadImage(machine.images[d]);
        const std::vector<uint8_t> &before = machine.baseline[d];
        if (now.size() != before.size()) {
            Die("an image changed its size", d);
        }
        if (now == before) {
            continue;
        }
        if (!ok) {
            Die("a refused command changed a disk", d);
        }
        if (!Member(before) && !Member(now)) {
            Die("a disk that is no member was written", d);
        }
        WriteImage(machine.images[d], before);
    }
    return 0;
}

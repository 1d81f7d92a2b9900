#include "lab.h"
#include "machine_model.h"

#include "array_reference.h"
#include "format.h"

#include "command_names.h"
#include "controller.h"
#include "files.h"
#include "inventory.h"
#include "live_volume.h"
#include "machine.h"
#include "registry.h"
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace lab {

namespace fs = std::filesystem;

// Takes a decimal number with an optional capital K, M, G or T. The result must be a multiple of
// 512, from 4096 bytes to 2 TiB: "64M" gives 67108864, while "1K" is refused as too small. The
// output may be written even when the answer is false.
bool ParseSize(const std::string &text, uint64_t *bytes) {
    char *end = nullptr;
    // strtoull reports overflow through errno and does not clear it, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (errno || end == text.c_str()) {
        return false;
    }
    std::string unit(end);
    static const std::map<std::string, uint64_t> units = {
        {"", 1}, {"K", 1ull << 10}, {"M", 1ull << 20}, {"G", 1ull << 30}, {"T", 1ull << 40}};
    auto found = units.find(unit);
    // The limit is divided, not the number multiplied, so the product cannot overflow. For "T" the
    // limit is 2, so "3T" fails here.
    if (found == units.end() || number == 0 || number > (1ull << 41) / found->second) {
        return false;
    }
    *bytes = number * found->second;
    return *bytes % 512 == 0 && *bytes >= 4096;
}

// Derives the serial from the disk's place, so it is the same in every run. Controller 1, disk 2
// gives 100 + 74, hence WD-WMA01000174.
static std::string Serial(int controller, int disk) {
    char text[40];
    std::snprintf(text, sizeof text, "WD-WMA%02d%06d", controller, 100 + disk * 37);
    return text;
}

bool Init(const std::string &dir, int controllers, int disks, uint64_t bytes, std::string *error) {
    if (fs::exists(dir + "/machine.toml")) {
        *error = dir + " already holds a machine";
        return false;
    }
    std::error_code ec;
    fs::create_directories(dir + "/disks", ec);
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    static const char *models[] = {"WDC WD800JD-00LSA0", "ST3160812AS", "Maxtor 6Y080M0",
                                   "HDS722516VLSA80"};
    tkemu::Machine machine;
    machine.dir = dir;
    machine.windowsDirectory = "C:\\WINDOWS";
    for (int c = 0; c < controllers; ++c) {
        tkemu::ControllerConfig controller;
        controller.port = c;
        for (int d = 0; d < disks; ++d) {
            tkemu::DiskConfig disk;
            disk.image = "disks/c" + std::to_string(c) + "d" + std::to_string(d) + ".img";
            disk.imagePath = dir + "/" + disk.image;
            // Four channels, each with a master and then a slave; beyond
            // eight disks a channel's further disks count on as slaves.
            disk.channel = static_cast<uint8_t>(d % 4);
            disk.priority = static_cast<uint8_t>(d / 4);
            disk.model = models[d % 4];
            disk.serial = Serial(c, d);
            disk.linkSpeed = d % 2 ? 1 : 2;
            disk.ncq = d % 2 == 0;
            int fd = ::open(disk.imagePath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
                *error = disk.imagePath + ": " + std::strerror(errno);
                if (fd >= 0) {
                    ::close(fd);
                }
                return false;
            }
            ::close(fd);
            controller.disks.push_back(disk);
        }
        machine.controllers.push_back(controller);
    }
    tkemu::Registry registry;
    registry.keys.push_back({"SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private", {}});
    registry.keys.push_back({"SYSTEM\\MountedDevices", {}});
    return tkemu::SaveRegistry(dir, registry, error) && tkemu::SaveMachine(machine, error);
}

// Sets one field of a disk's entry in machine.toml and saves the machine.
static bool SetDiskFlag(const Target &t, int disk, bool tkemu::DiskConfig::*flag, bool value,
                        std::string *error) {
    Session s;
    tkemu::DiskConfig *d = nullptr;
    if (!s.Open(t, error) || !s.Disk(disk, &d, error)) {
        return false;
    }
    // d points into s.machine, so the save below includes the change. The session keeps the
    // controller locked until the save has returned.
    d->*flag = value;
    return tkemu::SaveMachine(s.machine, error);
}

bool SetPresent(const Target &t, int disk, bool present, std::string *error) {
    return SetDiskFlag(t, disk, &tkemu::DiskConfig::present, present, error);
}

bool Fail(const Target &t, int disk, std::string *error) {
    return SetDiskFlag(t, disk, &tkemu::DiskConfig::failed, true, error);
}

bool SetStatus(const Target &t, uint32_t status, std::string *error) {
    Session s;
    if (!s.Open(t, error)) {
        return false;
    }
    s.controller->status = status;
    return tkemu::SaveMachine(s.machine, error);
}

bool RegistrySet(const std::string &dir, const std::string &name, const std::string &value,
                 std::string *error) {
    // The last backslash separates key from value name: A\B\C is value C in key A\B. A value name
    // therefore cannot contain a backslash here.
    size_t cut = name.rfind('\\');
    if (cut == std::string::npos || cut == 0) {
        *error = "name must be KEY\\VALUE_NAME below HKEY_LOCAL_MACHINE";
        return false;
    }
    tkemu::RegistryValue data;
    // Data that does not parse as a typed form is stored as text, type 1 (REG_SZ), with its
    // closing zero. The text abc becomes four bytes.
    if (!tkemu::ParseRegistryData(value, &data)) {
        data.type = 1;
        data.data.assign(value.begin(), value.end());
        data.data.push_back(0);
    }
    tkemu::Registry registry;
    if (!tkemu::LoadRegistry(dir, &registry, error)) {
        return false;
    }
    registry.Set(name.substr(0, cut), name.substr(cut + 1), data);
    return tkemu::SaveRegistry(dir, registry, error);
}

// Makes the disk recognizable as drive C: by putting a signature in its boot sector and the same
// signature in the registry's mounted devices. The registry is loaded before the sector is
// written, so an unreadable registry leaves the disk unchanged.
bool OsDisk(const Target &t, int disk, std::string *error) {
    Session s;
    tkemu::DiskConfig *d = nullptr;
    Hardware h;
    if (!s.Open(t, error) || !s.Disk(disk, &d, error) || !h.Open(s, error)) {
        return false;
    }
    if (!h.images[disk] || d->failed) {
        *error = "disk " + std::to_string(disk) + " is not readable";
        return false;
    }
    uint8_t sector[512];
    if (!h.images[disk]->Read(0, 1, sector)) {
        *error = "cannot read sector 0 of disk " + std::to_string(disk);
        return false;
    }
    // Bytes 440 to 443 of a master boot record hold the disk signature. One that is already there
    // is kept.
    uint32_t signature = tkemu::Get32(sector + 440);
    if (signature == 0) {
        // The upper half is fixed, so the new signature is never zero. Process id 0x1234 gives
        // 0x4B541234.
        signature = 0x4B540000u | static_cast<uint32_t>(::getpid() & 0xFFFF);
    }
    tkemu::Put32(sector + 440, signature);
    // These two bytes mark the sector as a valid boot record.
    sector[510] = 0x55;
    sector[511] = 0xAA;
    tkemu::Registry registry;
    if (!tkemu::LoadRegistry(t.dir, &registry, error)) {
        return false;
    }
    tkemu::RegistryValue value;
    // Type 3 is REG_BINARY. The 12 bytes are the signature followed by the partition's start as a
    // 64-bit little-endian byte offset.
    value.type = 3;
    value.data.assign(12, 0);
    tkemu::Put32(value.data.data(), signature);
    // This is the second byte of the offset, so it counts 0x7E * 256 = 32256, which is sector 63.
    value.data[5] = 0x7E; // first partition at 32256 bytes
    registry.Set("SYSTEM\\MountedDevices", "\\DosDevices\\C:", value);
    if (!h.images[disk]->Write(0, 1, sector)) {
        return false;
    }
    // A Windows directory that is already set is kept, and the machine is saved only if it was
    // absent.
    if (!s.machine.windowsDirectory) {
        s.machine.windowsDirectory = "C:\\WINDOWS";
        if (!tkemu::SaveMachine(s.machine, error)) {
            return false;
        }
    }
    return tkemu::SaveRegistry(t.dir, registry, error);
}

bool Dirty(const Target &t, const std::string &which, std::string *error) {
    Session s;
    Hardware h;
    ArrayPlace place;
    if (!PlaceArray(t, which, &place, error) || !s.Open(Target{t.dir, place.port}, error) ||
        !h.Open(s, error)) {
        return false;
    }
    // The controller was unlocked between PlaceArray and this session, so the id may no longer
    // exist.
    tkemu::Array *array = h.inventory.Find(place.arrayId);
    if (!array) {
        *error = "array " + which + " changed while it was being looked for";
        return false;
    }
    if (!array->geometryOk) {
        *error = "array " + which + " has members whose records disagree";
        return false;
    }
    // Only RAID 1 and RAID 10 are accepted as mirrors.
    if (array->record.raidType != tkemu::kRaid1 && array->record.raidType != tkemu::kRaid10) {
        *error = "array " + which + " is not a mirror";
        return false;
    }
    // The change is made in a copy, so StoreArray gets both the array as it was read and the
    // record it should have.
    tkemu::ArrayRecord r = array->record;
    r.state = tkemu::kStateNeedsResync;
    if (tkemu::StoreArray(h.inventory, *array, r)) {
        return true;
    }
    *error = "the array's records changed while they were being written";
    return false;
}

bool WriteArray(const Target &t, const std::string &array, const std::string &file,
                std::string *error) {
    std::string data;
    // The file is read whole before the array is opened, so an unreadable file leaves the array
    // untouched.
    if (!tkemu::ReadWholeFile(file, &data, error)) {
        return false;
    }
    tkemu::VolumeEntry entry;
    auto volumes = OpenVolume(t, array, &entry, error);
    if (!volumes) {
        return false;
    }
    // Pads the last sector with zeros: 1000 bytes become 1024, two sectors. An empty file stays
    // empty, writes nothing and succeeds.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    const uint64_t sectors = data.size() / 512;
    // Compared before the first write, so a file that is too large changes nothing.
    if (sectors > entry.sectors) {
        *error = file + " is larger than the array";
        return false;
    }
    // Goes in pieces of 128 sectors, 64 KiB, with a shorter last one: 300 sectors are written as
    // 128, 128 and 44. After a failure the earlier pieces stay written.
    for (uint64_t at = 0; at < sectors; at += 128) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(128, sectors - at));
        const auto *bytes = reinterpret_cast<const uint8_t *>(data.data()) + at * 512;
        if (volumes->Write(entry.id, at, count, bytes) != tkemu::VolumeResult::kDone) {
            *error = "the array's volume could not be written whole";
            return false;
        }
    }
    return true;
}

bool ReadArray(const Target &t, const std::string &array, const std::string &file,
               std::string *error) {
    tkemu::VolumeEntry entry;
    auto volumes = OpenVolume(t, array, &entry, error);
    if (!volumes) {
        return false;
    }
    // Opening truncates the file, so it waits until the array is found; a wrong array name leaves
    // an existing file as it was.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> chunk(128 * 512);
    // The stream is tested on each pass, so a failed write ends the copying and is reported after
    // the loop.
    for (uint64_t at = 0; at < entry.sectors && out; at += 128) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(128, entry.sectors - at));
        if (volumes->Read(entry.id, at, count, chunk.data()) != tkemu::VolumeResult::kDone) {
            *error = "the array's volume could not be read at sector " + std::to_string(at);
            return false;
        }
        // Only count sectors are valid; after a short last read the rest of chunk is left from the
        // piece before.
        out.write(reinterpret_cast<const char *>(chunk.data()), count * 512);
    }
    if (!out) {
        *error = file + ": cannot write";
        return false;
    }
    return true;
}

// A driver command by name, or by its number for a known command.
static bool CommandCode(const std::string &name, uint32_t *code) {
    // Names are tried first. Base 0 below then accepts decimal, 0x for hexadecimal and a leading 0
    // for octal, and text after the digits is refused.
    if (tkemu::CommandByName(name, code)) {
        return true;
    }
    char *end = nullptr;
    unsigned long number = std::strtoul(name.c_str(), &end, 0);
    // The range is tested before the cast, which would otherwise cut 0x1001B0550 down to the known
    // code 0x1B0550 where long has 64 bits.
    if (!end || *end != '\0' || number > 0xFFFFFFFFu ||
        !tkemu::CommandName(static_cast<uint32_t>(number))) {
        return false;
    }
    *code = static_cast<uint32_t>(number);
    return true;
}

bool Fault(const std::string &dir, const std::string &command, uint32_t after, std::string *error) {
    uint32_t code = 0;
    if (!CommandCode(command, &code)) {
        *error = "unknown driver command \"" + command + "\"";
        return false;
    }
    auto machine = tkemu::LoadMachine(dir, error);
    if (!machine) {
        return false;
    }
    // The fault is armed with the ports of all the machine's controllers, foreign ones included.
    std::vector<int> ports;
    for (const auto &controller : machine->controllers) {
        ports.push_back(controller.port);
    }
    return tkemu::ArmFault(dir, ports, code, after, error);
}

bool Show(const Target &t, std::string *error) {
    auto machine = tkemu::LoadMachine(t.dir, error);
    if (!machine) {
        return false;
    }
    std::printf("machine %s\nwindows_directory %s\n", t.dir.c_str(),
                machine->windowsDirectory ? machine->windowsDirectory->c_str() : "(none)");
    for (const auto &controller : machine->controllers) {
        if (t.port >= 0 && controller.port != t.port) {
            continue;
        }
        Session s;
        Hardware h;
        if (!s.Open(Target{t.dir, controller.port}, error) || !h.Open(s, error)) {
            return false;
        }
        std::printf("controller %d status 0x%x%s\n", controller.port, controller.status,
                    controller.foreign ? " foreign" : "");
        for (size_t d = 0; d < controller.disks.size(); ++d) {
            const auto &disk = controller.disks[d];
            std::printf("  disk %zu %-22s %-14s ch %d %s%s %llu sectors\n", d, disk.model.c_str(),
                        disk.serial.c_str(), disk.channel, disk.present ? "" : "unplugged ",
                        disk.failed ? "failed " : "",
                        h.images[d] ? static_cast<unsigned long long>(h.images[d]->Sectors())
                                    : 0ull);
        }
        const tkraid::ListedArrays keys = ListedArrays(h.inventory);
        for (size_t i = 0; i < h.inventory.arrays.size(); ++i) {
            const DiskArrayInfo info = tkemu::ArrayInfoRecord(h.inventory.arrays[i]);
            // Numbered as the array commands and tkraid take it, by ArrayId;
            // an array tkraid does not list shows "-". The name as tkraid shows it.
            const std::string row = keys[i] ? std::to_string(keys[i]->number) : "-";
            const std::string name =
                tkraid::DisplayText(tkraid::FieldText(info.Name, sizeof info.Name));
            std::printf("  array %s \"%s\" id %d type %d members %d/%d state %d task %d at %u/%u\n",
                        row.c_str(), name.c_str(), info.ArrayId, info.RaidType,
                        info.PresentMemberCount, info.MemberCount, info.State, info.TaskKind,
                        info.TaskPosition, info.TaskPosition2);
        }
    }
    return true;
}

} // namespace lab

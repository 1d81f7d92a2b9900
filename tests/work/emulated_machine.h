// A temporary emulated machine for end-to-end runs: one controller on port 0
// with plain disks, named by TKRAID_MACHINE for as long as the object lives.
// Member data is read straight from the disk images, so that layouts can be
// checked against a reference worked out here, not by the emulator.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tkraid::testing {

// Builds a throwaway directory with one raw image per disk, a registry file holding just its
// header and a machine.toml listing the disks, then publishes its path in TKRAID_MACHINE. Changes
// of state go through those text files: pulling a disk or setting registry values rewrites the
// whole file concerned. Sector access goes around them, straight to the images. The object
// therefore has to exist before the code under test opens the machine, and it deletes the
// directory when destroyed.
class EmulatedMachine {
public:
    EmulatedMachine(int disks, uint32_t sectors) : present_(static_cast<size_t>(disks), true) {
        static int serial = 0;
        // The process id keeps test programs running side by side apart, and the counter keeps
        // machines within one process apart: the second one in process 4711 gets
        // tkraid-e2e-4711-2.
        dir_ = std::filesystem::temp_directory_path() /
               ("tkraid-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(dir_ / "disks");
        for (int d = 0; d < disks; ++d) {
            std::ofstream(Image(d)).close();
            // resize_file needs an existing file, hence the empty one created first. The added
            // range reads as zeros, and the 64-bit product keeps large sector counts from
            // wrapping.
            std::filesystem::resize_file(Image(d), uint64_t{sectors} * 512);
        }
        std::ofstream(dir_ / "registry.reg") << "Windows Registry Editor Version 5.00\r\n";
        WriteMachine();
        setenv("TKRAID_MACHINE", dir_.c_str(), 1);
    }
    ~EmulatedMachine() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    EmulatedMachine(const EmulatedMachine &) = delete;
    EmulatedMachine &operator=(const EmulatedMachine &) = delete;

    void Unplug(int disk) {
        // Only the flag in machine.toml changes. The image stays, so an unplugged disk can still
        // be inspected with Read.
        present_[static_cast<size_t>(disk)] = false;
        WriteMachine();
    }
    void SetRegistry(const std::string &values) {
        std::ofstream(dir_ / "registry.reg")
            << "Windows Registry Editor Version 5.00\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private]\r\n"
            << values;
    }
    std::vector<uint8_t> Read(int disk, uint64_t sector, uint64_t count) const {
        // The buffer starts zeroed, so sectors past the end of the image come back as zeros.
        std::vector<uint8_t> bytes(count * 512);
        std::ifstream in(Image(disk), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(sector * 512));
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    void Write(int disk, uint64_t sector, const std::vector<uint8_t> &bytes) const {
        // Opening for input as well as output keeps the existing contents; output alone would
        // truncate the image.
        std::fstream out(Image(disk), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(sector * 512));
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // Fills the first `sectors` sectors of a disk with reproducible noise.
    std::vector<uint8_t> FillWithData(int disk, uint64_t sectors, unsigned seed) const {
        std::vector<uint8_t> bytes(sectors * 512);
        std::mt19937 random(seed);
        for (auto &b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        Write(disk, 0, bytes);
        return bytes;
    }

private:
    std::filesystem::path Image(int disk) const {
        return dir_ / "disks" / ("d" + std::to_string(disk) + ".img");
    }
    void WriteMachine() const {
        std::ofstream toml(dir_ / "machine.toml");
        toml << "[[controller]]\nport = 0\nstatus = 0\n";
        for (size_t d = 0; d < present_.size(); ++d) {
            toml << "\n[[controller.disk]]\nimage = \"disks/d" << d << ".img\"\n"
                 << "model = \"Emulated Disk " << d << "\"\nserial = \"E2E" << d << "\"\n"
                 << "present = " << (present_[d] ? "true" : "false") << "\n";
        }
    }

    std::filesystem::path dir_;
    std::vector<bool> present_;
};

} // namespace tkraid::testing

// The lab's operations on an emulated machine. Each returns true or fills
// `error` with one line; a failed operation has changed nothing.
#pragma once

#include <cstdint>
#include <string>

namespace lab {

struct Target {
    std::string dir;
    int port = -1; // -1: the machine's first controller
};

bool Init(const std::string &dir, int controllers, int disks, uint64_t bytes, std::string *error);
bool Show(const Target &t, std::string *error);
bool SetPresent(const Target &t, int disk, bool present, std::string *error);
bool Fail(const Target &t, int disk, std::string *error);
bool SetStatus(const Target &t, uint32_t status, std::string *error);
bool RegistrySet(const std::string &dir, const std::string &name, const std::string &value,
                 std::string *error);
bool OsDisk(const Target &t, int disk, std::string *error);
// An array is named as tkraid names it: its row in `tkraid arrays` or its name.
bool Dirty(const Target &t, const std::string &array, std::string *error);
bool WriteArray(const Target &t, const std::string &array, const std::string &file,
                std::string *error);
bool ReadArray(const Target &t, const std::string &array, const std::string &file,
               std::string *error);
bool Fault(const std::string &dir, const std::string &command, uint32_t after, std::string *error);

bool ParseSize(const std::string &text, uint64_t *bytes);

// The port of the target's controller: the one named, or the machine's first.
bool ControllerPort(const Target &t, int *port, std::string *error);

} // namespace lab

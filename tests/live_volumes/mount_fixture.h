// A machine made by tkraid-lab in a temporary directory, its volumes mounted
// with `tkraid-lab mount`, and whatever a test attaches on top (loop devices,
// mounted file systems), all taken down again whatever the test's outcome.
// Every wait is bounded. Tests skip with a message where /dev/fuse, loop
// devices or the file-system tools are missing.
#pragma once

#include "support/lab_machine.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tkraid::testing {

using tkraid::testing::ProcessResult;

// Runs a program found on PATH with a time limit; killed when it is exceeded.
ProcessResult RunTool(const std::string &program, const std::vector<std::string> &args,
                      int seconds = 120);
// Whether `program` is found on PATH.
bool Available(const std::string &program);
// Waits up to `seconds` for the process to end; kills it (SIGKILL) after
// that. Returns its exit code, -1 when a signal ended it.
int WaitOrKill(pid_t pid, double seconds);

class MountTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // tkraid-lab init with `disks` disks of `size` (e.g. "64M").
    void MakeMachine(int disks, const std::string &size);
    // Starts `tkraid-lab mount` on mnt and waits until it serves.
    void StartMount();
    // Takes the mount down in the order a user would (file systems, loop
    // devices, then `tkraid-lab umount`); returns the mount process's exit code.
    int StopMount();

    ProcessResult Lab(std::vector<std::string> args) const;
    // The machine MakeMachine made.
    const LabMachine &MadeMachine() const { return *lab_; }
    tkraid::testing::ProcessOptions TkraidFiles() const;
    ProcessResult Tkraid(std::vector<std::string> args, int seconds = 300) const;
    tkraid::testing::Background StartTkraid(std::vector<std::string> args,
                                            const std::string &name) const;

    // The file of the volume whose name starts with `prefix`, or "".
    std::string VolumeFile(const std::string &prefix) const;
    std::vector<std::string> VolumeNames() const;
    // Waits until a volume file starting with `prefix` is there.
    std::string WaitForVolume(const std::string &prefix, double seconds = 20);

    // A loop device over `file` (skips the test if none can be had).
    std::string AttachLoop(const std::string &file);
    void DetachLoop(const std::string &device);
    // Mounts `device` on a new directory; returns the directory.
    std::string MountFs(const std::string &device);
    void UnmountFs(const std::string &dir);

    std::string root, machine, mnt;
    pid_t mountPid = -1;

private:
    std::optional<TempDir> root_;
    std::optional<LabMachine> lab_;
    std::vector<std::string> loops_, filesystems_;
};

} // namespace tkraid::testing

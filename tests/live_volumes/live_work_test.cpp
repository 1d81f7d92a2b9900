// End to end: an ext4 file system on an array's live volume (the mounted
// file through a loop device) keeps being written and verified by fio while
// the library's long work runs in other processes: a rebuild onto a spare
// after a member was unplugged (also killed with SIGKILL and resumed), and a
// creation from a disk holding the file system (stopped by a fault, then
// resumed). Afterwards every fio run verified, e2fsck -fn is clean, and the
// files written during the work read back with their checksums.
#include "emulator/emulator_support.h"
#include "mount_fixture.h"
#include "port.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tkraid::testing {
namespace {

using namespace std::chrono_literals;

uint64_t Checksum(const std::string &data) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : data) {
        h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
    return h;
}

// The file's bytes read past the page cache, from the volume itself.
std::string ReadDirect(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) {
        return "";
    }
    constexpr size_t kBlock = 1 << 16;
    void *buffer = nullptr;
    std::string data;
    if (::posix_memalign(&buffer, 4096, kBlock) == 0) {
        for (ssize_t got; (got = ::read(fd, buffer, kBlock)) > 0;) {
            data.append(static_cast<const char *>(buffer), static_cast<size_t>(got));
        }
        std::free(buffer);
    }
    ::close(fd);
    return data;
}

// Writes into a mounted file system until stopped: a fio job with
// verification, then a file of random bytes synced to disk, in turn.
class Writer {
public:
    Writer(std::string dir, std::string logs) : dir_(std::move(dir)), logs_(std::move(logs)) {}
    ~Writer() { Stop(); }
    void Start() {
        thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int Runs() const { return runs_; }
    // Waits until `more` further runs have completed.
    bool WaitRuns(int more, double seconds = 120) {
        const int target = runs_ + more;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (runs_ < target && std::chrono::steady_clock::now() < deadline && !failed_) {
            std::this_thread::sleep_for(20ms);
        }
        return runs_ >= target;
    }
    std::vector<std::string> Failures() {
        std::lock_guard<std::mutex> hold(mutex_);
        return failures_;
    }
    std::map<std::string, uint64_t> Files() {
        std::lock_guard<std::mutex> hold(mutex_);
        return files_;
    }

private:
    void Loop() {
        std::mt19937 random(7);
        for (int k = 0; !stop_; ++k) {
            const std::string job = dir_ + "/fio-" + std::to_string(k);
            const std::string log = logs_ + "/fio-" + std::to_string(k) + ".log";
            // No verify state file: fio would leave one in the working directory.
            auto fio = RunTool("fio",
                               {"--name=live", "--filename=" + job, "--size=4M", "--bs=16k",
                                "--rw=randwrite", "--ioengine=psync", "--direct=1",
                                "--verify=crc32c", "--verify_fatal=1", "--do_verify=1",
                                "--verify_state_save=0", "--end_fsync=1", "--output=" + log},
                               300);
            std::string data(256 * 1024, '\0');
            for (char &c : data) {
                c = static_cast<char>(random());
            }
            const std::string file = dir_ + "/data-" + std::to_string(k);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const bool written =
                fd >= 0 &&
                ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                ::fsync(fd) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            ::unlink(job.c_str());
            std::lock_guard<std::mutex> hold(mutex_);
            if (fio.exitCode != 0) {
                failures_.push_back("fio run " + std::to_string(k) + ": " +
                                    tkraid::testing::ReadFile(log) + fio.err);
            }
            if (!written) {
                failures_.push_back("cannot write " + file);
            }
            files_[file] = Checksum(data);
            failed_ = failed_ || fio.exitCode != 0 || !written;
            ++runs_;
        }
    }

    std::string dir_, logs_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<int> runs_{0};
    std::mutex mutex_;
    std::vector<std::string> failures_;
    std::map<std::string, uint64_t> files_;
};

class LiveWork : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not root: the end-to-end volume tests need loop devices and mounts";
        }
        if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
            GTEST_SKIP()
                << "/dev/loop-control is missing: the end-to-end volume tests need loop devices";
        }
        for (const char *tool : {"fio", "losetup", "mkfs.ext4", "e2fsck", "mount"}) {
            if (!Available(tool)) {
                GTEST_SKIP() << tool << " is missing: the end-to-end volume tests need it";
            }
        }
    }
    tkemu::Port &Port() {
        if (!port_) {
            port_ = tkemu::OpenPort(machine, 0);
        }
        return *port_;
    }
    DiskArrayInfo Array0() {
        for (const DiskArrayInfo &a : tkraid::testing::Arrays(Port())) {
            if (a.ArrayId == 0) {
                return a;
            }
        }
        return {};
    }
    // The array's volume through a loop device, skipped where none is free.
    std::string LoopOver(const std::string &file) {
        const std::string device = AttachLoop(file);
        if (device.empty()) {
            ADD_FAILURE() << "no loop device over " << file;
        }
        return device;
    }
    void MakeFs(const std::string &device, const std::string &blocks = "") {
        std::vector<std::string> args = {"-q", "-F", "-b", "4096", device};
        if (!blocks.empty()) {
            args.push_back(blocks);
        }
        auto made = RunTool("mkfs.ext4", args, 120);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // Checks the writer's results, the file system, and every file it wrote.
    void ExpectIntact(Writer &writer, const std::string &device, const std::string &dir) {
        writer.Stop();
        for (const std::string &failure : writer.Failures()) {
            ADD_FAILURE() << failure;
        }
        EXPECT_GT(writer.Runs(), 0);
        const auto files = writer.Files();
        UnmountFs(dir);
        auto checked = RunTool("e2fsck", {"-fn", device}, 300);
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        const std::string again = MountFs(device);
        ASSERT_FALSE(again.empty());
        for (const auto &[path, sum] : files) {
            const std::string moved = again + path.substr(dir.size());
            EXPECT_EQ(Checksum(tkraid::testing::ReadFile(moved)), sum) << moved;
        }
    }
    // Waits until array 0's task has made progress, then kills `pid`.
    void KillDuringTask(pid_t pid, uint8_t kind, const std::string &output) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        DiskArrayInfo a = Array0();
        while (!(a.TaskKind == kind && a.TaskPosition > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the work ended by itself: " << tkraid::testing::ReadFile(output);
                return;
            }
            std::this_thread::sleep_for(5ms);
            a = Array0();
        }
        ::kill(pid, SIGKILL);
        WaitOrKill(pid, 30);
        a = Array0();
        EXPECT_EQ(a.TaskKind, kind) << "the work ended before it could be killed";
    }

private:
    std::unique_ptr<tkemu::Port> port_;
};

struct RebuildCase {
    const char *name;
    const char *level;
    int members;
    int unplugged; // the slot whose disk is pulled; the spare takes it
    bool kill;     // kill the rebuilding process once and resume it
};

void PrintTo(const RebuildCase &c, std::ostream *out) {
    *out << c.name;
}

class Rebuild : public LiveWork, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(Rebuild, WriterKeepsGoingWhileAMemberIsRebuiltOntoASpare) {
    const RebuildCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeMachine(c.members + 1, "64M"));
    std::string disks;
    for (int d = 0; d < c.members; ++d) {
        disks += (d ? "," : "") + std::to_string(d);
    }
    auto created = Tkraid({"create", "live", "--level", c.level, "--disks", disks, "-y"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    ASSERT_NO_FATAL_FAILURE(StartMount());
    const std::string device = LoopOver(WaitForVolume("array0"));
    ASSERT_FALSE(device.empty());
    ASSERT_NO_FATAL_FAILURE(MakeFs(device));
    const std::string dir = MountFs(device);
    ASSERT_FALSE(dir.empty());

    Writer writer(dir, root);
    writer.Start();
    ASSERT_TRUE(writer.WaitRuns(1));
    const int lost = Array0().MemberDiskIds[c.unplugged];
    ASSERT_EQ(Lab({"unplug", std::to_string(lost)}).exitCode, 0);
    ASSERT_TRUE(writer.WaitRuns(1)); // written degraded
    const std::string spare = std::to_string(c.members);
    if (c.kill) {
        auto first = StartTkraid({"rebuild", "live", "--disk", spare}, "rebuild.out");
        KillDuringTask(first.pid, 3, first.outPath);
        ASSERT_TRUE(writer.WaitRuns(1)); // written while the rebuild stands still
        // Everything written so far reads back from the volume, though the
        // new member holds only the start of it.
        for (const auto &[path, sum] : writer.Files()) {
            EXPECT_EQ(Checksum(ReadDirect(path)), sum) << path << " while the rebuild is stopped";
        }
        auto resumed = Tkraid({"rebuild", "live", "--resume", "--disk", spare});
        ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    } else {
        auto rebuilt = Tkraid({"rebuild", "live", "--disk", spare});
        ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.out << rebuilt.err;
    }
    ASSERT_TRUE(writer.WaitRuns(1));
    const DiskArrayInfo a = Array0();
    EXPECT_EQ(a.State, 1);
    EXPECT_EQ(a.MemberDiskIds[c.unplugged], c.members);
    ExpectIntact(writer, device, dir);
}

const RebuildCase kRebuilds[] = {
    {"mirror_slot0", "raid1", 2, 0, false},        {"raid10_slot0", "raid10", 4, 0, false},
    {"raid5_slot1", "raid5", 3, 1, false},         {"mirror_slot0_killed", "raid1", 2, 0, true},
    {"raid10_slot2_killed", "raid10", 4, 2, true}, {"raid5_slot0_killed", "raid5", 3, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Arrays, Rebuild, ::testing::ValuesIn(kRebuilds),
                         [](const auto &param) { return std::string(param.param.name); });

struct FromDiskCase {
    const char *name;
    const char *level;
    int members;
    const char *command; // the block command stopped by a fault part way
    const char *after;
};

void PrintTo(const FromDiskCase &c, std::ostream *out) {
    *out << c.name;
}

class FromDisk : public LiveWork, public ::testing::WithParamInterface<FromDiskCase> {};

// The file system is made on a plain disk and the array built over that disk;
// the creation is stopped by a fault part way, the file system mounted from
// the array's volume, and the creation resumed while the writer runs on it.
TEST_P(FromDisk, WriterKeepsGoingWhileTheDiskIsCarriedIntoTheArray) {
    const FromDiskCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeMachine(c.members, "64M"));
    ASSERT_NO_FATAL_FAILURE(StartMount());
    std::map<std::string, uint64_t> before;
    {
        const std::string device = LoopOver(WaitForVolume("disk0"));
        ASSERT_FALSE(device.empty());
        ASSERT_NO_FATAL_FAILURE(MakeFs(device, "12000")); // inside any member length
        const std::string dir = MountFs(device);
        ASSERT_FALSE(dir.empty());
        std::mt19937 random(3);
        for (int i = 0; i < 8; ++i) {
            std::string data(1 << 20, '\0');
            for (char &ch : data) {
                ch = static_cast<char>(random());
            }
            std::ofstream(dir + "/before-" + std::to_string(i), std::ios::binary) << data;
            before["before-" + std::to_string(i)] = Checksum(data);
        }
        UnmountFs(dir);
        DetachLoop(device);
    }
    ASSERT_EQ(Lab({"fault", c.command, "--after", c.after}).exitCode, 0);
    std::string disks;
    for (int d = 0; d < c.members; ++d) {
        disks += (d ? "," : "") + std::to_string(d);
    }
    auto stopped =
        Tkraid({"create", "live", "--level", c.level, "--disks", disks, "--from-disk", "0", "-y"});
    ASSERT_NE(stopped.exitCode, 0) << "the fault did not stop the creation";
    ASSERT_EQ(Array0().State, 5);
    EXPECT_TRUE(VolumeFile("disk0").empty());

    const std::string device = LoopOver(WaitForVolume("array0"));
    ASSERT_FALSE(device.empty());
    const std::string dir = MountFs(device);
    ASSERT_FALSE(dir.empty());
    for (const auto &[name, sum] : before) {
        EXPECT_EQ(Checksum(tkraid::testing::ReadFile(dir + "/" + name)), sum) << name;
    }
    Writer writer(dir, root);
    writer.Start();
    ASSERT_TRUE(writer.WaitRuns(1));
    auto resumed = Tkraid({"create", "live", "--resume"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    ASSERT_TRUE(writer.WaitRuns(1));
    EXPECT_EQ(Array0().State, 1);
    ExpectIntact(writer, device, dir);
    for (const auto &[name, sum] : before) {
        EXPECT_EQ(Checksum(tkraid::testing::ReadFile(root + "/fs0/" + name)), sum) << name;
    }
}

const FromDiskCase kFromDisk[] = {
    {"raid0", "raid0", 2, "CopyMemberBlocks", "1002"},
    {"raid5", "raid5", 3, "MigrateParityBlocks", "90"},
};

INSTANTIATE_TEST_SUITE_P(Arrays, FromDisk, ::testing::ValuesIn(kFromDisk),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
} // namespace tkraid::testing

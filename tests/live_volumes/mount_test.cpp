// tkraid-lab mount: a file per array and per plain disk that follows the
// arrays as they come and go, writes that reach the images, and a clean end.
#include "emulator/emulator_support.h"
#include "mount_fixture.h"
#include "port.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tkraid::testing {
namespace {

// An open file, closed however the test ends (an open file keeps the
// mount busy).
struct File {
    explicit File(const std::string &path) : fd(::open(path.c_str(), O_RDWR)) {}
    ~File() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

bool WriteAt(int fd, const std::string &data, off_t at) {
    return ::pwrite(fd, data.data(), data.size(), at) == static_cast<ssize_t>(data.size());
}

std::string ReadAt(int fd, size_t bytes, off_t at) {
    std::string data(bytes, '\0');
    const ssize_t got = ::pread(fd, data.data(), bytes, at);
    data.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return data;
}

class Mounted : public MountTest {
protected:
    std::string ReadArray(int row) {
        const std::string out = root + "/read-array";
        auto read = Lab({"read-array", std::to_string(row), out});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        return tkraid::testing::ReadFile(out);
    }
    tkemu::Port &Port() {
        if (!port) {
            port = tkemu::OpenPort(machine, 0);
        }
        return *port;
    }
    std::unique_ptr<tkemu::Port> port;
};

TEST_F(Mounted, FilesFollowTheArraysAsTheyComeAndGo) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(5, "8M"));
    tkraid::testing::Def mirror = tkraid::testing::MakeDef(1, {0, 1}, 8000);
    mirror.name = "Data/1 x";
    ASSERT_TRUE(tkraid::testing::Create(Port(), mirror));
    ASSERT_NO_FATAL_FAILURE(StartMount());
    ASSERT_EQ(VolumeNames(),
              (std::vector<std::string>{"array0-raid1-Data_1_x", "disk2", "disk3", "disk4"}));
    struct stat st {};
    ASSERT_EQ(::stat(VolumeFile("array0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8000 * 512);
    ASSERT_EQ(::stat(VolumeFile("disk2").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (8 << 20) - 512); // all but the metadata sector

    // Written through the file, unaligned, and read back by the lab.
    File file(VolumeFile("array0"));
    const int fd = file.fd;
    ASSERT_GE(fd, 0);
    const std::string data = Pattern(8000 * 512, 1), patch = Pattern(1000, 2);
    ASSERT_TRUE(WriteAt(fd, data, 0));
    ASSERT_TRUE(WriteAt(fd, patch, 700));
    std::string expected = data;
    expected.replace(700, patch.size(), patch);
    EXPECT_TRUE(ReadAt(fd, 3000, 100) == expected.substr(100, 3000));
    EXPECT_TRUE(ReadArray(0) == expected);
    EXPECT_EQ(ReadAt(fd, 10, 8000 * 512), "");       // at the end: nothing
    EXPECT_EQ(::pwrite(fd, "x", 1, 8000 * 512), -1); // past it: refused
    EXPECT_EQ(errno, ENOSPC);

    // A new array appears, its disks vanish.
    auto created = Tkraid({"create", "P", "--level", "raid5", "--disks", "2,3,4", "-y"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(VolumeNames(), (std::vector<std::string>{"array0-raid1-Data_1_x", "array1-raid5-P"}));

    // A removed array fails I/O, also once another array takes its number.
    tkraid::testing::Buffer remove;
    remove.Payload()[0] = 0;
    ASSERT_TRUE(tkraid::testing::Send(Port(), 0x1B0558, remove));
    char byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(VolumeNames(), (std::vector<std::string>{"array1-raid5-P", "disk0", "disk1"}));
    ASSERT_TRUE(tkraid::testing::Create(Port(), tkraid::testing::MakeDef(1, {0, 1}, 8000)));
    EXPECT_EQ(::pread(fd, &byte, 1, 0), -1);
    EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
    EXPECT_FALSE(VolumeFile("array0-raid1-ARR").empty());
}

// A member plugged back after writes made without it is stale: the file
// still gives the new data, and the array shows the member not current.
TEST_F(Mounted, WriteWhileDegradedLeavesTheMemberStale) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(2, "4M"));
    ASSERT_TRUE(tkraid::testing::Create(Port(), tkraid::testing::MakeDef(1, {0, 1}, 8000)));
    ASSERT_NO_FATAL_FAILURE(StartMount());
    const std::string next = Pattern(8000 * 512, 4);
    {
        File file(VolumeFile("array0"));
        ASSERT_TRUE(WriteAt(file.fd, Pattern(8000 * 512, 3), 0));
        ASSERT_EQ(Lab({"unplug", "0"}).exitCode, 0);
        ASSERT_TRUE(WriteAt(file.fd, next, 0));
        ASSERT_EQ(Lab({"plug", "0"}).exitCode, 0);
        EXPECT_TRUE(ReadAt(file.fd, next.size(), 0) == next);
    }
    const auto arrays = tkraid::testing::Arrays(Port());
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0].State, 3);
    EXPECT_EQ(tkraid::testing::Disks(Port())[0].Metadata.MemberFlags, 0);
}

// What a write acknowledged is on the images: a mount process killed with
// SIGKILL right after loses none of it, and fsync reports success.
TEST_F(Mounted, AcknowledgedWritesSurviveAKilledMountProcess) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(3, "8M"));
    ASSERT_TRUE(tkraid::testing::Create(Port(), tkraid::testing::MakeDef(1, {0, 1}, 16000)));
    ASSERT_NO_FATAL_FAILURE(StartMount());
    auto file = std::make_unique<File>(VolumeFile("array0"));
    const int fd = file->fd;
    ASSERT_GE(fd, 0);
    std::string expected = Pattern(16000 * 512, 5);
    ASSERT_TRUE(WriteAt(fd, expected.substr(0, 4 << 20), 0));
    EXPECT_EQ(::fsync(fd), 0);
    const std::string tail = expected.substr(4 << 20);
    ASSERT_TRUE(WriteAt(fd, tail, 4 << 20)); // acknowledged, not synced
    ::kill(mountPid, SIGKILL);
    EXPECT_EQ(WaitOrKill(mountPid, 10), -1);
    mountPid = -1;
    file.reset();
    StopMount();
    EXPECT_TRUE(ReadArray(0) == expected);
}

// While another process holds the controller, lookups answer from the last
// list of volumes, and every read waits for the controller on its own clock,
// side by side with the others, and fails with EIO after its bound (5 s).
TEST_F(Mounted, WaitsForABusyControllerAreBoundedPerRequest) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(2, "4M"));
    ASSERT_TRUE(tkraid::testing::Create(Port(), tkraid::testing::MakeDef(1, {0, 1}, 8000)));
    ASSERT_NO_FATAL_FAILURE(StartMount());
    const std::string volume = VolumeFile("array0");
    File file(volume);
    ASSERT_GE(file.fd, 0);
    const std::string out = root + "/holder.out";
    const tkraid::testing::Background holder =
        tkraid::testing::StartProcess(TKRAID_LOCK_HOLDER, {machine, "0"}, out);
    struct Holder {
        pid_t pid;
        ~Holder() {
            ::kill(pid, SIGKILL);
            WaitOrKill(pid, 10);
        }
    } ends{holder.pid};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tkraid::testing::ReadFile(out).find("held") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tkraid::testing::ReadFile(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const auto start = std::chrono::steady_clock::now();
    struct stat st {};
    EXPECT_EQ(::stat(volume.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 8000 * 512);
    std::vector<std::thread> readers;
    std::vector<int> errors(4, 0);
    for (size_t i = 0; i < errors.size(); ++i) {
        readers.emplace_back([&, i] {
            char byte = 0;
            errors[i] = ::pread(file.fd, &byte, 1, static_cast<off_t>(i * 512)) < 0 ? errno : 0;
        });
    }
    for (std::thread &reader : readers) {
        reader.join();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errors, std::vector<int>(errors.size(), EIO));
    // Each bounded at 5 s, side by side: far less than one after another.
    EXPECT_LT(waited, std::chrono::seconds(15));

    // The controller free again: served again, and the mount, with the
    // threads it started, ends on a signal (which any of them may take).
    ::kill(holder.pid, SIGKILL);
    WaitOrKill(holder.pid, 10);
    EXPECT_EQ(ReadAt(file.fd, 512, 0).size(), 512u);
    ::close(file.fd);
    file.fd = -1;
    ::kill(mountPid, SIGTERM);
    EXPECT_EQ(WaitOrKill(mountPid, 20), 0);
    mountPid = -1;
}

// A mount process killed in the middle of 1 MiB direct writes: the array's
// copies agree, or it says they do not (a mirror needs a resync, a RAID 5 its
// parity initialised), and what tkraid then does makes them agree.
TEST_F(Mounted, KilledInTheMiddleOfWritesLeavesNoSilentDivergence) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(5, "32M"));
    for (const auto &[name, level, disks] :
         {std::tuple{"m", "raid1", "0,1"}, std::tuple{"p", "raid5", "2,3,4"}}) {
        auto created = Tkraid({"create", name, "--level", level, "--disks", disks, "--yes"});
        ASSERT_EQ(created.exitCode, 0) << created.err;
    }
    std::mt19937 random(std::random_device{}());
    int marked = 0, rounds = 0;
    for (int round = 0; round < 16; ++round, ++rounds) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool parity = round % 2 == 1;
        ASSERT_NO_FATAL_FAILURE(StartMount());
        const int fd = ::open(VolumeFile(parity ? "array1" : "array0").c_str(), O_RDWR | O_DIRECT);
        ASSERT_GE(fd, 0);
        std::atomic<int> written{0};
        std::thread writer([fd, round, &written] {
            constexpr size_t kChunk = 1 << 20;
            void *buffer = nullptr;
            if (::posix_memalign(&buffer, 4096, kChunk) != 0) {
                return;
            }
            std::memset(buffer, 'a' + round, kChunk);
            for (off_t at = 0; ::pwrite(fd, buffer, kChunk, at) == static_cast<ssize_t>(kChunk);
                 at = (at + static_cast<off_t>(kChunk)) % (24 << 20)) {
                ++written;
            }
            std::free(buffer);
        });
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(20000, 150000)(random)));
        ::kill(mountPid, SIGKILL);
        WaitOrKill(mountPid, 10);
        mountPid = -1;
        writer.join();
        ::close(fd);
        StopMount();
        ASSERT_GT(written.load(), 0) << "the writes did not start";
        const auto listed = [&] {
            return nlohmann::json::parse(Tkraid({"arrays", "--json"}).out)["arrays"].at(parity ? 1
                                                                                               : 0);
        };
        if (listed()["state_name"] != "normal") {
            ++marked;
            EXPECT_EQ(listed()["state_name"], parity ? "initialising" : "needs resync");
            auto repair = parity ? Tkraid({"init", "p"}) : Tkraid({"resync"});
            ASSERT_EQ(repair.exitCode, 0) << repair.out << repair.err;
        }
        const nlohmann::json after = listed();
        EXPECT_EQ(after["state_name"], "normal");
        ASSERT_EQ(CopiesInStep(MadeMachine(), after), "");
    }
    std::printf("killed mount: %d of %d rounds left the array marked\n", marked, rounds);
}

TEST_F(Mounted, UmountOrAnInterruptEndsTheMount) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(2, "4M"));
    struct stat parent {
    }, inside{};
    ASSERT_EQ(::stat(root.c_str(), &parent), 0);
    ASSERT_NO_FATAL_FAILURE(StartMount());
    ASSERT_EQ(::stat(mnt.c_str(), &inside), 0);
    EXPECT_NE(inside.st_dev, parent.st_dev);
    EXPECT_EQ(StopMount(), 0);
    ASSERT_EQ(::stat(mnt.c_str(), &inside), 0);
    EXPECT_EQ(inside.st_dev, parent.st_dev);

    ASSERT_NO_FATAL_FAILURE(StartMount());
    ::kill(mountPid, SIGINT);
    EXPECT_EQ(WaitOrKill(mountPid, 20), 0);
    mountPid = -1;
    ASSERT_EQ(::stat(mnt.c_str(), &inside), 0);
    EXPECT_EQ(inside.st_dev, parent.st_dev);

    // A directory that is not there is refused plainly.
    auto refused = Lab({"mount", root + "/none"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("cannot mount"), std::string::npos) << refused.err;
}

} // namespace
} // namespace tkraid::testing

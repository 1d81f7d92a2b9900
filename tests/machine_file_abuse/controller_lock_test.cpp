// The controller lock under abuse: a process stopped while it holds the lock
// (as a worker stopped with SIGSTOP inside a command), and the state file
// that holds the lock removed or overwritten meanwhile. Nobody waits for ever,
// the reason names the holder, and the lock is never made anew under it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/reliability_machine.h"
#include "support/tool_process.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The lock holder, started and stopped with SIGSTOP once it holds the lock.
class StoppedHolder {
public:
    explicit StoppedHolder(const MachineFixture &m) : out_(m.Dir() + "-holder.out") {
        process_ = tkraid::testing::StartProcess(TKRAID_LOCK_HOLDER, {m.Dir(), "0"}, out_);
        for (int i = 0;
             i < 500 && tkraid::testing::ReadFile(out_).find("held") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        held_ = tkraid::testing::ReadFile(out_).find("held") != std::string::npos;
        kill(process_.pid, SIGSTOP);
    }
    ~StoppedHolder() { End(); }
    bool Held() const { return held_; }
    pid_t Pid() const { return process_.pid; }
    void End() {
        if (process_.pid < 0) {
            return;
        }
        kill(process_.pid, SIGKILL);
        kill(process_.pid, SIGCONT);
        tkraid::testing::WaitProcess(process_);
        process_.pid = -1;
        fs::remove(out_);
    }

private:
    std::string out_;
    tkraid::testing::Background process_;
    bool held_ = false;
};

struct Timed {
    tkraid::testing::ProcessResult result;
    double seconds = 0;
};

// tkraid with the machine, bounded by timeout(1) so that a hang fails the test.
Timed Tkraid(const MachineFixture &m, std::vector<std::string> args) {
    args.insert(args.begin(), {"30", tkraid::testing::TkraidBinary(), "--machine", m.Dir()});
    const auto start = Clock::now();
    Timed t;
    t.result = tkraid::testing::RunProcess("/usr/bin/timeout", args);
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return t;
}

// Whether /proc/locks shows a flock of process `pid` on the file `inode`.
bool HoldsFlock(pid_t pid, ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string who = " " + std::to_string(pid) + " ";
    const std::string what = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line)) {
        if (line.find("FLOCK") != std::string::npos && line.find(who) != std::string::npos &&
            line.find(what) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether process `pid` has the folder `path` open.
bool HasOpen(pid_t pid, const fs::path &path) {
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == path) {
            return true;
        }
    }
    return false;
}

// A command that finds no state file while another process uses the machine
// waits for it to be made holding no lock of the machine's folder: waiting
// with its shared lock kept would keep every other first command from making
// the file (many first commands at once then all gave up together).
TEST(ControllerLock, ACommandWaitingForTheStateFileHoldsNoLockMeanwhile) {
    MachineFixture m(2, 4096);
    fs::remove(m.Dir() + "/.tkemu-state");
    const int dir = ::open(m.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    struct stat folder {};
    ASSERT_EQ(0, ::fstat(dir, &folder));
    ASSERT_EQ(0, ::flock(dir, LOCK_SH)); // a process using the machine
    const std::string out = m.Dir() + "-waiting.out";
    const auto waiting = tkraid::testing::StartProcess(tkraid::testing::TkraidBinary(),
                                                       {"--machine", m.Dir(), "disks"}, out);
    // Looked at from when it has opened the folder until it gives up.
    const fs::path path = fs::canonical(m.Dir());
    int seen = 0, holding = 0, status = 0;
    for (int i = 0; i < 200000 && ::waitpid(waiting.pid, &status, WNOHANG) == 0; ++i) {
        if (seen > 0 || HasOpen(waiting.pid, path)) {
            ++seen;
            holding += HoldsFlock(waiting.pid, folder.st_ino) ? 1 : 0;
        }
    }
    ::close(dir);
    if (::waitpid(waiting.pid, &status, WNOHANG) == 0) {
        kill(waiting.pid, SIGKILL);
        tkraid::testing::WaitProcess(waiting);
    }
    fs::remove(out);
    ASSERT_GT(seen, 20) << "the command was not seen waiting";
    EXPECT_LT(holding, seen / 2) << "held the folder's lock in " << holding << " of " << seen
                                 << " looks";
    EXPECT_EQ(0, Tkraid(m, {"disks"}).result.exitCode);
}

TEST(ControllerLock, AListingGivesUpAfterItsWaitAndNamesTheStoppedHolder) {
    MachineFixture m(2, 4096);
    ASSERT_EQ(0, Tkraid(m, {"disks"}).result.exitCode);
    StoppedHolder holder(m);
    ASSERT_TRUE(holder.Held());

    const Timed listed = Tkraid(m, {"arrays"});
    EXPECT_EQ(1, listed.result.exitCode) << listed.result.err;
    EXPECT_GE(listed.seconds, 4.5);
    EXPECT_LT(listed.seconds, 20.0);
    EXPECT_NE(std::string::npos,
              listed.result.err.find("process " + std::to_string(holder.Pid()) +
                                     " (tkraid_lock_hol")) // the kernel cuts names at 15
        << listed.result.err;
    EXPECT_NE(std::string::npos, listed.result.err.find("CopyMemberBlocks on array 3"))
        << listed.result.err;

    holder.End();
    EXPECT_EQ(0, Tkraid(m, {"arrays"}).result.exitCode);
}

// watch --stalled-after 2 says so after 2 s although its read of the held
// controller is still waiting, and ends once that read has given up.
TEST(ControllerLock, WatchReportsTheStallWhenDueWhileTheControllerIsHeld) {
    MachineFixture m(2, 4096);
    ASSERT_EQ(0, Tkraid(m, {"disks"}).result.exitCode);
    StoppedHolder holder(m);
    ASSERT_TRUE(holder.Held());
    std::string const out = m.Dir() + "-watch.out";
    const auto start = Clock::now();
    const auto watch =
        tkraid::testing::StartProcess(tkraid::testing::TkraidBinary(),
                                      {"--machine", m.Dir(), "watch", "--stalled-after", "2"}, out);
    double reported = -1;
    while (reported < 0 && Clock::now() - start < std::chrono::seconds(15)) {
        if (tkraid::testing::ReadFile(out).find("nothing has moved for 2 s") != std::string::npos) {
            reported = std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(1, tkraid::testing::WaitProcess(watch));
    std::string const said = tkraid::testing::ReadFile(out);
    EXPECT_GE(reported, 1.9) << said;
    EXPECT_LT(reported, 4.0) << said;
    EXPECT_NE(std::string::npos, said.find("has not answered")) << said;
    fs::remove(out);
}

// The state file removed, or its first bytes overwritten, while a stopped
// process holds the lock in it: a new process must not make a fresh lock
// beside the held one. It fails at once, naming the process, and the file is
// made anew only once that process has ended.
TEST(ControllerLock, AStateFileRemovedOrDamagedUnderAHolderIsNotMadeAnew) {
    struct Tamper {
        const char *what;
        std::function<void(const std::string &)> apply;
    };
    const Tamper tampers[] = {
        {"removed", [](const std::string &path) { fs::remove(path); }},
        {"overwritten",
         [](const std::string &path) {
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "garbage!";
         }},
    };
    for (const Tamper &tamper : tampers) {
        MachineFixture m(2, 4096);
        ASSERT_EQ(0, Tkraid(m, {"disks"}).result.exitCode);
        std::string const state = m.Dir() + "/.tkemu-state";
        StoppedHolder holder(m);
        ASSERT_TRUE(holder.Held());
        tamper.apply(state);
        std::string const tampered = tkraid::testing::ReadFile(state);

        const Timed refused = Tkraid(m, {"disks"});
        EXPECT_EQ(1, refused.result.exitCode) << tamper.what << ": " << refused.result.err;
        EXPECT_LT(refused.seconds, 4.0) << tamper.what;
        EXPECT_NE(std::string::npos, refused.result.err.find("missing or damaged"))
            << tamper.what << ": " << refused.result.err;
        EXPECT_NE(std::string::npos, refused.result.err.find(std::to_string(holder.Pid())))
            << tamper.what << ": " << refused.result.err;
        EXPECT_EQ(tampered, tkraid::testing::ReadFile(state)) << tamper.what;

        holder.End();
        EXPECT_EQ(0, Tkraid(m, {"disks"}).result.exitCode) << tamper.what;
        EXPECT_NE(tampered, tkraid::testing::ReadFile(state)) << tamper.what;
    }
}

} // namespace
} // namespace tkraid::testing

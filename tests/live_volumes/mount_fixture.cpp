/*
 * Gives the live volume tests a scratch directory, an emulated machine and a real FUSE mount of
 * its volumes, and runs the system tools they need. A test normally makes the machine, starts the
 * mount, waits for a volume file, attaches a loop device to it and mounts a file system on that.
 * The lists of loop devices and file systems record what is still in use, so that stopping can
 * undo the layers from the top down. Child processes are polled or run under a time limit, so that
 * one that hangs does not hold up the test run for good.
 */
#include "mount_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tkraid::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sbin directories are added because an ordinary user's PATH often lacks them, though tools
// such as losetup and mkfs.ext4 are commonly there. Empty PATH entries are skipped.
bool Available(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    for (size_t at = 0; at <= dirs.size();) {
        // For the last entry find returns npos, which min cuts down to the length; the next start
        // is then length + 1 and ends the loop.
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Falls back to the bare name, which leaves the search to whatever starts the program.
static std::string Which(const std::string &program) {
    for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"}) {
        const std::string candidate = dir + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return program;
}

// Returns the exit code, or -1 if the process died from a signal, could not be waited for or ran
// out of time.
int WaitOrKill(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0) {
            return -1;
        }
        // Checked after waitpid, so a process that has just ended still yields its own code. After
        // the kill a blocking wait reaps it, so no zombie is left.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

ProcessResult RunTool(const std::string &program, const std::vector<std::string> &args,
                      int seconds) {
    // `timeout` bounds the run; it kills the program when the time is up.
    std::vector<std::string> all = {"-s", "KILL", std::to_string(seconds), Which(program)};
    // timeout expects its own options, the duration and the program before that program's
    // arguments, so the caller's go last.
    all.insert(all.end(), args.begin(), args.end());
    return tkraid::testing::RunProcess(Which("timeout"), all);
}

// A skip here returns before root is set, which TearDown uses to see that there is nothing to
// undo. It leaves only this function, so a derived SetUp must check IsSkipped before going on.
void MountTest::SetUp() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "/dev/fuse is missing: the live volume tests need FUSE";
    }
    root = root_.emplace("mount-test").Path();
    mnt = root + "/volumes";
    fs::create_directories(mnt);
}

void MountTest::TearDown() {
    if (root.empty()) {
        return;
    }
    // The mount process works on the machine and inside the scratch directory, so it has to end
    // before either is released.
    StopMount();
    lab_.reset();
    root_.reset();
}

void MountTest::MakeMachine(int disks, const std::string &size) {
    // A failed assertion only returns from this function; callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(lab_.emplace(disks, size).Ok());
    machine = lab_->Dir();
}

ProcessResult MountTest::Lab(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--machine", machine});
    return tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(), args);
}

// tkraid's own files (spares, event log) in the test's directory, so that
// nothing the machine keeps elsewhere changes what it does.
tkraid::testing::ProcessOptions MountTest::TkraidFiles() const {
    return {{{"TKRAID_CONFIG", root + "/tkraid.toml"}, {"TKRAID_STATE_DIR", root + "/state"}}, ""};
}

ProcessResult MountTest::Tkraid(std::vector<std::string> args, int seconds) const {
    args.insert(args.begin(), {"-s", "KILL", std::to_string(seconds),
                               tkraid::testing::TkraidBinary(), "--machine", machine});
    return tkraid::testing::RunProcess(Which("timeout"), args, TkraidFiles());
}

// Started directly rather than through timeout, so the pid belongs to tkraid itself and a test can
// kill it in the middle of its work. The output goes to a file under root.
tkraid::testing::Background MountTest::StartTkraid(std::vector<std::string> args,
                                                   const std::string &name) const {
    args.insert(args.begin(), {"--machine", machine});
    return tkraid::testing::StartProcess(tkraid::testing::TkraidBinary(), args, root + "/" + name,
                                         TkraidFiles());
}

// `tkraid-lab mount` in a child that is told to stop (and so unmounts) when
// the test program ends, however it ends.
static pid_t StartMountProcess(const std::string &machine, const std::string &mnt,
                               const std::string &out) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string lab = tkraid::testing::TkraidLabBinary();
    const pid_t pid = ::fork();
    // Both output streams go to the log that StartMount reads. If exec fails, _exit ends the child
    // at once, without running the test program's own cleanup in it.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        const char *argv[] = {lab.c_str(), "--machine", machine.c_str(),
                              "mount",     mnt.c_str(), nullptr};
        ::execv(lab.c_str(), const_cast<char **>(argv));
        ::_exit(127);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return pid;
}

// The mount counts as ready once its log contains "mounted". A process that ends before that skips
// the test, as the system may not permit mounting; one that stays silent for 20 seconds fails it.
void MountTest::StartMount() {
    const std::string out = root + "/mount.out";
    mountPid = StartMountProcess(machine, mnt, out);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tkraid::testing::ReadFile(out).find("mounted") == std::string::npos) {
        int status = 0;
        if (::waitpid(mountPid, &status, WNOHANG) == mountPid) {
            // The process has been reaped, so StopMount must not wait for this pid.
            mountPid = -1;
            GTEST_SKIP() << "tkraid-lab mount could not mount here: "
                         << tkraid::testing::ReadFile(out);
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "mount did not start";
        std::this_thread::sleep_for(10ms);
    }
}

// Takes the layers down in the reverse of the order they depend on: file systems, loop devices,
// then the mount below them. A second call finds nothing left to stop and returns -1.
int MountTest::StopMount() {
    while (!filesystems_.empty()) {
        UnmountFs(filesystems_.back());
    }
    while (!loops_.empty()) {
        DetachLoop(loops_.back());
    }
    int code = -1;
    if (mountPid >= 0) {
        Lab({"umount", mnt});
        code = WaitOrKill(mountPid, 20);
        mountPid = -1;
    }
    // A mount left by a process that did not end (or was killed) is taken
    // away regardless.
    struct stat dir {
    }, parent{};
    // A mounted directory has another device number than its parent. A failing stat also leads to
    // the detach, because a FUSE mount whose process has died answers with an error.
    if (::stat(mnt.c_str(), &dir) != 0 || ::stat(root.c_str(), &parent) != 0 ||
        dir.st_dev != parent.st_dev) {
        ::umount2(mnt.c_str(), MNT_DETACH);
    }
    return code;
}

std::vector<std::string> MountTest::VolumeNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto &entry : fs::directory_iterator(mnt, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string MountTest::VolumeFile(const std::string &prefix) const {
    for (const std::string &name : VolumeNames()) {
        // Searching backwards from position 0 can match only at the start of the name. As the
        // names are sorted, the first match does not depend on directory order.
        if (name.rfind(prefix, 0) == 0) {
            return mnt + "/" + name;
        }
    }
    return "";
}

std::string MountTest::WaitForVolume(const std::string &prefix, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (VolumeFile(prefix).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Looks once more after the wait; running out of time gives an empty string, which the caller
    // has to check.
    return VolumeFile(prefix);
}

std::string MountTest::AttachLoop(const std::string &file) {
    if (!Available("losetup")) {
        return "";
    }
    auto attached = RunTool("losetup", {"-f", "--show", file}, 30);
    if (attached.exitCode != 0) {
        return "";
    }
    // losetup prints the device it chose followed by a newline, which must not become part of the
    // path.
    std::string device = attached.out.substr(0, attached.out.find('\n'));
    loops_.push_back(device);
    return device;
}

void MountTest::DetachLoop(const std::string &device) {
    RunTool("losetup", {"-d", device}, 30);
    // The entry goes even if losetup failed; otherwise the loop in StopMount would not end.
    loops_.erase(std::remove(loops_.begin(), loops_.end(), device), loops_.end());
}

std::string MountTest::MountFs(const std::string &device) {
    // Numbered by the file systems mounted now, so after an unmount the number is used again: a
    // single one is at fs0 each time.
    const std::string dir = root + "/fs" + std::to_string(filesystems_.size());
    fs::create_directories(dir);
    auto mounted = RunTool("mount", {device, dir}, 60);
    EXPECT_EQ(mounted.exitCode, 0) << mounted.err;
    if (mounted.exitCode != 0) {
        return "";
    }
    filesystems_.push_back(dir);
    return dir;
}

void MountTest::UnmountFs(const std::string &dir) {
    // A file system that is still busy refuses a plain umount; the lazy detach then removes it
    // from the tree, so the teardown can go on.
    if (RunTool("umount", {dir}, 60).exitCode != 0) {
        ::umount2(dir.c_str(), MNT_DETACH);
    }
    filesystems_.erase(std::remove(filesystems_.begin(), filesystems_.end(), dir),
                       filesystems_.end());
}

} // namespace tkraid::testing

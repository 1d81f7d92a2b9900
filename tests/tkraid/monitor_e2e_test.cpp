// tkraid monitor end to end on emulated machines: a member lost, the monitor
// rebuilds onto the hot spare by itself, and the ext4 file system on the
// array comes through intact; a monitor killed mid-rebuild resumes; a
// degraded array without a fitting spare, a dirty mirror found by the
// scheduled check, and the metrics.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The event names of a JSON Lines event log, in order.
std::vector<std::string> LoggedEvents(const std::string &path) {
    // Parses the whole log anew on each call. nlohmann throws on a line that is not JSON or has no
    // string under "event", so a damaged log ends the test as a failure instead of giving a
    // shortened list.
    std::vector<std::string> names;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        // A blank line carries no event and is passed over; handing it to the parser would throw.
        if (!line.empty()) {
            names.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
        }
    }
    return names;
}

// True when `wanted` appears in `names` in this order (others may come between).
bool InOrder(const std::vector<std::string> &names, const std::vector<std::string> &wanted) {
    // One pass with an index to the next name sought. For names {DiskRemoved, DegradedArray,
    // SpareActive} and wanted {DiskRemoved, SpareActive}, next goes 1, 1, 2 and equals the size of
    // wanted, so the answer is true. A name that stands twice in wanted needs two separate
    // occurrences, because an entry of names moves the index by one at most. An empty wanted is
    // always met.
    std::size_t next = 0;
    for (const std::string &n : names) {
        // The bound comes first: once the last wanted name is found, next equals wanted.size() and
        // indexing with it would run past the end.
        if (next < wanted.size() && n == wanted[next]) {
            ++next;
        }
    }
    return next == wanted.size();
}

// Compares whole names, and counts over all of the list. It complements InOrder, which lets
// repeats and extra events through. The int keeps comparisons with plain literals free of mixed
// signs.
int Count(const std::vector<std::string> &names, const std::string &name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// A mail server on a loopback port for the system's sendmail to deliver to:
// it answers one SMTP session after another and keeps what each carried.
class SmtpSink {
public:
    // The server is listening before the constructor returns, so a client that connects at once
    // waits in the backlog until Serve accepts it. On any failure port_ stays 0 and no thread
    // runs; a test has to check Port() before it relies on the sink.
    SmtpSink() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in address is still 0 here, which lets the kernel choose a free one;
        // getsockname then writes the chosen port back into address. The chain stops at the first
        // call that fails, so listen never runs on an unbound socket.
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        // Started last, from the constructor's body: by then all members, those declared below
        // thread_ included, are initialised and Serve may use them.
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: the flag first, so that Serve leaves its loop, then the join, and the
    // listener is closed only when no thread polls it any more. With no session open, the join
    // takes about one poll timeout, 50 ms. After a failed constructor there is no thread to join.
    ~SmtpSink() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    int Port() const { return port_; }
    // Every session so far: the envelope lines and the message, as received.
    std::string Received() const {
        // Session appends from the serving thread, so the text is copied out under the lock. A
        // session still in progress is not in it.
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Takes clients one at a time on the sink's own thread. The 50 ms poll bounds how long a stop
    // goes unnoticed; a bare accept would block with no client and hang the destructor's join.
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                const int client = accept(listener_, nullptr, nullptr);
                if (client >= 0) {
                    Session(client);
                    close(client);
                }
            }
        }
    }
    // Reads one line (CRLF); false when the client is gone or silent for 10 s.
    static bool ReadLine(int client, std::string &line) {
        line.clear();
        char c = 0;
        // Reads a byte at a time, so nothing beyond the newline is taken from the socket and no
        // buffer has to be carried to the next call. The count ends a line that never finishes:
        // after 100000 bytes without a newline the client is treated as gone.
        for (int i = 0; i < 100000; ++i) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1 || read(client, &c, 1) != 1) {
                return false;
            }
            if (c == '\n') {
                // Just the carriage return directly before the newline is dropped; a line that
                // ends in a bare newline is accepted as well.
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            line += c;
        }
        return false;
    }
    // Sends one reply line with the CRLF that SMTP requires. A short or failed write is recorded
    // as a test failure, but the session goes on.
    static void Say(int client, const std::string &text) {
        const std::string line = text + "\r\n";
        EXPECT_EQ(write(client, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // In SMTP the server speaks first, hence the greeting before any read. After that a command
    // gets one reply, except DATA, which gets a go-ahead before the message and an answer after
    // it. Without these replies in step the client would wait and the session stall.
    void Session(int client) {
        Say(client, "220 sink.test ESMTP");
        std::string line, got;
        while (ReadLine(client, line)) {
            // The first four characters pick the branch: "MAIL FROM:<a@b>" gives "MAIL", which
            // falls to the last branch and is kept. A line shorter than four characters is taken
            // whole, and the comparison is case-sensitive.
            const std::string verb = line.substr(0, 4);
            if (verb == "EHLO" || verb == "HELO") {
                // A single 250 line announces no extensions, so the client has no offer of TLS or
                // authentication to take up.
                Say(client, "250 sink.test");
            } else if (verb == "DATA") {
                Say(client, "354 go on");
                // A line holding a single dot ends the message and is not stored. The loop also
                // ends when the client goes away, so a message that is cut off cannot keep the
                // thread here.
                while (ReadLine(client, line) && line != ".") {
                    got += line + "\n";
                }
                Say(client, "250 queued");
            } else if (verb == "QUIT") {
                Say(client, "221 bye");
                break;
            } else {
                got += line + "\n"; // MAIL FROM, RCPT TO
                Say(client, "250 ok");
            }
        }
        // The session's text was gathered in a local string and is added in one piece, so a reader
        // never sees half a session. The "--" line separates one session from the next.
        std::lock_guard lock(mutex_);
        received_ += got + "--\n";
    }

    int listener_ = -1;
    int port_ = 0;
    // Set by the destructor's thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards received_, which is shared between the serving thread and the test; mutable so that
    // the const Received can lock it.
    mutable std::mutex mutex_;
    std::string received_;
};

// Fixture for tests that run the real tool against an emulated machine. A test makes a LabMachine,
// calls Use with it and then works through Tool, MonitorArgs, StartMonitor and WaitFor, which
// depend on the paths and the machine set there. Results are read from three places: the event
// log, the lines left by the recorder script, and the machine's own JSON listing.
class MonitorEndToEnd : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        // A skip in the base class only leaves the base's SetUp; without this check the code below
        // would still run.
        if (IsSkipped()) {
            return;
        }
        // The two shell lookups are joined by &&, so the status is 0 only when both programs are
        // found.
        if (std::system("command -v mke2fs >/dev/null && command -v e2fsck >/dev/null") != 0) {
            GTEST_SKIP() << "e2fsprogs not installed";
        }
    }

    // Points the fixture at a machine and must come before the other helpers. It may be called
    // again for a further machine, as the loops over cases do: the paths are all derived anew from
    // the parent of that machine's directory, so logs and settings of two machines stay apart.
    void Use(const LabMachine &m) {
        machine_ = &m;
        home_ = fs::path(m.Dir()).parent_path().string();
        log_ = home_ + "/state/events.jsonl";
        recorded_ = home_ + "/recorded.txt";
        recorder_ = home_ + "/record-event";
        // The recorder appends one line per event, such as "SpareActive 0 2 data"; an argument
        // that is empty or not given leaves two spaces in a row. The stream is a temporary that
        // closes at the end of the statement, which matters because Linux refuses to execute a
        // file still open for writing.
        std::ofstream(recorder_) << "#!/bin/sh\necho \"$1 $2 $3 $TKRAID_ARRAY_NAME\" >> '"
                                 << recorded_ << "'\n";
        fs::permissions(recorder_, fs::perms::owner_all);
    }

    // The options go in front of the subcommand: {"spare", "list"} becomes {"--config", ...,
    // "--state-dir", ..., "spare", "list"}. The vector is taken by value, so the caller's list
    // stays as it was.
    std::vector<std::string> WithFiles(std::vector<std::string> args) const {
        args.insert(args.begin(),
                    {"--config", home_ + "/tkraid.toml", "--state-dir", home_ + "/state"});
        return args;
    }
    ProcessResult Tool(const std::vector<std::string> &args) const {
        return machine_->Tool(WithFiles(args));
    }
    // Arguments for a fast monitor: at an interval of 0.05 s about twenty rounds fit into a
    // second, which keeps the waits short. Events go to the recorder script instead of the syslog.
    // There is no --machine among them; StartMonitor puts it in front itself.
    std::vector<std::string> MonitorArgs(std::vector<std::string> extra) const {
        std::vector<std::string> args{"monitor", "--interval",  "0.05",      "--stalled-after",
                                      "1",       "--no-syslog", "--program", recorder_};
        args.insert(args.end(), extra.begin(), extra.end());
        return WithFiles(args);
    }
    // Every program a test starts is ended and reaped when the test ends,
    // however it ends (a failed assertion included); these hide the free
    // functions inside the tests.
    Background StartProcess(const std::string &program, const std::vector<std::string> &args,
                            const std::string &outPath) {
        // The qualified name is needed: a plain StartProcess would find this member again and
        // recurse. The pid is noted before anything can fail, so that TearDown knows of it.
        const Background started = tkraid::testing::StartProcess(program, args, outPath);
        running_.push_back(started.pid);
        return started;
    }
    int WaitProcess(const Background &process) {
        // The pid comes off the list because, once reaped, the system may give it to another
        // process, and TearDown would then kill a stranger. Send the signal before calling this,
        // as a monitor left alone does not end.
        std::erase(running_, process.pid);
        return tkraid::testing::WaitProcess(process);
    }
    void TearDown() override {
        // gtest calls this after a fatal assertion too, where the test's own stop was never
        // reached. SIGKILL cannot be caught or ignored, so the wait that follows comes to an end.
        // The base class tears down last, when no started process runs any more. The machine of
        // the test is already destroyed here, so machine_ must not be used.
        for (const pid_t pid : running_) {
            kill(pid, SIGKILL);
            tkraid::testing::WaitProcess(Background{pid, {}});
        }
        running_.clear();
        ToolsTest::TearDown();
    }

    // Starts a monitor and waits (at most 60 s) for its first round, which its
    // textfile shows, so that what a test does next is a change it sees; a
    // monitor standing by has no round to wait for.
    Background StartMonitor(std::vector<std::string> extra = {}) {
        // The number gives each start its own folder and output file, across all tests of the run.
        // With a shared folder the textfile left by an earlier monitor would end the wait below at
        // once, before the new monitor had done a round.
        static int runs = 0;
        const bool standby = std::find(extra.begin(), extra.end(), "--standby") != extra.end();
        const std::string metrics = home_ + "/first-round-" + std::to_string(++runs);
        fs::create_directories(metrics);
        extra.insert(extra.end(), {"--textfile", metrics});
        // The program is started directly here, not through the machine's Tool, so the command
        // line has to name the machine.
        std::vector<std::string> all{"--machine", machine_->Dir()};
        for (const std::string &a : MonitorArgs(std::move(extra))) {
            all.push_back(a);
        }
        Background started =
            StartProcess(TkraidBinary(), all, home_ + "/monitor-" + std::to_string(runs) + ".out");
        // 3000 turns of 20 ms make the 60 s. Running out of time is not reported here; the test
        // goes on and its own waits and checks have to show it.
        for (int i = 0; i < 3000 && !standby && !fs::exists(metrics + "/tkraid.prom"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return started;
    }
    // Waits until the event log holds `name` (at least `times` times).
    bool WaitFor(const std::string &name, int times = 1, int seconds = 90) const {
        // Polls by reading the log from its beginning, so an event logged before the call counts
        // as well and ends the wait at once. To wait for a second occurrence, pass a higher
        // `times`. The steady clock keeps the deadline independent of changes to the system time.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            // The log may not exist before the first event; a missing file counts as not yet.
            if (fs::exists(log_) && Count(LoggedEvents(log_), name) >= times) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // An ext4 file system with a few files, written to the array's volume;
    // returns the image, the reference for the checks afterwards.
    std::string PutFilesystem(int array, const std::string &size) const {
        // Builds the image in a plain file and then writes it to the array, so the reference is
        // exact to the byte, with the file system's own structures included. The size has to fit
        // the array's volume: 60M on a mirror of 96M disks, for example.
        const std::string tree = home_ + "/tree", image = home_ + "/fs.img";
        fs::create_directories(tree + "/dir");
        // 3 << 20 is 3145728 bytes, 3 MiB, enough to spread over many blocks of 1024 bytes. Both
        // streams are temporaries and closed before mke2fs copies the tree.
        std::ofstream(tree + "/dir/a.bin", std::ios::binary) << Pattern(3 << 20, 11);
        std::ofstream(tree + "/b.txt") << "kept across the rebuild\n";
        // -F lets mke2fs work on a regular file without asking, and -d fills the new file system
        // from the tree, so nothing has to be mounted and no root rights are needed for it.
        const std::string make = "mke2fs -q -F -t ext4 -b 1024 -d " + tree + " " + image + " " +
                                 size + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(make.c_str()), 0);
        EXPECT_EQ(machine_->Lab({"write-array", std::to_string(array), image}).exitCode, 0);
        return ReadFile(image);
    }
    // Checks twice: the bytes against the reference, then the structure with e2fsck. The array's
    // volume may be larger than the image, so the comparison covers the first reference.size()
    // bytes. The ASSERT leaves this helper only; the calling test goes on after it.
    void ExpectFilesystem(int array, const std::string &reference) const {
        const std::string volume = machine_->ReadArray(array);
        ASSERT_GE(volume.size(), reference.size());
        // Compared to a bool first, since a failing EXPECT_EQ on the strings themselves would try
        // to print volumes of many megabytes.
        EXPECT_TRUE(volume.compare(0, reference.size(), reference) == 0)
            << "the volume differs from the file system written";
        const std::string copy = home_ + "/check.img";
        std::ofstream(copy, std::ios::binary) << volume.substr(0, reference.size());
        // -f checks even a file system marked clean, and -n opens it read-only and answers no to
        // all questions, so a fault is counted and not repaired. Exit status 0 means none was
        // found.
        const std::string check = "e2fsck -fn " + copy + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << "e2fsck found faults";
    }

    // Not owned: the machine is a local of the test, and the helpers dereference this pointer
    // without a check, so Use has to come first.
    const LabMachine *machine_ = nullptr;
    std::string home_, log_, recorded_, recorder_;
    // Processes started and not yet waited for; StartProcess adds, WaitProcess removes, and
    // TearDown ends what is left.
    std::vector<pid_t> running_;
};

TEST_F(MonitorEndToEnd, LostMemberIsRebuiltOntoTheSpareByItself) {
    // One RAID level with its members, a spare outside them, and a way to lose one member. The
    // event depends on the way: a pulled disk is logged as DiskRemoved, a failed one as
    // DiskFailed. `dedicated` ties the spare to the array instead of leaving it open to others.
    struct Case {
        const char *level;
        const char *disks;
        const char *spare;
        bool dedicated;
        const char *loss; // tkraid-lab command
        const char *lost;
        const char *lostEvent;
    };
    const std::vector<Case> cases{
        {"raid1", "0,1", "2", false, "unplug", "1", "DiskRemoved"},
        {"raid10", "0,1,2,3", "4", true, "fail", "1", "DiskFailed"},
        {"raid5", "0,1,2", "3", false, "unplug", "2", "DiskRemoved"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        // A fresh machine for each case, with disks 0 to 4: the log starts empty and the array is
        // number 0 again. A failed ASSERT ends the whole test, so the cases after it do not run.
        LabMachine m(5, "96M");
        ASSERT_TRUE(m.Ok());
        Use(m);
        ASSERT_EQ(
            Tool({"create", "data", "--level", c.level, "--disks", c.disks, "--yes"}).exitCode, 0);
        // Written before the loss, so that the rebuild has real content to carry over to the
        // spare.
        const std::string reference = PutFilesystem(0, "60M");
        std::vector<std::string> add{"spare", "add", c.spare};
        if (c.dedicated) {
            add.insert(add.end(), {"--array", "data"});
        }
        const ProcessResult added = Tool(add);
        ASSERT_EQ(added.exitCode, 0) << added.err;
        // What a person adds to the file by hand survives the monitor's change.
        const std::string mine = "\n# bay 6 holds the cold spare\n[notify]\nmail = \"ops\"\n";
        // Opened for appending, because the `spare add` above keeps its entry in this same file; a
        // plain open would cut the spare away.
        std::ofstream(home_ + "/tkraid.toml", std::ios::app) << mine;

        const Background monitor = StartMonitor();
        // The disk goes only after StartMonitor has seen a first round with the array whole, so
        // the loss is a change between two rounds and not a state found at the start.
        ASSERT_EQ(m.Lab({c.loss, c.lost}).exitCode, 0);
        ASSERT_TRUE(WaitFor("ArrayNormal")) << ReadFile(log_);
        // The monitor is stopped before the log and the recorder's file are compared, so that
        // neither grows in between. SIGTERM must lead to an orderly end with status 0.
        kill(monitor.pid, SIGTERM);
        EXPECT_EQ(WaitProcess(monitor), 0);

        const auto events = LoggedEvents(log_);
        EXPECT_TRUE(InOrder(events, {c.lostEvent, "DegradedArray", "SpareActive", "RebuildStarted",
                                     "RebuildFinished", "ArrayNormal"}))
            << ReadFile(log_);
        std::vector<std::string> recorded;
        std::istringstream lines(ReadFile(recorded_));
        for (std::string line; std::getline(lines, line);) {
            // Keeps the event name, the text before the first space: "SpareActive 0 2 data" gives
            // "SpareActive". The lists are then compared whole, so a lost, doubled or reordered
            // call of the program shows.
            recorded.push_back(line.substr(0, line.find(' ')));
        }
        EXPECT_EQ(recorded, events) << "the program saw other events than the log";
        EXPECT_TRUE(
            Contains(ReadFile(recorded_), "SpareActive 0 " + std::string(c.spare) + " data"))
            << ReadFile(recorded_);

        const auto arrays = m.Json({"arrays", "--json"})["arrays"];
        ASSERT_EQ(arrays.size(), 1u);
        EXPECT_EQ(arrays[0]["state_name"], "normal");
        EXPECT_TRUE(Contains(arrays[0]["members"].dump(), c.spare)) << arrays[0]["members"];
        ExpectFilesystem(0, reference);
        // The spare has become a member: it is no longer kept as a spare.
        EXPECT_TRUE(Contains(Tool({"spare", "list"}).out, "No hot spares"))
            << Tool({"spare", "list"}).out;
        // By now the monitor has taken the used spare out of this file; the text added by hand
        // must have come through that rewrite unchanged, comment line included.
        EXPECT_TRUE(Contains(ReadFile(home_ + "/tkraid.toml"), mine))
            << ReadFile(home_ + "/tkraid.toml");
    }
}

TEST_F(MonitorEndToEnd, MonitorKilledMidRebuildResumesWhenStartedAgain) {
    // The disks are large on purpose of the timing: the rebuild must still be running after the 20
    // percent mark, the kill and the pause that follows. With small disks it could be over before
    // the checks.
    LabMachine m(3, "768M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "data", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    const std::string reference = PutFilesystem(0, "700M");
    ASSERT_EQ(Tool({"spare", "add", "2"}).exitCode, 0);

    const Background first = StartMonitor();
    // One monitor per machine.
    const ProcessResult second = Tool({"monitor", "--once", "--no-syslog"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(Contains(second.err, "another monitor is running")) << second.err;

    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    // The mark shows the rebuild well under way, not just announced. SIGKILL then leaves the
    // monitor no chance to log, tidy up or stop the task.
    ASSERT_TRUE(WaitFor("Rebuild20")) << ReadFile(log_);
    kill(first.pid, SIGKILL);
    WaitProcess(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    // The task must still be on the array after its monitor is gone: the rebuild belongs to the
    // controller, and the next monitor has something to resume.
    ASSERT_FALSE(arrays[0]["task"].is_null()) << "the rebuild ended with the monitor: " << arrays;
    // With none logged so far, the RebuildFinished found further down can only come from the
    // second monitor.
    EXPECT_EQ(Count(LoggedEvents(log_), "RebuildFinished"), 0);

    // Uses the same state directory, so the new events are appended to the same log. TaskResumed
    // between RebuildStarted and RebuildFinished shows that the running rebuild was picked up, and
    // not begun afresh.
    const Background again = StartMonitor();
    ASSERT_TRUE(WaitFor("ArrayNormal")) << ReadFile(log_);
    kill(again.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(again), 0);
    EXPECT_TRUE(InOrder(LoggedEvents(log_), {"SpareActive", "RebuildStarted", "TaskResumed",
                                             "RebuildFinished", "ArrayNormal"}))
        << ReadFile(log_);
    arrays = m.Json({"arrays", "--json"})["arrays"];
    EXPECT_EQ(arrays[0]["state_name"], "normal");
    EXPECT_TRUE(arrays[0]["task"].is_null());
    ExpectFilesystem(0, reference);
}

// At the default interval a rebuild of a small array ends between two rounds:
// its progress marks still come, once each, and the events name the disks.
TEST_F(MonitorEndToEnd, OwnRebuildAtTheDefaultIntervalReportsEveryMark) {
    LabMachine m(3, "64M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "data", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(Tool({"spare", "add", "2"}).exitCode, 0);
    const std::string metrics = home_ + "/metrics";
    fs::create_directories(metrics);
    std::vector<std::string> args{"--machine", m.Dir()};
    // The command line is put together here because MonitorArgs, and with it StartMonitor, sets a
    // short --interval, and this test is about the default one.
    for (const std::string &a :
         WithFiles({"monitor", "--no-syslog", "--program", recorder_, "--textfile", metrics})) {
        args.push_back(a);
    }
    const Background monitor = StartProcess(TkraidBinary(), args, home_ + "/monitor.out");
    const auto textfile = metrics + "/tkraid.prom";
    // The same wait as in StartMonitor: the textfile marks the end of the first round, and the
    // disk is pulled only after it.
    for (int i = 0; i < 3000 && !fs::exists(textfile); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    ASSERT_TRUE(WaitFor("ArrayNormal", 1, 60)) << ReadFile(log_);
    // Has to be read before the signal, since the stop sets this value to 0, as the last check of
    // the test expects.
    EXPECT_TRUE(Contains(ReadFile(textfile), "tkraid_monitor_up 1\n"));
    kill(monitor.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(monitor), 0);

    const auto events = LoggedEvents(log_);
    EXPECT_TRUE(InOrder(events, {"DiskRemoved", "RebuildStarted", "Rebuild20", "Rebuild40",
                                 "Rebuild60", "Rebuild80", "RebuildFinished", "ArrayNormal"}))
        << ReadFile(log_);
    // InOrder would let a repeated mark pass, so each one is counted as well.
    for (const char *mark : {"Rebuild20", "Rebuild40", "Rebuild60", "Rebuild80"}) {
        EXPECT_EQ(Count(events, mark), 1) << mark << "\n" << ReadFile(log_);
    }
    const std::string recorded = ReadFile(recorded_);
    // The third field is the disk: 2, the spare, for the rebuild and 1, the pulled member, for the
    // removal.
    EXPECT_TRUE(Contains(recorded, "RebuildStarted 0 2 data")) << recorded;
    EXPECT_TRUE(Contains(recorded, "DiskRemoved 0 1 data")) << recorded;
    // The raw log text is searched, where the quotes around the name are escaped as JSON. The C++
    // literal therefore spells a backslash and a quote.
    EXPECT_TRUE(Contains(ReadFile(log_), "was removed from array 0 \\\"data\\\""))
        << ReadFile(log_);
    // Stopped: the textfile says so.
    EXPECT_TRUE(Contains(ReadFile(textfile), "tkraid_monitor_up 0\n")) << ReadFile(textfile);
}

TEST_F(MonitorEndToEnd, MonitorNamesServeWhenServeHoldsTheLock) {
    LabMachine m(2, "16M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    std::vector<std::string> args{"--machine", m.Dir()};
    for (const std::string &a :
         WithFiles({"serve", "--listen", "127.0.0.1:0", "--token-file", home_ + "/serve.token"})) {
        args.push_back(a);
    }
    const Background serve = StartProcess(TkraidBinary(), args, home_ + "/serve.out");
    std::string out;
    for (int i = 0; i < 3000 && !Contains(out, "http"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = ReadFile(serve.outPath);
    }
    // Run while serve is alive, but judged only further down: if serve never came up, nothing held
    // the lock and the monitor's result says nothing. Serve is ended before either outcome.
    const ProcessResult monitor = Tool({"monitor", "--once", "--no-syslog"});
    kill(serve.pid, SIGTERM);
    WaitProcess(serve);
    if (!Contains(out, "http")) {
        GTEST_SKIP() << "tkraid serve did not start here: " << out;
    }
    EXPECT_EQ(monitor.exitCode, 1);
    EXPECT_TRUE(Contains(monitor.err, "`tkraid serve` (process ")) << monitor.err;
}

// `monitor --test` mails through the system's sendmail (msmtp here) to a
// mail server on loopback.
TEST_F(MonitorEndToEnd, TestMessageIsMailedThroughTheSystemsSendmail) {
    // canonical follows the links behind the sendmail path to the program itself. With the error
    // code passed it does not throw on a missing file but sets the error, which leads to the skip.
    std::error_code error;
    const std::string mta = fs::canonical("/usr/sbin/sendmail", error).string();
    if (error || !Contains(mta, "msmtp")) {
        GTEST_SKIP() << "/usr/sbin/sendmail is not msmtp (Debian package msmtp-mta)";
    }
    LabMachine m(2, "16M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    // Made before the msmtp settings, because the port written there is known only once the sink
    // listens.
    SmtpSink sink;
    ASSERT_NE(sink.Port(), 0);
    // msmtp reads the delivery settings from the home folder of whoever runs it.
    const std::string home = home_ + "/home";
    fs::create_directories(home);
    std::ofstream(home + "/.msmtprc") << "account default\nhost 127.0.0.1\nport " << sink.Port()
                                      << "\nauth off\ntls off\nfrom raid@machine.example\n";
    fs::permissions(home + "/.msmtprc", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(home_ + "/tkraid.toml")
        << "mail = \"admin@example.org\"\nmail_from = \"raid@machine.example\"\n";
    ProcessOptions withHome;
    // HOME is set for the tool's run alone, so msmtp finds the settings made here and not those of
    // the person running the tests.
    withHome.env = {{"HOME", home}};
    const ProcessResult once = m.Tool(MonitorArgs({"--once", "--test"}), withHome);
    ASSERT_EQ(once.exitCode, 0) << once.err;
    const std::string mail = sink.Received();
    EXPECT_TRUE(Contains(mail, "MAIL FROM:<raid@machine.example>")) << mail;
    EXPECT_TRUE(Contains(mail, "RCPT TO:<admin@example.org>")) << mail;
    // The sink strips the carriage returns and joins lines with "\n", so a "\n" in these patterns
    // means that the line ends there.
    EXPECT_TRUE(Contains(mail, "To: admin@example.org\n")) << mail;
    EXPECT_TRUE(Contains(mail, ": TestMessage array 0 \"m\"\n")) << mail;
    EXPECT_TRUE(Contains(mail, "test message for array 0 \"m\".")) << mail;
    // Info events (NewArray at the first round) are not mailed: one mail, the test message.
    std::size_t mails = 0;
    // Counts the envelope recipients over all sessions received; with one address configured, one
    // mail gives one RCPT TO.
    for (auto at = mail.find("RCPT TO:"); at != std::string::npos;
         at = mail.find("RCPT TO:", at + 1)) {
        ++mails;
    }
    EXPECT_EQ(mails, 1u) << mail;

    // Settings that cannot be used are reported; the monitor watches on without mail.
    std::ofstream(home_ + "/tkraid.toml") << "mail = \"admin@example.org\\nBcc: x@y.example\"\n";
    const ProcessResult refused = m.Tool(MonitorArgs({"--once", "--test"}), withHome);
    EXPECT_EQ(refused.exitCode, 0) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "is a mail address like")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "No mail is sent")) << refused.err;
    // The text is the same as before the second run, so that run delivered nothing.
    EXPECT_EQ(sink.Received(), mail);
}

// Two mirrors each lose a member, and the one listed spare, disk 4, is tied to "a". So "a" is
// rebuilt and "b" stays degraded. Disk 5 is free but on no spare list, and must not be taken for
// "b".
TEST_F(MonitorEndToEnd, NoFittingSpareAndTheMetricsShowIt) {
    LabMachine m(6, "32M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "a", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(Tool({"create", "b", "--level", "raid1", "--disks", "2,3", "--yes"}).exitCode, 0);
    ASSERT_EQ(Tool({"spare", "add", "4", "--array", "a"}).exitCode, 0);
    // A spare is kept for the monitor: create does not take it.
    const ProcessResult taken =
        Tool({"create", "c", "--level", "raid1", "--disks", "4,5", "--yes"});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_TRUE(Contains(taken.err, "hot spare")) << taken.err;

    // Both disks go before any monitor has run, so the single round finds the arrays already
    // degraded and has to act on that state, not on a change.
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    ASSERT_EQ(m.Lab({"unplug", "3"}).exitCode, 0);
    const std::string metrics = home_ + "/metrics";
    fs::create_directories(metrics);
    const ProcessResult once = m.Tool(MonitorArgs({"--once", "--textfile", metrics}));
    ASSERT_EQ(once.exitCode, 0) << once.err;

    const std::string log = ReadFile(log_);
    // Searches the raw line, so the order of the fields and the compact form of the log are fixed
    // by this check too. Index 1 is array "b".
    EXPECT_TRUE(Contains(log,
                         "\"event\":\"SparesMissing\",\"severity\":\"warning\",\"controller\":0,"
                         "\"array\":{\"index\":1,"))
        << log;
    EXPECT_EQ(Count(LoggedEvents(log_), "SparesMissing"), 1) << log;
    EXPECT_EQ(Count(LoggedEvents(log_), "SpareActive"), 1) << log;
    const std::string prom = ReadFile(metrics + "/tkraid.prom");
    // State "normal" for "a" in the textfile of a single --once run means that the run stayed
    // until the rebuild was through.
    EXPECT_TRUE(Contains(prom, "tkraid_array_state{controller=\"0\",array=\"0\",name=\"a\","
                               "state=\"normal\"} 1"))
        << prom;
    EXPECT_TRUE(Contains(prom, "tkraid_array_state{controller=\"0\",array=\"1\",name=\"b\","
                               "state=\"critical\"} 1"))
        << prom;
    EXPECT_TRUE(Contains(prom, "tkraid_events_total{event=\"SparesMissing\"} 1")) << prom;
    // An extra check of the format by Prometheus' own tool, made only where it is installed.
    if (fs::exists("/usr/bin/promtool")) {
        const std::string check = "promtool check metrics < " + metrics + "/tkraid.prom";
        EXPECT_EQ(std::system(check.c_str()), 0);
    }

    // `tkraid events` reads the same log.
    const ProcessResult shown = Tool({"events"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_TRUE(Contains(shown.out, "SparesMissing controller 0: array 1 \"b\" is degraded"))
        << shown.out;

    // Spares come off the list by disk or, for a disk not present, by serial.
    ASSERT_EQ(Tool({"spare", "add", "5"}).exitCode, 0);
    const auto listed = nlohmann::json::parse(Tool({"spare", "list", "--json"}).out)["spares"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["disk"], 5);
    EXPECT_EQ(listed[0]["state"], "free");
    const std::string serial = listed[0]["serial"];
    // Disk 0 is a member of "a" and on no spare list: the command has to fail rather than report a
    // removal that did not happen.
    const ProcessResult notSpare = Tool({"spare", "remove", "0"});
    EXPECT_EQ(notSpare.exitCode, 1);
    EXPECT_TRUE(Contains(notSpare.err, "not a hot spare")) << notSpare.err;
    ASSERT_EQ(m.Lab({"unplug", "5"}).exitCode, 0);
    EXPECT_TRUE(Contains(Tool({"spare", "list"}).out, "missing")) << Tool({"spare", "list"}).out;
    EXPECT_EQ(Tool({"spare", "remove", "--serial", serial}).exitCode, 0);
    EXPECT_TRUE(Contains(Tool({"spare", "list"}).out, "No hot spares"));
}

TEST_F(MonitorEndToEnd, EventsFollowShowsWhatTheMonitorAppends) {
    LabMachine m(2, "16M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    std::vector<std::string> follow{"--machine", m.Dir()};
    for (const std::string &a : WithFiles({"events", "--follow", "--json"})) {
        follow.push_back(a);
    }
    // The reader starts before any monitor has run, so it has to wait for a log that does not
    // exist yet. The pause gives it time to start, so that the events arrive while it follows.
    const Background reader = StartProcess(TkraidBinary(), follow, home_ + "/follow.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcessResult once = m.Tool(MonitorArgs({"--once", "--test"}));
    ASSERT_EQ(once.exitCode, 0) << once.err;
    std::string out;
    for (int i = 0; i < 3000 && !Contains(out, "TestMessage"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = ReadFile(reader.outPath);
    }
    // Following has no end of its own; SIGTERM is the regular way out and must give status 0.
    kill(reader.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(reader), 0);
    ASSERT_TRUE(Contains(out, "\"event\":\"TestMessage\"")) << out;
    EXPECT_TRUE(Contains(out, "\"array\":{\"index\":0,\"id\":")) << out;
    // Two spaces, because a test message concerns no disk and the script's third argument is
    // empty.
    EXPECT_TRUE(Contains(ReadFile(recorded_), "TestMessage 0  m")) << ReadFile(recorded_);
}

TEST_F(MonitorEndToEnd, ScheduledCheckFindsADirtyMirrorAndResyncs) {
    LabMachine m(2, "32M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(m.Lab({"dirty", "0"}).exitCode, 0);
    // One round is all there is, so the check must count as due at once, despite the interval of
    // seven days. With --auto-resync the same run then carries the resync through, which
    // ArrayNormal and the final state show.
    const ProcessResult once =
        m.Tool(MonitorArgs({"--once", "--check-every", "7d", "--auto-resync"}));
    ASSERT_EQ(once.exitCode, 0) << once.err;
    EXPECT_TRUE(InOrder(LoggedEvents(log_), {"ArrayNeedsResync", "ArrayNormal"})) << ReadFile(log_);
    EXPECT_TRUE(Contains(ReadFile(log_), "scheduled check")) << ReadFile(log_);
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["state_name"], "normal");
}

TEST_F(MonitorEndToEnd, MetricsEndpointChecksHostAndServesText) {
    if (std::system("command -v curl >/dev/null") != 0) {
        GTEST_SKIP() << "curl not installed";
    }
    LabMachine m(2, "16M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    // An address reachable from other machines is refused at the start unless a token file is
    // named; the refusal comes before any watching, with status 1.
    const ProcessResult open = m.Tool(MonitorArgs({"--once", "--listen", "0.0.0.0:0"}));
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_TRUE(Contains(open.err, "needs --listen-token-file")) << open.err;
    std::ofstream(home_ + "/token") << "s3cret-token\n";
    // A token that every user may read is no secret.
    ASSERT_EQ(chmod((home_ + "/token").c_str(), 0644), 0);
    const ProcessResult readable = m.Tool(MonitorArgs(
        {"--once", "--listen", "127.0.0.1:0", "--listen-token-file", home_ + "/token"}));
    EXPECT_EQ(readable.exitCode, 1);
    EXPECT_TRUE(Contains(readable.err, "may be read by every user (mode 0644)")) << readable.err;
    ASSERT_EQ(chmod((home_ + "/token").c_str(), 0600), 0);
    // Accepted now that the file is readable by its owner alone. The port is the system's choice,
    // so the loop below has to take the address from the monitor's output.
    const Background monitor =
        StartMonitor({"--listen", "127.0.0.1:0", "--listen-token-file", home_ + "/token"});
    std::string url;
    for (int i = 0; i < 3000 && url.empty(); ++i) {
        const std::string out = ReadFile(monitor.outPath);
        const auto at = out.find("http://");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            url = out.substr(at, out.find('\n', at) - at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(url.empty()) << ReadFile(monitor.outPath);
    // curl writes the body and then the status code on a line of its own, so "\n200" can be looked
    // for in the output. `extra` is pasted into shell text and has to bring its own quotes.
    const auto get = [&](const std::string &extra) {
        return RunProcess("/bin/sh", {"-c", "curl -s -w '\\n%{http_code}' " + extra + " " + url});
    };
    const std::string bearer = "-H 'Authorization: Bearer s3cret-token' ";
    const ProcessResult ok = get(bearer);
    EXPECT_TRUE(Contains(ok.out, "tkraid_controllers 1\n")) << ok.out;
    EXPECT_TRUE(Contains(ok.out, "\n200")) << ok.out;
    // The refusals, one difference at a time: no token, then a token of the right length with the
    // last letter changed. The two after that send the right token, so the foreign Host or the
    // method alone is what is turned down.
    EXPECT_TRUE(Contains(get("").out, "\n401"));
    EXPECT_TRUE(Contains(get("-H 'Authorization: Bearer s3cret-tokem'").out, "\n401"));
    EXPECT_TRUE(Contains(get(bearer + "-H 'Host: attacker.example'").out, "\n421"));
    EXPECT_TRUE(Contains(get(bearer + "-X POST -d x").out, "\n405"));
    kill(monitor.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(monitor), 0);
}

// The care table: each row a machine, the faults in order (tkraid-lab and
// tkraid commands, waits for events), the events the log must then hold in
// that order (within a bounded wait for the last), events it must not hold,
// and the state at the end. Every row failed on the monitor before care
// learnt to fail safe, as noted.
TEST_F(MonitorEndToEnd, CareTable) {
    // The first word picks the action in the `run` lambda below and the rest are its arguments;
    // "wait" and "sleep" need exactly one.
    struct Step {
        std::vector<std::string> words; // "lab ...", "tool ...", "wait EVENT", "sleep MS"
    };
    struct Row {
        const char *what;
        // Large only where a disk is pulled mid-rebuild, so that the rebuild is still running at
        // that moment.
        const char *size;
        // Two entries, the level and the disk list, which the loop puts behind --level and
        // --disks.
        std::vector<std::string> create; // after `create data`
        // These are states the monitor finds in its first round, while `faults` run after that
        // round and are seen as changes.
        std::vector<Step> before;        // before the monitor starts
        std::vector<std::string> flags;
        std::vector<Step> faults;
        // The last name is also what the loop waits for, so it must be one that does not occur
        // earlier in the row's run.
        std::vector<std::string> events;
        // Counted over the whole log once the monitor has ended. For the failed spare, no
        // RebuildFailed means that the bad disk was not even tried.
        std::vector<std::string> absent;
        const char *state;
        // Looked up as text in the dumped members; an empty string is found in any text, so ""
        // checks nothing.
        const char *member;     // a disk the array holds at the end ("" for none)
        const char *spareState; // `spare list --json` state of the first spare ("" to skip)
    };
    // Where two spares are listed, disk 2 comes first and is made unfit, and disk 3 has to end up
    // in the array. In the stale rows the disk is plugged back only after DegradedArray is logged;
    // sooner, it could be back between two rounds and the loss go unseen. The last row sleeps 1000
    // ms after MemberStale, some twenty rounds in which a forbidden ResyncStarted would show.
    const std::vector<Row> rows{
        // Before: SpareActive and RebuildStarted onto disk 2 every round, for ever.
        {"a failed spare is passed over for the next one",
         "32M",
         {"raid1", "0,1"},
         {{{"tool", "spare", "add", "2"}}, {{"tool", "spare", "add", "3"}}, {{"lab", "fail", "2"}}},
         {},
         {{{"sleep", "300"}}, {{"lab", "unplug", "1"}}},
         {"DegradedArray", "SpareActive", "RebuildStarted", "RebuildFinished", "ArrayNormal"},
         {"RebuildFailed"},
         "normal",
         "3",
         "failed"},
        // Before: the failure was logged only on standard error and disk 2 chosen again.
        {"a refused spare is set aside and the next one used",
         "32M",
         {"raid1", "0,1"},
         {{{"tool", "spare", "add", "2"}},
          {{"tool", "spare", "add", "3"}},
          {{"lab", "unplug", "1"}},
          {{"lab", "fault", "CreateDiskArray", "--after", "0"}}},
         {},
         {},
         {"SpareActive", "RebuildFailed", "SpareActive", "RebuildFinished", "ArrayNormal"},
         {},
         "normal",
         "3",
         "unusable"},
        // Before: `rebuild --resume` every --stalled-after for ever, disk 3 never used.
        // Where the rebuild left its task on the array, ResumeFailed comes between
        // the two rebuilds (the planner's tests pin that path).
        {"a spare unplugged mid-rebuild: the next spare takes over",
         "768M",
         {"raid1", "0,1"},
         {{{"tool", "spare", "add", "2"}}, {{"tool", "spare", "add", "3"}}},
         {},
         {{{"sleep", "300"}},
          {{"lab", "unplug", "1"}},
          {{"wait", "RebuildStarted"}},
          {{"lab", "unplug", "2"}}},
         {"RebuildStarted", "RebuildFailed", "SpareActive", "RebuildStarted", "ArrayNormal"},
         {},
         "normal",
         "3",
         ""},
        // Before: the array stayed critical for good and nothing followed DiskAdded.
        {"a stale member is resynchronised",
         "32M",
         {"raid1", "0,1"},
         {},
         {},
         {{{"sleep", "300"}},
          {{"lab", "unplug", "1"}},
          {{"wait", "DegradedArray"}},
          {{"lab", "plug", "1"}}},
         {"DegradedArray", "MemberStale", "ResyncStarted", "ArrayNormal"},
         {"RebuildStarted"},
         "normal",
         "1",
         ""},
        // Before: the same, for RAID 5.
        {"a stale RAID 5 member is recomputed in place",
         "32M",
         {"raid5", "0,1,2"},
         {},
         {},
         {{{"sleep", "300"}},
          {{"lab", "unplug", "1"}},
          {{"wait", "DegradedArray"}},
          {{"lab", "plug", "1"}}},
         {"DegradedArray", "MemberStale", "RebuildStarted", "ArrayNormal"},
         {"RebuildFailed"},
         "normal",
         "1",
         ""},
        // Before: no MemberStale either (the row waits for it).
        {"--no-auto-resync leaves a stale member to a person",
         "32M",
         {"raid1", "0,1"},
         {},
         {"--no-auto-resync"},
         {{{"sleep", "300"}},
          {{"lab", "unplug", "1"}},
          {{"wait", "DegradedArray"}},
          {{"lab", "plug", "1"}},
          {{"wait", "MemberStale"}},
          {{"sleep", "1000"}}},
         {"MemberStale"},
         {"ResyncStarted"},
         "critical",
         "1",
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Four disks are enough for every row: a mirror on 0 and 1 leaves 2 and 3 as spares, and
        // RAID 5 uses 0 to 2. The new machine also gives each row an empty log.
        LabMachine m(4, row.size);
        ASSERT_TRUE(m.Ok());
        Use(m);
        std::vector<std::string> create{"create",  "data",        "--level", row.create[0],
                                        "--disks", row.create[1], "--yes"};
        ASSERT_EQ(Tool(create).exitCode, 0);
        // Uses EXPECT, so a failed step is recorded while the row runs on to the point where its
        // monitor is stopped.
        const auto run = [&](const Step &step) {
            const std::string &kind = step.words[0];
            const std::vector<std::string> rest(step.words.begin() + 1, step.words.end());
            if (kind == "lab") {
                const ProcessResult r = m.Lab(rest);
                EXPECT_EQ(r.exitCode, 0) << r.err;
            } else if (kind == "tool") {
                const ProcessResult r = Tool(rest);
                EXPECT_EQ(r.exitCode, 0) << r.err;
            } else if (kind == "wait") {
                EXPECT_TRUE(WaitFor(rest[0], 1, 60)) << rest[0] << "\n" << ReadFile(log_);
            } else {
                // Any word not handled above ends here as a sleep; text that is not a number makes
                // stoi throw.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest[0])));
            }
        };
        for (const Step &step : row.before) {
            run(step);
        }
        const Background monitor = StartMonitor(row.flags);
        for (const Step &step : row.faults) {
            run(step);
        }
        // The outcome is kept and asserted only after the monitor is stopped, so that a timeout
        // still ends it in order and the log printed with the failure is complete.
        const bool reached = WaitFor(row.events.back(), 1, 60);
        kill(monitor.pid, SIGTERM);
        EXPECT_EQ(WaitProcess(monitor), 0);
        EXPECT_TRUE(reached) << ReadFile(log_);
        const auto events = LoggedEvents(log_);
        EXPECT_TRUE(InOrder(events, row.events)) << ReadFile(log_);
        for (const std::string &name : row.absent) {
            EXPECT_EQ(Count(events, name), 0) << name << "\n" << ReadFile(log_);
        }
        const auto arrays = m.Json({"arrays", "--json"})["arrays"];
        ASSERT_EQ(arrays.size(), 1u);
        EXPECT_EQ(arrays[0]["state_name"], row.state) << arrays;
        EXPECT_TRUE(Contains(arrays[0]["members"].dump(), row.member)) << arrays[0]["members"];
        // False for "", whose first character is the terminator. The first entry is the spare
        // added first, disk 2; disk 3 has left the list by becoming a member.
        if (*row.spareState) {
            const auto listed =
                nlohmann::json::parse(Tool({"spare", "list", "--json"}).out)["spares"];
            ASSERT_FALSE(listed.empty());
            EXPECT_EQ(listed[0]["state"], row.spareState) << listed;
        }
    }
}

// One carer per machine at all times: a console server that watched while a
// monitor cared takes the care over when the monitor dies.
// Before: serve tried for the lock only at start, and the array was left alone.
TEST_F(MonitorEndToEnd, ServeTakesOverTheCareWhenTheMonitorDies) {
    LabMachine m(5, "32M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "data", "--level", "raid10", "--disks", "0,1,2,3", "--yes"}).exitCode,
              0);
    ASSERT_EQ(Tool({"spare", "add", "4"}).exitCode, 0);
    const Background monitor = StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::string> all{"--machine", m.Dir()};
    for (const std::string &a : WithFiles({"serve", "--listen", "127.0.0.1:0", "--token-file",
                                           home_ + "/serve.token", "--interval", "0.1"})) {
        all.push_back(a);
    }
    const Background serve = StartProcess(TkraidBinary(), all, home_ + "/serve.out");
    std::string out;
    // Waits for the console's address, and the notice about the running monitor must be in the
    // output by then. This makes sure that serve met a held lock and began as a watcher.
    for (int i = 0; i < 3000 && !Contains(out, "The console is at"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = ReadFile(serve.outPath);
    }
    EXPECT_TRUE(Contains(out, "A monitor runs on this machine")) << out;
    // Killed outright, so the lock must come free through the death of the process, without any
    // tidying up. The disk is pulled only after the monitor is reaped; the whole repair is
    // therefore the work of serve.
    kill(monitor.pid, SIGKILL);
    WaitProcess(monitor);
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    const bool normal = WaitFor("ArrayNormal", 1, 60);
    kill(serve.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(serve), 0);
    ASSERT_TRUE(normal) << ReadFile(log_);
    EXPECT_TRUE(InOrder(LoggedEvents(log_),
                        {"CareTakenOver", "SpareActive", "RebuildStarted", "ArrayNormal"}))
        << ReadFile(log_);
    EXPECT_TRUE(Contains(ReadFile(log_), "tkraid serve (process")) << ReadFile(log_);
}

// A spare entry that names an array member is reported and kept, not dropped
// in the first round; a broken configuration file is said once, not every
// round; a spare that holds the system is listed as such, not "in use".
TEST_F(MonitorEndToEnd, SpareEntriesThatCannotServe) {
    LabMachine m(4, "32M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "data", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    const auto disks = m.Json({"disks", "--json"})["disks"];
    ASSERT_GE(disks.size(), 1u);
    const std::string config = home_ + "/tkraid.toml";
    // dump() yields the strings with quotes and escapes, which TOML accepts as they stand.
    std::ofstream(config) << "[[spare]]\nmodel = " << disks[0]["model"].dump()
                          << "\nserial = " << disks[0]["serial"].dump() << "\n";
    const ProcessResult once = m.Tool(MonitorArgs({"--once"}));
    EXPECT_EQ(once.exitCode, 0) << once.err;
    EXPECT_EQ(Count(LoggedEvents(log_), "SpareInUse"), 1) << ReadFile(log_);
    // The entry has to be in the file still: the monitor takes out a spare it has used, but must
    // not mistake this one for such a spare.
    EXPECT_TRUE(Contains(ReadFile(config), disks[0]["serial"].get<std::string>()))
        << "the entry was dropped: " << ReadFile(config);

    // The missing bracket makes the file unreadable as TOML, and the monitor starts with it in
    // this state.
    std::ofstream(config) << "[[spare]\nmodel = \n";
    const Background monitor = StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // some twenty rounds
    kill(monitor.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(monitor), 0);
    const std::string out = ReadFile(monitor.outPath);
    // Counts the complaint in the monitor's output; over the rounds of that second it must appear
    // exactly once.
    std::size_t said = 0;
    for (auto at = out.find("keeping the spares read before"); at != std::string::npos;
         at = out.find("keeping the spares read before", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << out;

    // Opening empties the broken file, so that `spare add` starts from settings it can read.
    std::ofstream(config) << "";
    ASSERT_EQ(Tool({"spare", "add", "3"}).exitCode, 0);
    // The disk becomes a system disk after it was listed as a spare, so the state has to be worked
    // out when the list is shown, not when the entry was made.
    ASSERT_EQ(m.Lab({"os-disk", "3"}).exitCode, 0);
    const auto listed = nlohmann::json::parse(Tool({"spare", "list", "--json"}).out)["spares"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["state"], "system disk") << listed;
}

// A second monitor with --standby waits for the care lock and takes over when
// the first dies.
TEST_F(MonitorEndToEnd, StandbyMonitorTakesOverTheCare) {
    LabMachine m(3, "32M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "data", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(Tool({"spare", "add", "2"}).exitCode, 0);
    const Background first = StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Background standby = StartMonitor({"--standby"});
    std::string out;
    // The first monitor may die only once the second is really standing by. Killed earlier, it
    // would leave the lock free and the second would start as an ordinary monitor, without
    // CareTakenOver.
    for (int i = 0; i < 3000 && !Contains(out, "Standing by"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = ReadFile(standby.outPath);
    }
    kill(first.pid, SIGKILL);
    WaitProcess(first);
    // Pulled when the first monitor is already gone, so the rebuild can only be the work of the
    // one that stood by.
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    const bool normal = WaitFor("ArrayNormal", 1, 60);
    kill(standby.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(standby), 0);
    EXPECT_TRUE(Contains(out, "Standing by: process ")) << out;
    ASSERT_TRUE(normal) << ReadFile(log_);
    EXPECT_TRUE(InOrder(LoggedEvents(log_), {"CareTakenOver", "SpareActive", "ArrayNormal"}))
        << ReadFile(log_);
}

// The monitor keeps the controllers open from round to round: a disk pulled
// meanwhile shows at the next round, and so does a controller that stops
// offering the tool and one that offers it again.
TEST_F(MonitorEndToEnd, KeptControllersFollowTheMachine) {
    LabMachine m(2, "16M", 2);
    ASSERT_TRUE(m.Ok());
    Use(m);
    // The array is placed on controller 1, so a mix-up with controller 0, the usual first, would
    // show in the events.
    ASSERT_EQ(
        Tool({"--controller", "1", "create", "m", "--level", "raid1", "--disks", "0,1", "--yes"})
            .exitCode,
        0);
    const Background monitor = StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m.Lab({"--controller", "1", "unplug", "1"}).exitCode, 0);
    // Each change is made only after the one before has been logged. Made and undone between two
    // rounds, it would leave no trace for the monitor to report.
    EXPECT_TRUE(WaitFor("DegradedArray", 1, 30));
    EXPECT_EQ(m.Lab({"--controller", "1", "set-status", "0x10000"}).exitCode, 0);
    EXPECT_TRUE(WaitFor("ControllerDisappeared", 1, 30));
    EXPECT_EQ(m.Lab({"--controller", "1", "set-status", "0"}).exitCode, 0);
    EXPECT_TRUE(WaitFor("ControllerAppeared", 1, 30));
    kill(monitor.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(monitor), 0);
    const std::string log = ReadFile(log_);
    EXPECT_TRUE(InOrder(LoggedEvents(log_), {"DiskRemoved", "DegradedArray",
                                             "ControllerDisappeared", "ControllerAppeared"}))
        << log;
    EXPECT_TRUE(Contains(log, "\"event\":\"ControllerDisappeared\",\"severity\":\"critical\","
                              "\"controller\":1"))
        << log;
}

// --once is for scripts: care that failed makes it exit non-zero, even when a
// second spare then did the work; a --program that cannot run is refused at start.
TEST_F(MonitorEndToEnd, OnceSaysWhenCareFailedAndProgramIsChecked) {
    LabMachine m(4, "32M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "data", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(Tool({"spare", "add", "2"}).exitCode, 0);
    ASSERT_EQ(Tool({"spare", "add", "3"}).exitCode, 0);
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);

    // Built with WithFiles because MonitorArgs already names the recorder as the program.
    const auto withProgram = [&](const std::string &program) {
        return m.Tool(WithFiles({"monitor", "--once", "--no-syslog", "--program", program}));
    };
    // Three unusable programs: a path that does not exist, a folder, and a bare name, which is
    // refused although a shell would find it.
    for (const std::string &bad : {home_ + "/no-such-program", home_, std::string("sh")}) {
        const ProcessResult refused = withProgram(bad);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(Contains(refused.err, "--program: ")) << refused.err;
    }
    // A newly created file has no execute permission, and here none is added, unlike for the
    // recorder.
    std::ofstream(home_ + "/plain") << "#!/bin/sh\n";
    EXPECT_TRUE(Contains(withProgram(home_ + "/plain").err, "is not executable"));
    // No log means that the refusals came before the first round. So the array is still degraded
    // and both spares are unused for the part that follows.
    EXPECT_FALSE(fs::exists(log_)) << "nothing was watched";

    ASSERT_EQ(m.Lab({"fault", "CreateDiskArray", "--after", "0"}).exitCode, 0);
    const ProcessResult once = m.Tool(MonitorArgs({"--once"}));
    // Disk 2 is refused, which logs RebuildFailed; disk 3 then brings the array back to normal.
    // The status is 1 all the same, since one attempt at care failed.
    EXPECT_EQ(once.exitCode, 1) << once.err;
    EXPECT_TRUE(InOrder(LoggedEvents(log_), {"RebuildFailed", "ArrayNormal"})) << ReadFile(log_);
    EXPECT_TRUE(Contains(ReadFile(log_), "the controller did not take disk 2")) << ReadFile(log_);
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["state_name"], "normal");
}

// A --program that hangs (and leaves a child of its own) holds up neither
// the care nor the stop, and goes whole at the stop. Its time limit is far
// beyond every wait here, so that a care or a stop that waited for it could
// not pass on a slow machine either.
TEST_F(MonitorEndToEnd, HangingProgramDoesNotStallCare) {
    LabMachine m(3, "32M");
    ASSERT_TRUE(m.Ok());
    Use(m);
    ASSERT_EQ(Tool({"create", "data", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(Tool({"spare", "add", "2"}).exitCode, 0);
    const std::string pids = home_ + "/pids";
    const std::string hang = home_ + "/hang";
    // Each run starts a child in the background, notes the child's pid and then sleeps itself. The
    // file thus holds one line per run, and its pids tell whether the children were ended too.
    std::ofstream(hang) << "#!/bin/sh\nsleep 600 &\necho $! >> '" << pids << "'\nsleep 600\n";
    fs::permissions(hang, fs::perms::owner_all);
    // The waits below allow a quarter of this, 100 s. Care or a stop that waited for the program
    // would need the full 400 s and miss that bound.
    constexpr int kProgramLimit = 400; // seconds
    std::vector<std::string> all{"--machine", m.Dir()};
    // Put together by hand, since MonitorArgs would name the recorder instead of the hanging
    // script.
    for (const std::string &a :
         WithFiles({"monitor", "--interval", "0.05", "--stalled-after", "1", "--no-syslog",
                    "--program", hang, "--program-timeout", std::to_string(kProgramLimit)})) {
        all.push_back(a);
    }
    const Background monitor = StartProcess(TkraidBinary(), all, home_ + "/hang-monitor.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    const bool normal = WaitFor("ArrayNormal", 1, kProgramLimit / 4);
    // Times the stop alone, from the signal to the reaped process; how long the rebuild took does
    // not enter into it.
    const auto stopAt = Clock::now();
    kill(monitor.pid, SIGTERM);
    EXPECT_EQ(WaitProcess(monitor), 0);
    const double stopping = std::chrono::duration<double>(Clock::now() - stopAt).count();
    ASSERT_TRUE(normal) << "care waited for the program: " << ReadFile(log_);
    EXPECT_LT(stopping, kProgramLimit / 4) << "the stop waited for the program's queue";
    std::istringstream lines(ReadFile(pids));
    int runs = 0;
    for (std::string line; std::getline(lines, line);) {
        ++runs;
        const pid_t pid = std::stoi(line);
        // Signal 0 delivers nothing and only tells whether the process exists. The child is not
        // the test's own, and a dead process still counts as existing until it is reaped, so up to
        // 10 s (500 times 20 ms) are allowed.
        for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(kill(pid, 0), 0) << "the program's child " << pid << " outlived it";
        // After a failure the sleeper is removed here, so that it does not outlive the test by up
        // to ten minutes.
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
        }
    }
    // The programs run one after another: the first run was still hanging when the stop came, so
    // the later events, ArrayNormal among them, had started none.
    EXPECT_EQ(runs, 1) << "the first event's run still held the queue at the stop";
}

} // namespace
} // namespace tkraid::testing

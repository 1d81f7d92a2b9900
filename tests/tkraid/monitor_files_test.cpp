// The monitor's files: the spares' configuration, the event log, the metrics
// text (checked by promtool where it is installed), and its option parsers.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include <fmt/format.h>

#include "command_line.h"
#include "delivery.h"
#include "event_log.h"
#include "format.h"
#include "mail.h"
#include "metrics.h"
#include "metrics_server.h"
#include "session.h"
#include "spares.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so each one starts with a TempDir of its
// own and may reuse names such as tkraid.toml.
class MonitorFiles : public ::testing::Test {
protected:
    std::string Path(const char *name) const { return dir_.Inside(name); }
    // Binary mode keeps line ends as given, for tests that compare bytes. The stream is a
    // temporary that closes at the end of the statement, so the text is on disk before the next
    // call reads it. An existing file is replaced.
    void Write(const char *name, const std::string &text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    TempDir dir_{"monitor-files"};
};

// Quotes, backslashes, tabs, DEL and control bytes have to come back unchanged through the file's
// quoting. The third array name has 16 characters, the longest one accepted.
TEST_F(MonitorFiles, SparesRoundTripWithAwkwardText) {
    SpareList list;
    list.spares = {{"ST3160812AS", "5LS \"quoted\" \\ back", ""},
                   {"Maxtor 6Y080M0", "Y2\tTAB", "db mirror"},
                   {"DEL\x7F\x01", "CTL\x1F\r", "sixteen-chars-16"}};
    // The file does not exist yet: the change is handed a list to edit, and the result creates the
    // file.
    ChangeSpares(Path("tkraid.toml"), [&](SpareList &now) { now = list; });
    const SpareList back = LoadSpares(Path("tkraid.toml"));
    // The loop below indexes up to 2, so a shorter list has to stop the test here.
    ASSERT_EQ(back.spares.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.spares[i].model, list.spares[i].model);
        EXPECT_EQ(back.spares[i].serial, list.spares[i].serial);
        EXPECT_EQ(back.spares[i].array, list.spares[i].array);
    }
    EXPECT_NE(back.Find("Maxtor 6Y080M0", "Y2\tTAB"), nullptr);
    // A spare is a model and a serial together, never either on its own.
    EXPECT_EQ(back.Find("Maxtor 6Y080M0", "other"), nullptr);
    EXPECT_EQ(back.Find("ST3160812AS", "Y2\tTAB"), nullptr);
    // No temporary file is left behind; the lock file stays for the next writer.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tkraid.toml", "tkraid.toml.lock"}));
    // A missing file is an empty list, not a failure.
    EXPECT_TRUE(LoadSpares(Path("absent.toml")).spares.empty());
}

TEST_F(MonitorFiles, BadConfigurationNamesFileAndLine) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[[spare]]\nmodel = \"M\"\n", "needs a non-empty \"serial\""},
        {"\n\n[[spare]]\nmodel = \"M\"\nserial = \"S\"\narray = 5\n", "line 3"},
        {"spare = 3\n", "list of [[spare]] tables"},
        {"[[spare]\n", "line 1"},
        {"[[spare]]\nmodel = \"M\"\nserial = \"S\"\narray = \"seventeen-chars17\"\n",
         "1 to 16 characters"},
        {"[[spare]]\nmodel = \"M\"\nserial = \"S\"\narray = \"\"\n", "1 to 16 characters"},
    };
    for (const auto &[text, expected] : cases) {
        Write("bad.toml", text);
        try {
            LoadSpares(Path("bad.toml"));
            // Records the failure and goes on, so one wrongly accepted text does not hide the
            // results for the rest.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const Failure &f) {
            EXPECT_NE(std::string(f.what()).find(expected), std::string::npos) << f.what();
            EXPECT_NE(std::string(f.what()).find("bad.toml"), std::string::npos) << f.what();
        }
    }
}

// A person's file: comments, keys tkraid does not know, spares in their own
// words. A change touches only the entries that change.
TEST_F(MonitorFiles, SpareChangesKeepTheRestOfTheFileAsWritten) {
    // Spaces inside the header, single quotes and comments are legal TOML that a plain rewrite of
    // the list would lose. They show that the M2 entry is kept as text and not written out again
    // from its parsed values.
    const std::string mine = "# spares of rack 4\n"
                             "[notify]\n"
                             "mail = \"ops@example.org\" # read by our own scripts\n"
                             "\n"
                             "# bay 3\n"
                             "[[spare]]\n"
                             "model = \"M1\"\n"
                             "serial = \"S1\"\n"
                             "bought = 2026-03-01\n"
                             "\n"
                             "# bay 4, keep for the database\n"
                             "[[ spare ]]\n"
                             "model = 'M2'\n"
                             "serial = 'S2'\n"
                             "array = 'db'\n";
    Write("tkraid.toml", mine);
    // One change both removes and adds. ChangeSpares returns the list as saved, with the entry
    // that stayed before the new one.
    const SpareList saved = ChangeSpares(Path("tkraid.toml"), [](SpareList &list) {
        std::erase_if(list.spares, [](const Spare &s) { return s.serial == "S1"; });
        list.spares.push_back({"M3", "S3", ""});
    });
    EXPECT_EQ(saved, (SpareList{{{"M2", "S2", "db"}, {"M3", "S3", ""}}}));
    // Removing S1 takes its header and its keys, including "bought", which tkraid does not know;
    // the comment above it and the blank line after it stay. The new entry goes to the end after a
    // blank line, and its empty array name is left out, since reading array = "" back would be
    // refused.
    EXPECT_EQ(ReadFile(Path("tkraid.toml")),
              "# spares of rack 4\n"
              "[notify]\n"
              "mail = \"ops@example.org\" # read by our own scripts\n"
              "\n"
              "# bay 3\n"
              "\n"
              "# bay 4, keep for the database\n"
              "[[ spare ]]\n"
              "model = 'M2'\n"
              "serial = 'S2'\n"
              "array = 'db'\n"
              "\n"
              "[[spare]]\n"
              "model = \"M3\"\n"
              "serial = \"S3\"\n");
    // A change that changes nothing writes nothing.
    const auto before = fs::last_write_time(Path("tkraid.toml"));
    // The time is compared and not the text, because a rewrite with the same bytes would leave the
    // text equal.
    ChangeSpares(Path("tkraid.toml"), [](SpareList &) {});
    EXPECT_EQ(fs::last_write_time(Path("tkraid.toml")), before);
}

// A file that does not parse, or whose spares cannot be changed without
// touching more, is left byte for byte as it was, and the writer is told.
TEST_F(MonitorFiles, SpareChangesNeverWriteOverWhatTheyCannotRead) {
    const auto add = [](SpareList &list) { list.spares.push_back({"M9", "S9", ""}); };
    const auto remove = [](SpareList &list) { list.spares.clear(); };
    // The first two texts do not parse: a header without its second bracket, and a key given
    // twice. The inline lists do parse, but they have no [[spare]] table to cut out, and TOML
    // forbids adding one to a list written that way. The row of dots is not a valid key either,
    // yet the message is about nesting, so depth is checked before the parser runs.
    const struct {
        std::string text;
        SpareChange change;
        const char *said;
    } cases[] = {
        {"[[spare]\nmodel = \"M\"\n# my notes\n", add, "line 1"},
        {"[[spare]]\nmodel = \"M\"\nserial = \"S\"\nserial = \"T\"\n", add, "line 4"},
        {"spare = [{model = \"M\", serial = \"S\"}]\n", remove, "[[spare]] table"},
        {"spare = [{model = \"M\", serial = \"S\"}]\n", add, "without breaking it"},
        {"x" + std::string(40, '.') + "x = 1\n", add, "nested more than"},
    };
    for (const auto &c : cases) {
        Write("tkraid.toml", c.text);
        try {
            ChangeSpares(Path("tkraid.toml"), c.change);
            ADD_FAILURE() << "changed: " << c.text;
        } catch (const Failure &f) {
            EXPECT_TRUE(Contains(f.what(), c.said)) << f.what();
        }
        // Checked after the catch, so the file must be unchanged whether or not the change threw.
        EXPECT_EQ(ReadFile(Path("tkraid.toml")), c.text);
    }
}

// A dotted key of 200 000 parts would run the parser's recursion out of
// stack; a file far larger than a configuration is refused unread.
TEST_F(MonitorFiles, ConfigurationsTooDeepOrTooLargeAreRefusedBeforeParsing) {
    // "a" and 200 000 times ".a" make a key of 200 001 parts in about 400 kB. The message expected
    // is about nesting, so this text has to stay under the size limit.
    std::string deep = "a";
    for (int i = 0; i < 200000; ++i) {
        deep += ".a";
    }
    // The second text is a valid spare followed by a comment of 2 << 20, that is 2 097 152,
    // characters. The parser would have nothing against it, so only the size can refuse it.
    const std::pair<std::string, const char *> cases[] = {
        {deep + " = 1\n", "nested more than"},
        {"[[spare]]\nmodel = \"M\"\nserial = \"S\"\n" + std::string(2 << 20, '#'), "larger than"},
    };
    for (const auto &[text, said] : cases) {
        Write("tkraid.toml", text);
        try {
            LoadSpares(Path("tkraid.toml"));
            // Prints the size and not the text, which would flood the output.
            ADD_FAILURE() << "read a file of " << text.size() << " bytes";
        } catch (const Failure &f) {
            EXPECT_TRUE(Contains(f.what(), said)) << f.what();
        }
    }
}

TEST_F(MonitorFiles, MailSettingsAreReadCheckedAndKeptWhenSparesChange) {
    Write("tkraid.toml", "mail = \"admin@example.org\"\nmail_from = \"raid@host.example\"\n"
                         "[[spare]]\nmodel = \"M\"\nserial = \"S\"\n");
    // Changing the spares must leave the mail keys above them in place; they are read back through
    // the other loader.
    ChangeSpares(Path("tkraid.toml"), [](SpareList &list) {
        list.spares.push_back({"M2", "S2", "data"});
    });
    const MailSettings kept = LoadMailSettings(Path("tkraid.toml"));
    // A single string becomes a list of one, so the code that sends needs no second form.
    EXPECT_EQ(kept.to, std::vector<std::string>{"admin@example.org"});
    EXPECT_EQ(kept.from, "raid@host.example");
    EXPECT_EQ(LoadSpares(Path("tkraid.toml")).spares.size(), 2u);
    // The list form, with a dot and a plus sign in the part before the @, both of which have to be
    // accepted.
    Write("list.toml", "mail = [\"a@example.org\", \"b.c+raid@example.org\"]\n");
    EXPECT_EQ(LoadMailSettings(Path("list.toml")).to.size(), 2u);
    EXPECT_TRUE(LoadMailSettings(Path("absent.toml")).to.empty());

    // Anything that could add a header, a recipient or an option is refused.
    for (const char *bad :
         {"admin", "admin@", "@example.org", "a b@example.org",
          "a@example.org\\nBcc: x@evil.example", "<a@example.org>", "a@example.org, b@example.org",
          "-oQ/tmp@example.org", "\\\"a\\\"@x.org", "a@-x.org", "a@x_y.org"}) {
        Write("bad.toml", fmt::format("\n\nmail = \"{}\"\n", bad));
        try {
            LoadMailSettings(Path("bad.toml"));
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const Failure &f) {
            EXPECT_TRUE(Contains(f.what(), "bad.toml line 3")) << f.what();
        }
    }
}

TEST_F(MonitorFiles, MailMessageKeepsDiskTextOutOfItsHeaders) {
    Event e = MakeEvent(1798070000, "DegradedArray", 0, "array 0 \"x\" is degraded.");
    e.severity = Severity::Critical;
    // An array name from a disk: a line end, a header of its own, a byte of the code page.
    e.array = EventArray{0, 3, "x\r\nBcc: evil@example.org\xe9"};
    // The text repeats the raw name, so the body is tested with the same bytes as the subject.
    e.text = "array 0 \"" + e.array->name + "\" is degraded.";
    const MailSettings settings{{"admin@example.org", "ops@example.org"}, "raid@example.org"};
    const std::string message = MailMessage(settings, e, "web1");
    // Up to the first empty line; the + 1 keeps the line end of the last header.
    const std::string headers = message.substr(0, message.find("\n\n") + 1);
    // Compared whole, so an extra header line would show. In the subject the two line-end bytes
    // and the \xe9 each become a question mark, which leaves "Bcc:" as plain words within one
    // line.
    EXPECT_EQ(headers,
              "From: raid@example.org\n"
              "To: admin@example.org, ops@example.org\n"
              "Subject: tkraid on web1: DegradedArray array 0 \"x??Bcc: evil@example.org?\"\n"
              "Date: Wed, 23 Dec 2026 23:53:20 +0000\n"
              "MIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=utf-8\n"
              "Content-Transfer-Encoding: 8bit\n"
              "Auto-Submitted: auto-generated\n");
    EXPECT_TRUE(Contains(message, "DegradedArray (critical) on web1, controller 0")) << message;
    // The body keeps more than the subject does: \xe9 comes out as \xc3\xa9, the same letter in
    // UTF-8, as the charset header announces.
    EXPECT_TRUE(Contains(message, "Bcc: evil@example.org\xc3\xa9\" is degraded.")) << message;
    // With -t sendmail takes the recipients from the headers, which is why a line end in the
    // subject could add one. -oi keeps a line with a single dot from ending the message, and -f
    // sets the envelope sender.
    EXPECT_EQ(SendmailArguments(settings),
              (std::vector<std::string>{"-t", "-oi", "-f", "raid@example.org"}));
    // A critical event is mailed and news is not. TestMessage goes out although no severity was
    // set on it.
    EXPECT_TRUE(WantsMail(e));
    EXPECT_FALSE(WantsMail(MakeEvent(0, "Rebuild20", 0, "")));
    EXPECT_TRUE(WantsMail(MakeEvent(0, "TestMessage", -1, "")));
}

// A sendmail that takes no mail until the test lets it: the sink hands the
// mails over without waiting for it, they go out one at a time in order once
// it may go on, and the sink, when it goes, waits for them and reaps each one.
TEST_F(MonitorFiles, MailGoesOutInTurnWithoutHoldingTheRound) {
    // The script notes its process number in pids first, reads the whole message, waits for the
    // gate file, and only then appends to the mailbox. That way a run can be counted even while it
    // is held up. Its bound is 2400 waits of 0.05 s.
    const std::string gate = Path("go"), mailbox = Path("mailbox"), pids = Path("pids");
    const std::string sendmail = Path("sendmail");
    // Bounded: without the gate it gives up after 120 s and takes nothing.
    Write("sendmail", fmt::format("#!/bin/sh\n"
                                  "echo $$ >> '{}'\n"
                                  "message=$(cat)\n"
                                  "i=0\n"
                                  "while [ ! -e '{}' ]; do\n"
                                  "  i=$((i + 1)); [ $i -gt 2400 ] && exit 75\n"
                                  "  sleep 0.05\n"
                                  "done\n"
                                  "printf '%s\\n.\\n' \"$message\" >> '{}'\n",
                                  pids, gate, mailbox));
    // The file was written as plain text; without the execute permission it could not be started
    // as a program.
    fs::permissions(sendmail, fs::perms::owner_all);
    {
        // The block around the sink matters: its end destroys the sink, and that is what waits for
        // the queue. The empty sender is allowed too.
        const EventSink sink =
            MailSink(MailSettings{{"admin@example.org"}, ""}, sendmail, 300, 300);
        for (const char *name : {"DegradedArray", "ArrayFailed"}) {
            Event e = MakeEvent(1798070000, name, 0, std::string(name) + " happened.");
            // Set by hand, since an event of lower severity might not be mailed and the test would
            // then wait for nothing.
            e.severity = Severity::Critical;
            sink(e);
        }
        sink(MakeEvent(1798070000, "Rebuild20", 0, "not mailed.")); // info: not mailed
        // Both calls came back while sendmail still waits: nothing went out yet.
        EXPECT_FALSE(fs::exists(mailbox));
        // Creating the file lets the waiting script go on. This has to come after the check that
        // the mailbox is absent, or that check would race with the first delivery.
        std::ofstream(gate) << "go";
    } // the sink goes: the queue drains
    // Read only after the sink is gone, when both deliveries have ended and the file is complete.
    const std::string box = ReadFile(mailbox);
    // The events carry no array, so their subjects end right after the name, and the line end in
    // the pattern matches exactly that.
    const auto first = box.find("Subject: tkraid on "), degraded = box.find(": DegradedArray\n"),
               failed = box.find(": ArrayFailed\n");
    ASSERT_NE(first, std::string::npos) << box;
    // If DegradedArray were missing, its position would be npos, the largest value, and this check
    // would fail as well. A missing ArrayFailed would slip through it, hence the separate check
    // below.
    EXPECT_LT(degraded, failed) << "in the order of the events:\n" << box;
    EXPECT_NE(failed, std::string::npos) << box;
    EXPECT_FALSE(Contains(box, "Rebuild20")) << box;
    std::istringstream started(ReadFile(pids));
    int runs = 0;
    for (pid_t pid; started >> pid; ++runs) {
        // Signal 0 delivers nothing and only asks whether the process exists. A process that ended
        // but was not reaped still answers, so ESRCH shows that it was waited for. errno is read
        // only after kill has failed.
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "sendmail " << pid << " not reaped";
    }
    // Two critical events, two runs: the Rebuild20 event must not even have started the program.
    EXPECT_EQ(runs, 2);
}

// A program that hangs, with a child of its own, is ended whole at its time
// limit, and the queue goes on: the run would last ten minutes otherwise.
TEST_F(MonitorFiles, AHangingProgramIsEndedWholeAtItsTimeLimit) {
    const std::string pids = Path("pids"), program = Path("hang");
    // The first sleep runs in the background and its number is recorded; the second holds the
    // shell itself. Ending just the shell would leave the background sleep alive, which is the
    // case tested here.
    Write("hang", fmt::format("#!/bin/sh\nsleep 600 &\necho $! >> '{}'\nsleep 600\n", pids));
    fs::permissions(program, fs::perms::owner_all);
    ProgramQueue queue(program, 1);
    queue.Push(MakeEvent(1798070000, "DegradedArray", 0, "array 0 is degraded."));
    // Far below the 600 s of the script, so a run that merely came to its own end would miss it,
    // and wide enough for a slow machine. The steady clock does not jump when the system time is
    // set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (queue.Pending() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(queue.Pending(), 0u) << "the run outlived its limit";
    std::istringstream started(ReadFile(pids));
    pid_t child = 0;
    ASSERT_TRUE(started >> child) << "the program did not start";
    // Up to 500 waits of 20 ms, about 10 s. The recorded process is a grandchild of the test, so
    // someone else reaps it, and until then kill still finds it even though it has ended.
    for (int i = 0; i < 500 && kill(child, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(kill(child, 0), 0) << "the program's child " << child << " outlived it";
    // Clean-up for the failing case, so that no sleep is left running for ten minutes.
    if (kill(child, 0) == 0) {
        kill(child, SIGKILL);
    }
}

TEST_F(MonitorFiles, EventLogAppendsAndReadsBack) {
    // A quarter of a second is exact both in binary and in the log's milliseconds, so the time can
    // come back equal.
    Event e = MakeEvent(1798070000.25, "DiskRemoved", 0, "disk 1 was removed.");
    e.severity = Severity::Critical;
    e.array = EventArray{0, 4, "na\xefve"}; // not UTF-8, as a name read from a disk can be
    e.disk = EventDisk{1, "ST3160812AS", "5LS"};
    // The test does not create the directory "log"; appending the first event has to.
    AppendEvent(Path("log/events.jsonl"), e);
    AppendEvent(Path("log/events.jsonl"), MakeEvent(1798070001, "TestMessage", -1, "hi"));
    // A line cut off by a crash, then one that is not an event at all.
    std::ofstream(Path("log/events.jsonl"), std::ios::app) << "{\"schema\":1}\n{\"sch";

    // The file now has two events, a third line that is valid JSON but no event, and a fourth
    // without a line end. The third is damaged; the fourth may still be in the middle of being
    // written, so it sets unended and is not counted as damage.
    const EventLogRead read = ReadEvents(Path("log/events.jsonl"));
    ASSERT_EQ(read.events.size(), 2u);
    ASSERT_EQ(read.damaged.size(), 1u);
    EXPECT_EQ(read.damaged[0].line, 3u);
    EXPECT_EQ(read.damaged[0].start, "{\"schema\":1}");
    EXPECT_TRUE(read.unended);
    const Event &back = read.events[0];
    EXPECT_EQ(back.name, "DiskRemoved");
    EXPECT_EQ(back.severity, Severity::Critical);
    EXPECT_DOUBLE_EQ(back.time, e.time);
    ASSERT_TRUE(back.array && back.disk);
    EXPECT_EQ(back.array->id, 4u);
    // The lone \xef is not valid UTF-8 and was replaced by U+FFFD, the bytes EF BF BD, so the log
    // line stays valid JSON text.
    EXPECT_EQ(back.array->name, "na\xef\xbf\xbdve");
    EXPECT_EQ(back.disk->serial, "5LS");
    // -1 stands for no controller and survives the round trip; an array that was not set comes
    // back unset.
    EXPECT_EQ(read.events[1].controller, -1);
    EXPECT_FALSE(read.events[1].array);

    // Reading on from where the last read ended sees only what came since.
    EXPECT_TRUE(ReadEvents(Path("log/events.jsonl"), read.position).events.empty());
    // Supplies the end of the torn line, which now reads {"schema":1}. That is still not an event,
    // so of what came after the saved position only BusChanged counts.
    std::ofstream(Path("log/events.jsonl"), std::ios::app) << "ema\":1}\n";
    AppendEvent(Path("log/events.jsonl"), MakeEvent(1798070002, "BusChanged", 0, "x"));
    const EventLogRead more = ReadEvents(Path("log/events.jsonl"), read.position);
    ASSERT_EQ(more.events.size(), 1u);
    EXPECT_EQ(more.events[0].name, "BusChanged");
}

// A full file system, played by a file size limit: the line that does not
// fit is cut back whole, so the next event still starts a line of its own,
// and a line torn by a crash before is set apart and reported.
TEST_F(MonitorFiles, EventLogLinesLandWholeOrNotAtAll) {
    const std::string log = Path("events.jsonl");
    AppendEvent(log, MakeEvent(1, "DegradedArray", 0, "first"));
    // The size with one whole line, to which the file must return after the append that fails.
    const auto size = fs::file_size(log);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write crosses the limit. Ignored, it lets the
    // write fail with an error that the code can handle.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 20 more bytes hold only the start of an event line, so part of it can reach the file before
    // the limit stops the rest. Only the soft limit is lowered, because an ordinary process could
    // not raise the hard one again.
    small.rlim_cur = size + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool refused = false;
    // The failure is caught here so that the limit and the signal handler are restored below. If
    // it escaped, later tests in this process would run under the small limit.
    try {
        AppendEvent(log, MakeEvent(2, "DegradedArray", 0, "does not fit"));
    } catch (const Failure &f) {
        refused = Contains(f.what(), "DegradedArray was not logged");
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(refused);
    // The same size as before, so the bytes that did fit were taken back.
    EXPECT_EQ(fs::file_size(log), size);

    AppendEvent(log, MakeEvent(3, "DegradedArray", 0, "after"));
    std::ofstream(log, std::ios::app) << "{\"schema\":1,\"ti"; // a crash in mid-line
    // Finds the file ending in mid-line and has to close that line before writing its own;
    // otherwise the two would merge and this event would be lost as well.
    AppendEvent(log, MakeEvent(4, "DegradedArray", 0, "after the crash"));
    const EventLogRead read = ReadEvents(log);
    // The file has four lines: two events, the torn line as number 3, and the event after it.
    // unended is false because the torn line has been given its end.
    ASSERT_EQ(read.events.size(), 3u);
    EXPECT_EQ(read.events[2].text, "after the crash");
    ASSERT_EQ(read.damaged.size(), 1u);
    EXPECT_EQ(read.damaged[0].line, 3u);
    EXPECT_FALSE(read.unended);
}

TEST_F(MonitorFiles, EventLineSchema) {
    // Array index 1 and id 7 differ on purpose, so a mix-up of the two would show in the line.
    Event e = MakeEvent(0, "NewArray", 2, "array 1 \"x\" appeared.");
    e.array = EventArray{1, 7, "x"};
    // The whole line is compared, so names, order and number format are fixed for programs that
    // read the log. An absent disk is written as null and not left out, and the time appears both
    // as text and as a number.
    EXPECT_EQ(EventJsonLine(e),
              "{\"schema\":1,\"time\":\"1970-01-01T00:00:00.000Z\",\"unix_time\":0.0,"
              "\"event\":\"NewArray\",\"severity\":\"info\",\"controller\":2,"
              "\"array\":{\"index\":1,\"id\":7,\"name\":\"x\"},\"disk\":null,"
              "\"text\":\"array 1 \\\"x\\\" appeared.\"}");
}

// One controller with what the metrics text finds hard: characters that need escaping in labels, a
// disk marked as failed, an array being rebuilt and one with a member gone.
Snapshot MetricsMachine() {
    Snapshot s;
    s.time = 1798070000;
    ControllerState c;
    c.disks = {DiskState{0, "M \"0\"", "S0\\", 1000, false}, DiskState{1, "M1", "S1", 1000, false},
               DiskState{2, "M2", "S2", 1000, true}, DiskState{3, "M3", "S3", 1000, false, true}};
    ArrayState a;
    // A quote, a line end and a byte that is not UTF-8. In a label the first two have to be
    // escaped, and the last becomes a question mark.
    a.name = "we\"ird\nname\xff";
    a.raidType = 1;
    a.state = 4;
    a.members = {0, 1};
    a.sizeSectors = 900;
    a.task = TaskState{3, 37, 333, 0, 0};
    // A mirror with one member gone, whose task reports more than all of it.
    ArrayState degraded;
    degraded.index = 1;
    degraded.arrayId = 1;
    degraded.name = "deg";
    degraded.raidType = 1;
    degraded.state = kStateCritical;
    degraded.members = {1, -1};
    degraded.sizeSectors = 900;
    // 130 percent and position 950 of 900 sectors: by either measure more than the whole, which a
    // ratio must not show.
    degraded.task = TaskState{4, 130, 950, 0, 0};
    c.arrays = {a, degraded};
    s.controllers = {c};
    return s;
}

TEST_F(MonitorFiles, MetricsShowStatesProgressAndSpares) {
    const Snapshot s = MetricsMachine();
    SpareList spares;
    // The first spare matches disk 2 by model and serial and counts as free; the second matches no
    // disk and counts as missing.
    spares.spares = {{"M2", "S2", ""}, {"GONE", "X", ""}};
    const std::map<std::string, unsigned long> counts{{"DegradedArray", 2}};
    const std::string text = RenderMetrics({&s, &spares, &counts, 1, false, {}});
    // The labels as they must stand in the text, one level of C++ escaping removed: a backslash
    // before the quote, and a backslash with the letter n in place of the line end.
    const std::string labels = "controller=\"0\",array=\"0\",name=\"we\\\"ird\\nname?\"";
    const std::string other = "controller=\"0\",array=\"1\",name=\"deg\"";
    for (const std::string &line :
         {"tkraid_array_state{" + labels + ",state=\"rebuilding\"} 1\n",
          "tkraid_array_state{" + labels + ",state=\"normal\"} 0\n",
          "tkraid_array_task_progress_ratio{" + labels + ",task=\"rebuilding\"} 0.37\n",
          "tkraid_array_disks{" + labels + ",state=\"active\"} 2\n",
          "tkraid_array_disks{" + labels + ",state=\"missing\"} 0\n",
          "tkraid_array_disks{" + other + ",state=\"active\"} 1\n",
          "tkraid_array_disks{" + other + ",state=\"missing\"} 1\n",
          "tkraid_array_disks_required{" + other + "} 2\n",
          "tkraid_array_task_progress_ratio{" + other + ",task=\"resynchronising\"} 1\n",
          std::string("tkraid_spares{state=\"free\"} 1\n"),
          std::string("tkraid_spares{state=\"missing\"} 1\n"),
          std::string("tkraid_events_total{event=\"DegradedArray\"} 2\n"),
          std::string("model=\"M \\\"0\\\"\",serial=\"S0\\\\\",role=\"member\"} 1\n"),
          std::string("serial=\"S2\",role=\"spare\"} 1\n"),
          std::string("serial=\"S3\",role=\"failed\"} 1\n"),
          std::string("tkraid_disk_state{controller=\"0\",disk=\"3\",state=\"failed\"} 1\n"),
          std::string("tkraid_disk_state{controller=\"0\",disk=\"3\",state=\"ok\"} 0\n"),
          std::string("tkraid_disk_state{controller=\"0\",disk=\"0\",state=\"ok\"} 1\n"),
          std::string("tkraid_monitor_up 1\n")}) {
        // Several patterns begin in the middle of a line, to leave out labels that do not matter
        // here. The line end after the value keeps a 1 from also matching 10 or 1.5. The task at
        // 37 percent gives 0.37, and the one at 130 is capped at 1.
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
    // Stopped: nobody watches, what the last round read stays for the record.
    const std::string stopped = RenderMetrics({&s, &spares, &counts, 0, true, {}});
    EXPECT_TRUE(Contains(stopped, "tkraid_monitor_up 0\n")) << stopped;
    EXPECT_TRUE(Contains(stopped, "tkraid_monitor_last_round_timestamp_seconds 1798070000\n"));

    // Takes a directory and chooses the file name tkraid.prom itself.
    WriteTextfile(dir_.Path(), text);
    EXPECT_EQ(tkraid::testing::ReadFile(Path("tkraid.prom")), text);
    // Skipping leaves the test here, so the checks that need no promtool come first and still
    // count without it.
    if (!fs::exists("/usr/bin/promtool")) {
        GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    }
    // promtool reads the metrics from its standard input, so a shell is needed for the
    // redirection.
    const auto check = tkraid::testing::RunProcess(
        "/usr/bin/sh", {"-c", "promtool check metrics < " + Path("tkraid.prom")});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const SpareList none;
    // The state before a first round: no snapshot, no counts and an empty list of spares. The text
    // must still be valid for promtool.
    Write("empty.prom", RenderMetrics({nullptr, &none, nullptr, 0, false, {}}));
    const auto empty = tkraid::testing::RunProcess(
        "/usr/bin/sh", {"-c", "promtool check metrics < " + Path("empty.prom")});
    EXPECT_EQ(empty.exitCode, 0) << empty.out << empty.err;
}

TEST(MonitorOptions, DurationsAndListenAddresses) {
    // The suffix multiplies the number: 7 times 86400 seconds for days, 1.5 times 60 for minutes,
    // and without a suffix the number is seconds already. Fractions are accepted.
    EXPECT_EQ(ParseDuration("7d"), 7 * 86400.0);
    EXPECT_EQ(ParseDuration("12h"), 12 * 3600.0);
    EXPECT_EQ(ParseDuration("1.5m"), 90.0);
    EXPECT_EQ(ParseDuration("45"), 45.0);
    // Zero is refused along with negative values, as are a unit without a number, an unknown unit,
    // a space before the unit, and "nan", which a number parser may well accept.
    for (const char *bad : {"", "d", "0", "-5m", "7w", "5 m", "nan", "1e30"}) {
        EXPECT_EQ(ParseDuration(bad), std::nullopt) << bad;
    }

    // A port on its own means loopback, so listening on other interfaces takes a host written out
    // by the user.
    const auto plain = ParseListenAddress("9105");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, 9105);
    // The brackets keep the colons of the address apart from the one before the port, and the host
    // comes back without them.
    const auto v6 = ParseListenAddress("[::1]:80");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_TRUE(IsLoopback(v6->host));
    for (const char *host : {"127.0.0.1", "127.255.0.9", "localhost", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(IsLoopback(host)) << host;
    }
    // Loopback by the address, not by how its text starts.
    for (const char *host :
         {"0.0.0.0", "10.127.0.1", "128.0.0.1", "::", "localhost.example", "127.0.0.1.example",
          "127.evil.example", "127.0.0.256", "127.0.0", "1270.0.0.1", "::2"}) {
        EXPECT_FALSE(IsLoopback(host)) << host;
    }
    // 65535 is the largest port; 65536, one more, is in the refused list below, as is 123456,
    // which would be a port on its own.
    const auto highest = ParseListenAddress("host:65535");
    ASSERT_TRUE(highest);
    EXPECT_EQ(highest->port, 65535);
    for (const char *bad : {"", ":80", "host:", "host:65536", "host:99999", "host:8x", "123456"}) {
        EXPECT_EQ(ParseListenAddress(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace tkraid::testing

namespace tkraid::testing {
namespace {

// The C runtime's rules for splitting a command line (the first argument
// included, as CommandLineToArgvW treats it after the program name).
std::vector<std::string> SplitLikeTheRuntime(const std::string &line) {
    // Works as the counterpart of WindowsCommandLine: the test quotes a list of arguments, splits
    // the line here and expects the same list. Each turn of the outer loop skips blanks and
    // collects one argument.
    std::vector<std::string> out;
    std::size_t i = 0;
    // Does no range check; the callers test the index against the size first.
    const auto blank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
    while (true) {
        while (i < line.size() && blank(i)) {
            ++i;
        }
        if (i == line.size()) {
            return out;
        }
        std::string arg;
        bool inQuotes = false;
        // A blank ends the argument only outside quotes, which is how "two words" stays in one
        // piece.
        while (i < line.size() && (inQuotes || !blank(i))) {
            // Backslashes are counted first, because what they mean depends on whether a quote
            // follows.
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Before a quote, two backslashes stand for one. An odd one left over makes the
                // quote a plain character, an even count lets it open or close quoting: three
                // backslashes and a quote give one backslash and a literal quote.
                arg.append(slashes / 2, '\\');
                if (slashes % 2) {
                    arg += '"';
                } else {
                    inQuotes = !inQuotes;
                }
                ++i;
            } else {
                // Without a quote behind them the backslashes stand for themselves, as in C:\tk.
                // The line or the argument may end right after them, so both are tested again
                // before the next character is taken.
                arg.append(slashes, '\\');
                if (i < line.size() && (inQuotes || !blank(i))) {
                    arg += line[i++];
                }
            }
        }
        // Also reached with an empty string: a pair of quotes enters the loop above, adds nothing,
        // and still counts as an argument.
        out.push_back(arg);
    }
}

TEST(MonitorOptions, WindowsCommandLinesGiveTheArgumentsBack) {
    // The hard cases are empty arguments, quotes inside an argument, and backslashes at the end of
    // one that needs quoting, where a single backslash would turn the closing quote into a literal
    // one. Percent signs, carets and ampersands mean nothing to these rules and must come through
    // unchanged.
    const std::vector<std::vector<std::string>> cases{
        {"C:\\tk\\tkraid.exe", "rebuild", "data", "--disk", "2"},
        {"prog", "two words", "", "tab\there"},
        {"prog", "quote\"inside", "\"", "ends with \\", "C:\\dir\\", "a\\\\\"b"},
        {"prog", "x\" & del *.* & \"", "%PATH%", "^&|<>"},
    };
    for (const auto &args : cases) {
        EXPECT_EQ(SplitLikeTheRuntime(WindowsCommandLine(args)), args) << WindowsCommandLine(args);
    }
}

} // namespace
} // namespace tkraid::testing

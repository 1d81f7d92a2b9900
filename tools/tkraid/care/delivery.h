// Where the monitor delivers its events besides the event log: a program of
// the administrator's, the system log, standard error.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mail.h"
#include "monitor_os.h"
#include "watcher.h"

namespace tkraid {

// The arguments and environment a --program gets for an event:
// `EVENT ARRAY [DISK]` (ARRAY is the array's index, "-" when the event is
// not about one; DISK only when it is about a disk) and TKRAID_* variables
// with every field of the event.
std::vector<std::string> ProgramArguments(const Event &event);
Environment ProgramEnvironment(const Event &event);

// Runs an administrator's program for each event, never through a shell, on
// a thread of its own so that a slow program holds up neither the rounds nor
// the care: the events wait in a bounded queue and the program sees them in
// order, one at a time, each run limited to `timeout` seconds in a process
// group of its own that is ended whole at the limit. A full queue drops the
// newest events and counts them.
class ProgramQueue {
public:
    static constexpr std::size_t kCapacity = 256;

    ProgramQueue(std::string program, double timeout, std::size_t capacity = kCapacity);
    // Gives the queue kStopGrace seconds to drain, then asks the running
    // program to stop (ending its group 2 s later) and drops what is left,
    // saying so on standard error.
    ~ProgramQueue();
    ProgramQueue(const ProgramQueue &) = delete;
    ProgramQueue &operator=(const ProgramQueue &) = delete;

    static constexpr double kStopGrace = 5;

    void Push(const Event &event);
    // Events dropped since start because the queue was full.
    unsigned long Dropped() const;
    // Events waiting or being delivered.
    std::size_t Pending() const;

private:
    void Run();
    void RunOne(const Event &event);
    bool Stopping() const;

    std::string program_;
    double timeout_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> queue_;
    bool running_ = false; // an event is being delivered
    bool stopping_ = false;
    unsigned long dropped_ = 0;
    std::thread thread_;
};

// The sink that puts each event into the queue.
EventSink ProgramSink(const std::shared_ptr<ProgramQueue> &queue);

// Appends each event to the event log; a failed write goes to standard error.
EventSink LogSink(const std::string &path);

// Mails each event that WantsMail() to the configured addresses, through
// `sendmail` (the system's, /usr/sbin/sendmail) started directly with the
// message on its standard input; waits at most `timeout` seconds for it.
inline constexpr const char *kSendmail = "/usr/sbin/sendmail";
EventSink MailSink(const MailSettings &settings, const std::string &sendmail = kSendmail,
                   double timeout = 60);

EventSink SystemLogSink();

// One line per event on standard error (--foreground).
EventSink StderrSink();

} // namespace tkraid

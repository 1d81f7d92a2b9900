// Where the monitor delivers its events besides the event log: a program of
// the administrator's, the system log, standard error.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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

// Hands events to a slow receiver (a program, sendmail) on a thread of its
// own, so that it holds up neither the rounds nor the care: the events wait
// in a bounded queue and the receiver gets them in order, one at a time. A
// full queue drops the newest events and counts them.
class DeliveryQueue {
public:
    static constexpr std::size_t kCapacity = 256;
    // Delivers one event on the queue's thread; `stopping` turns true when the
    // queue is closing and the delivery should end soon.
    using Deliver = std::function<void(const Event &event, const std::function<bool()> &stopping)>;

    // `receiver` names it in messages ("/usr/local/bin/page", "sendmail"),
    // `dropNote` ends the message about dropped events (where they are counted).
    DeliveryQueue(std::string receiver, Deliver deliver, double stopGrace,
                  std::size_t capacity = kCapacity, std::string dropNote = "");
    // Gives the queue `stopGrace` seconds to drain, then asks the delivery
    // under way to stop and drops what is left, saying so on standard error.
    virtual ~DeliveryQueue();
    DeliveryQueue(const DeliveryQueue &) = delete;
    DeliveryQueue &operator=(const DeliveryQueue &) = delete;

    void Push(const Event &event);
    // Events dropped since start because the queue was full.
    unsigned long Dropped() const;
    // Events waiting or being delivered.
    std::size_t Pending() const;

private:
    void Run();
    bool Stopping() const;

    std::string receiver_;
    std::string dropNote_;
    Deliver deliver_;
    double stopGrace_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> queue_;
    bool running_ = false; // an event is being delivered
    bool stopping_ = false;
    unsigned long dropped_ = 0;
    std::thread thread_;
};

// Waits for `child` at most `timeout` seconds, and 2 s more once `stopping`
// turns true (it is asked to stop then); ends it, with its group, at either
// limit. Returns its exit code, -1 when a signal or a limit ended it.
int WaitDelivery(ChildProcess &child, double timeout, const std::function<bool()> &stopping);

// Runs an administrator's program for each event, never through a shell,
// each run limited to `timeout` seconds in a process group of its own that
// is ended whole at the limit. At a stop the queue has kStopGrace seconds.
class ProgramQueue : public DeliveryQueue {
public:
    static constexpr double kStopGrace = 5;
    ProgramQueue(std::string program, double timeout, std::size_t capacity = kCapacity);
};

// The sink that puts each event into the queue.
EventSink ProgramSink(const std::shared_ptr<ProgramQueue> &queue);

// Appends each event to the event log; a failed write goes to standard error.
EventSink LogSink(const std::string &path);

// Mails each event that WantsMail() to the configured addresses, through
// `sendmail` (the system's, /usr/sbin/sendmail) started directly with the
// message on its standard input. The mails go out one at a time from a queue
// of their own, each sendmail waited for at most `timeout` seconds, so that a
// slow mail system never holds up a round. When the sink goes, the mails
// still waiting get `stopGrace` seconds to go out.
inline constexpr const char *kSendmail = "/usr/sbin/sendmail";
inline constexpr double kMailStopGrace = 30;
EventSink MailSink(const MailSettings &settings, const std::string &sendmail = kSendmail,
                   double timeout = 60, double stopGrace = kMailStopGrace);

EventSink SystemLogSink();

// One line per event on standard error (--foreground).
EventSink StderrSink();

} // namespace tkraid

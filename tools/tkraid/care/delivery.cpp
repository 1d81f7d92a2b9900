/*
 * Sinks pass events on either directly in the caller's thread (event log, system log, standard
 * error) or through a DeliveryQueue. A push copies the event into the queue and returns; the
 * queue's thread takes it out and starts a child process for it, which WaitDelivery watches until
 * it ends, reaches its time limit or is told to stop. The queue, its flags and its drop count
 * share one mutex, and one condition variable serves both the worker and the destructor. A failed
 * program or mail is reported on standard error, not to the code that pushed the event.
 */
#include "delivery.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "event_log.h"
#include "session.h"

namespace tkraid {

std::vector<std::string> ProgramArguments(const Event &e) {
    // "-" holds the array's place so that the disk stays the third argument: an event about disk 3
    // and no array gives `NAME - 3`.
    std::vector<std::string> out{e.name, e.array ? std::to_string(e.array->index) : "-"};
    if (e.disk) {
        out.push_back(std::to_string(e.disk->id));
    }
    return out;
}

Environment ProgramEnvironment(const Event &e) {
    Environment env{{"TKRAID_EVENT", e.name},
                    {"TKRAID_SEVERITY", SeverityWord(e.severity)},
                    {"TKRAID_TIME", IsoTime(e.time)},
                    {"TKRAID_CONTROLLER", e.controller < 0 ? "" : std::to_string(e.controller)},
                    {"TKRAID_TEXT", e.text}};
    // The array and disk variables are left out when the event has none, whereas TKRAID_CONTROLLER
    // is then set but empty.
    if (e.array) {
        env.insert(env.end(), {{"TKRAID_ARRAY_INDEX", std::to_string(e.array->index)},
                               {"TKRAID_ARRAY_ID", std::to_string(e.array->id)},
                               {"TKRAID_ARRAY_NAME", e.array->name}});
    }
    if (e.disk) {
        env.insert(env.end(), {{"TKRAID_DISK_ID", std::to_string(e.disk->id)},
                               {"TKRAID_DISK_MODEL", e.disk->model},
                               {"TKRAID_DISK_SERIAL", e.disk->serial}});
    }
    return env;
}

DeliveryQueue::DeliveryQueue(std::string receiver, Deliver deliver, double stopGrace,
                             std::size_t capacity, std::string dropNote)
    : receiver_(std::move(receiver)), dropNote_(std::move(dropNote)), deliver_(std::move(deliver)),
      stopGrace_(stopGrace), capacity_(capacity) {
    // Started in the body, once the members that Run() reads are initialised.
    thread_ = std::thread([this] { Run(); });
}

DeliveryQueue::~DeliveryQueue() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(stopGrace_),
                      [this] { return queue_.empty() && !running_; });
    // Set under the lock, so that the worker cannot miss it between testing its condition and
    // going to sleep. `left` counts the events not yet started; the one under way learns of the
    // stop through its `stopping` callback, and join() waits for it to return.
    stopping_ = true;
    const std::size_t left = queue_.size();
    queue_.clear();
    lock.unlock();
    changed_.notify_all();
    thread_.join();
    if (left > 0) {
        fmt::print(stderr, "tkraid monitor: {} events were not given to {}: the monitor stopped.\n",
                   left, receiver_);
    }
}

void DeliveryQueue::Push(const Event &event) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    if (queue_.size() >= capacity_) {
        // The first drop is announced, later ones just raise the count, so a receiver that hangs
        // does not flood standard error.
        if (dropped_++ == 0) {
            fmt::print(stderr, "tkraid monitor: {} falls behind: events are dropped{}.\n",
                       receiver_, dropNote_);
        }
        return;
    }
    queue_.push_back(event);
    // Wakes all waiters because the destructor waits on the same variable: a single wake-up could
    // go to it and leave the worker asleep.
    changed_.notify_all();
}

unsigned long DeliveryQueue::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t DeliveryQueue::Pending() const {
    std::lock_guard lock(mutex_);
    // The event being delivered has already left queue_, so a full queue of 256 with one under way
    // gives 257.
    return queue_.size() + (running_ ? 1 : 0);
}

void DeliveryQueue::Run() {
    const std::function<bool()> stopping = [this] { return Stopping(); };
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const Event event = queue_.front();
        queue_.pop_front();
        running_ = true;
        // Unlocked during the delivery so that Push() does not wait for a slow receiver.
        // `stopping` locks the same mutex, so calling it with the lock held would deadlock.
        lock.unlock();
        deliver_(event, stopping);
        lock.lock();
        running_ = false;
        // Wakes a destructor that is waiting for the last delivery to end.
        changed_.notify_all();
    }
}

bool DeliveryQueue::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

int WaitDelivery(ChildProcess &child, double timeout, const std::function<bool()> &stopping) {
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + std::chrono::duration<double>(timeout);
    std::optional<Clock::time_point> stopLimit;
    std::optional<int> code;
    while (!(code = child.Poll())) {
        // Once stopLimit is set the child is not asked again. The earlier of the two limits wins:
        // with a timeout of 60 s and a stop seen at 59 s, the child is ended at 60 s, not at 61 s.
        if (!stopLimit && stopping()) {
            child.Stop();
            stopLimit = Clock::now() + std::chrono::seconds(2);
        }
        if (Clock::now() >= limit || (stopLimit && Clock::now() >= *stopLimit)) {
            return child.Wait(0); // ends its whole group
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *code;
}

namespace {

void RunProgram(const std::string &program, double timeout, const Event &e,
                const std::function<bool()> &stopping) {
    ChildOptions options;
    options.extra = ProgramEnvironment(e);
    options.ownGroup = true;
    auto child = StartChild(program, ProgramArguments(e), options);
    if (!child) {
        fmt::print(stderr, "tkraid monitor: cannot run {} for {}.\n", program, e.name);
        return;
    }
    const int code = WaitDelivery(*child, timeout, stopping);
    if (code != 0) {
        fmt::print(stderr, "tkraid monitor: {} {} ended with exit code {}{}.\n", program, e.name,
                   code, code == -1 ? " (ended by a signal or at its time limit)" : "");
    }
}

void SendMail(const MailSettings &settings, const std::string &sendmail, const std::string &host,
              double timeout, const Event &e, const std::function<bool()> &stopping) {
    auto child =
        StartChildReading(sendmail, SendmailArguments(settings), MailMessage(settings, e, host));
    if (!child) {
        fmt::print(stderr, "tkraid monitor: cannot run {} to mail {}.\n", sendmail, e.name);
        return;
    }
    const int code = WaitDelivery(*child, timeout, stopping);
    if (code != 0) {
        fmt::print(stderr, "tkraid monitor: {} did not take the mail about {} (exit code {}).\n",
                   sendmail, e.name, code);
    }
}

} // namespace

// The lambda keeps its own copies of `program` and `timeout`, since it runs on the queue's thread
// long after the constructor's arguments are gone.
ProgramQueue::ProgramQueue(std::string program, double timeout, std::size_t capacity)
    : DeliveryQueue(
          program,
          [program, timeout](const Event &e, const std::function<bool()> &stopping) {
              RunProgram(program, timeout, e, stopping);
          },
          kStopGrace, capacity, " (counted in tkraid_program_dropped_events_total)") {}

EventSink ProgramSink(const std::shared_ptr<ProgramQueue> &queue) {
    return [queue](const Event &e) { queue->Push(e); };
}

EventSink LogSink(const std::string &path) {
    return [path](const Event &e) {
        try {
            AppendEvent(path, e);
        } catch (const Failure &failure) {
            // Caught here so that a log that cannot be written does not interrupt the code that
            // reports the event.
            fmt::print(stderr, "tkraid monitor: {}\n", failure.what());
        }
    };
}

EventSink MailSink(const MailSettings &settings, const std::string &sendmail, double timeout,
                   double stopGrace) {
    // A sink can be copied but a queue cannot, so the copies share one. When the last copy goes,
    // the queue's destructor blocks for up to `stopGrace` seconds plus the end of the mail under
    // way. The host name is looked up once, when the sink is made.
    auto queue = std::make_shared<DeliveryQueue>(
        sendmail,
        [settings, sendmail, timeout, host = HostName()](const Event &e,
                                                         const std::function<bool()> &stopping) {
            SendMail(settings, sendmail, host, timeout, e, stopping);
        },
        stopGrace);
    return [queue](const Event &e) {
        // Filtered before the push, so that events nobody wants mailed take no place in the queue.
        if (WantsMail(e)) {
            queue->Push(e);
        }
    };
}

EventSink SystemLogSink() {
    return [](const Event &e) { SystemLog(e); };
}

EventSink StderrSink() {
    return [](const Event &e) {
        fmt::print(stderr, "{}\n", EventLine(e));
        std::fflush(stderr);
    };
}

} // namespace tkraid

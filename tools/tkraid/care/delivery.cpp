#include "delivery.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "event_log.h"
#include "session.h"

namespace tkraid {

std::vector<std::string> ProgramArguments(const Event &e) {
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

ProgramQueue::ProgramQueue(std::string program, double timeout, std::size_t capacity)
    : program_(std::move(program)), timeout_(timeout), capacity_(capacity) {
    thread_ = std::thread([this] { Run(); });
}

ProgramQueue::~ProgramQueue() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(kStopGrace),
                      [this] { return queue_.empty() && !running_; });
    stopping_ = true;
    const std::size_t left = queue_.size();
    queue_.clear();
    lock.unlock();
    changed_.notify_all();
    thread_.join();
    if (left > 0) {
        fmt::print(stderr, "tkraid monitor: {} events were not given to {}: the monitor stopped.\n",
                   left, program_);
    }
}

void ProgramQueue::Push(const Event &event) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    if (queue_.size() >= capacity_) {
        if (dropped_++ == 0) {
            fmt::print(stderr,
                       "tkraid monitor: {} falls behind: events are dropped (counted in "
                       "tkraid_program_dropped_events_total).\n",
                       program_);
        }
        return;
    }
    queue_.push_back(event);
    changed_.notify_all();
}

unsigned long ProgramQueue::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t ProgramQueue::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (running_ ? 1 : 0);
}

void ProgramQueue::Run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const Event event = queue_.front();
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        RunOne(event);
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

void ProgramQueue::RunOne(const Event &e) {
    using Clock = std::chrono::steady_clock;
    ChildOptions options;
    options.extra = ProgramEnvironment(e);
    options.ownGroup = true;
    auto child = StartChild(program_, ProgramArguments(e), options);
    if (!child) {
        fmt::print(stderr, "tkraid monitor: cannot run {} for {}.\n", program_, e.name);
        return;
    }
    const auto limit = Clock::now() + std::chrono::duration<double>(timeout_);
    std::optional<Clock::time_point> stopLimit;
    std::optional<int> code;
    while (!(code = child->Poll())) {
        if (!stopLimit && Stopping()) {
            child->Stop();
            stopLimit = Clock::now() + std::chrono::seconds(2);
        }
        if (Clock::now() >= limit || (stopLimit && Clock::now() >= *stopLimit)) {
            code = child->Wait(0); // ends its whole group
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (*code != 0) {
        fmt::print(stderr, "tkraid monitor: {} {} ended with exit code {}{}.\n", program_, e.name,
                   *code, *code == -1 ? " (ended by a signal or at its time limit)" : "");
    }
}

bool ProgramQueue::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

EventSink ProgramSink(const std::shared_ptr<ProgramQueue> &queue) {
    return [queue](const Event &e) { queue->Push(e); };
}

EventSink LogSink(const std::string &path) {
    return [path](const Event &e) {
        try {
            AppendEvent(path, e);
        } catch (const Failure &failure) {
            fmt::print(stderr, "tkraid monitor: {}\n", failure.what());
        }
    };
}

EventSink MailSink(const MailSettings &settings, const std::string &sendmail, double timeout) {
    return [settings, sendmail, timeout, host = HostName()](const Event &e) {
        if (!WantsMail(e)) {
            return;
        }
        auto child = StartChildReading(sendmail, SendmailArguments(settings),
                                       MailMessage(settings, e, host));
        if (!child) {
            fmt::print(stderr, "tkraid monitor: cannot run {} to mail {}.\n", sendmail, e.name);
            return;
        }
        const int code = child->Wait(timeout);
        if (code != 0) {
            fmt::print(stderr,
                       "tkraid monitor: {} did not take the mail about {} (exit code {}).\n",
                       sendmail, e.name, code);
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

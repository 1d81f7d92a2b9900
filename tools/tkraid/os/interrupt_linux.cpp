#include "interrupt.h"

#include <atomic>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tkraid {

// SIGINT is blocked in this thread and every thread started after it, and
// taken by a thread of its own with sigwait: the message is made outside a
// signal handler, so it may allocate and format freely.
struct InterruptNotice::State {
    std::function<std::string()> message;
    bool afterBar = false;
    sigset_t previous{};
    std::atomic<bool> stopping{false};
    std::thread waiter;
};

namespace {

sigset_t InterruptSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

void WriteAll(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Wait(InterruptNotice::State *state) {
    const sigset_t set = InterruptSet();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    if (state->stopping) {
        return;
    }
    WriteAll((state->afterBar ? "\ntkraid: " : "tkraid: ") + state->message() + "\n");
    _exit(kInterruptedExitCode);
}

} // namespace

InterruptNotice::InterruptNotice(std::function<std::string()> message, bool afterBar)
    : state_(std::make_unique<State>()) {
    state_->message = std::move(message);
    state_->afterBar = afterBar;
    const sigset_t set = InterruptSet();
    pthread_sigmask(SIG_BLOCK, &set, &state_->previous);
    state_->waiter = std::thread(Wait, state_.get());
}

InterruptNotice::~InterruptNotice() {
    state_->stopping = true;
    pthread_kill(state_->waiter.native_handle(), SIGINT);
    state_->waiter.join();
    pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

} // namespace tkraid

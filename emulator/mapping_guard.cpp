/*
 * Lets the process survive a SIGBUS on a mapped file, as when the file is cut short under it.
 * GuardMapping enters ranges in a fixed table, which the signal handler scans without a lock; a
 * fault inside one gets a zero page and marks its slot lost. The access itself appears to succeed,
 * so callers must ask MappingLost afterwards.
 */
#include "mapping_guard.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace tkemu {

namespace {

constexpr int kSlots = 1024;

// A begin of 0 marks a free slot; length and lost have meaning only while it is set.
struct Guarded {
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> length{0};
    std::atomic<bool> lost{false};
};

Guarded gSlots[kSlots];
std::atomic<uint64_t> gLosses{0};
uintptr_t gPageSize = 4096;
struct sigaction gPrevious {};

// Hands a SIGBUS that is not ours to whatever handled it before; with the
// default action the fault comes again on return and ends the process.
void Forward(int signal, siginfo_t *info, void *context) {
    if ((gPrevious.sa_flags & SA_SIGINFO) && gPrevious.sa_sigaction) {
        gPrevious.sa_sigaction(signal, info, context);
        return;
    }
    if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        gPrevious.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

void OnBusError(int signal, siginfo_t *info, void *context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Guarded &slot : gSlots) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        // Subtracting after the lower bound check avoids the overflow that begin + length could
        // have.
        if (begin == 0 || address < begin || address - begin >= slot.length.load()) {
            continue;
        }
        // mmap is a plain system call here, safe in a signal handler.
        void *page = reinterpret_cast<void *>(address & ~(gPageSize - 1));
        // On return the faulting instruction runs again and finds this page. It is private, so
        // later writes to it do not reach the file.
        if (::mmap(page, gPageSize, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0) == MAP_FAILED) {
            break;
        }
        slot.lost.store(true);
        gLosses.fetch_add(1);
        return;
    }
    Forward(signal, info, context);
}

void InstallHandler() {
    gPageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPrevious);
}

} // namespace

// Returns -1 when all slots are taken; faults in that mapping then go to Forward.
int GuardMapping(void *address, size_t length) {
    static std::once_flag installed;
    std::call_once(installed, InstallHandler);
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    for (int i = 0; i < kSlots; ++i) {
        Guarded &slot = gSlots[i];
        if (slot.begin.load() != 0) {
            continue;
        }
        slot.length.store(length);
        slot.lost.store(false);
        // Stored last, with release, so a handler that sees begin also sees the new length.
        slot.begin.store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
        return i;
    }
    return -1;
}

// Accepts the -1 of a failed GuardMapping. Call it before unmapping, or a later mapping at that
// address would pass for this one.
void UnguardMapping(int slot) {
    if (slot >= 0 && slot < kSlots) {
        gSlots[slot].begin.store(0);
    }
}

bool MappingLost(int slot) {
    return slot >= 0 && slot < kSlots && gSlots[slot].lost.load(std::memory_order_relaxed);
}

uint64_t MappingLosses() {
    return gLosses.load(std::memory_order_relaxed);
}

} // namespace tkemu

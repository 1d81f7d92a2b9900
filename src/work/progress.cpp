#include "work/engines.h"

namespace tkraid {

ProgressNotifier::ProgressNotifier(const char *windowTitle)
    : window_(platform::FindWindowByTitle(windowTitle)) {}

void ProgressNotifier::Notify(uint64_t progress, uint64_t total, int phase) {
    const uint64_t divisor = total / 100;
    if (divisor == 0) {
        return; // a total below 100 has no percentage; the work goes on unreported
    }
    const uint32_t percent = static_cast<uint32_t>(progress / divisor);
    if (percent == lastPercent_) {
        return;
    }
    lastPercent_ = percent;
    if (window_ != nullptr) {
        platform::PostWindowMessage(window_, WM_RAID_PROGRESS, 1, ProgressLParam(percent, phase));
    }
}

} // namespace tkraid

/*
 * Turns percentages reported by a long task into a bar redrawn in place on a terminal, or into
 * occasional log lines elsewhere. Update stores the newest percentage and phase under the mutex,
 * then calls Draw or PrintPlain, which rely on the caller holding that lock. Draw gets rate and
 * time from EstimateProgress and its layout from BarLine. Finish writes the last state and should
 * come after the final Update.
 */
#include "progress_display.h"

#include <algorithm>

#include <fmt/format.h>

#include "format.h"

namespace tkraid {

std::string DurationText(double seconds) {
    // Negative means unknown, and anything beyond 360000 seconds (100 hours) is treated as unknown
    // too.
    if (seconds < 0 || seconds > 360000) {
        return "--:--";
    }
    // Rounding comes before the split into fields, so 59.6 seconds shows as 01:00 and not as
    // 00:60.
    const auto s = static_cast<long>(seconds + 0.5);
    if (s >= 3600) {
        return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    }
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string RateText(double bytesPerSecond) {
    if (bytesPerSecond <= 0) {
        return "";
    }
    return fmt::format("{:.1f} MiB/s", bytesPerSecond / (1024.0 * 1024.0));
}

ProgressDisplay::ProgressDisplay(std::FILE *out, bool terminal, unsigned defaultPhase,
                                 std::uint64_t totalBytes)
    : out_(out), terminal_(terminal), phase_(defaultPhase), totalBytes_(totalBytes),
      start_(Clock::now()) {
    if (terminal_) {
        Draw(start_, false);
    }
}

std::string ProgressDisplay::BarLine(const std::string &phase, std::uint32_t percent,
                                     double bytesPerSecond, double seconds, bool done) {
    constexpr std::size_t kBar = 30;
    const std::uint32_t shown = std::min<std::uint32_t>(percent, 100);
    // Integer division rounds down, so the bar is full only at 100: 37 % fills 30 * 37 / 100 = 11
    // places.
    const std::size_t filled = kBar * shown / 100;
    const std::string bar = std::string(filled, '#') + std::string(kBar - filled, '.');
    return fmt::format("{:<15} [{}] {:>3}%  {:>11}  {}", phase, bar, shown,
                       RateText(bytesPerSecond),
                       done ? "in " + DurationText(seconds) : DurationText(seconds) + " left");
}

std::string ProgressDisplay::PlainLine(const std::string &phase, std::uint32_t percent) {
    return fmt::format("{}: {}%", phase, std::min<std::uint32_t>(percent, 100));
}

void ProgressDisplay::Update(std::uint32_t percent, std::uint32_t phase) {
    std::lock_guard lock(mutex_);
    if (!seen_) {
        // Rates count from the first message: a resumed run starts midway.
        seen_ = true;
        start_ = Clock::now();
        startPercent_ = percent;
    }
    // Phase 0 carries no news, so the phase shown before stays.
    if (phase != 0) {
        phase_ = phase;
    }
    percent_ = percent;
    if (terminal_) {
        Draw(Clock::now(), false);
    } else {
        PrintPlain(Clock::now(), false);
    }
}

// A line for a log: the first, then every 10 % or every few seconds, so a
// long run does not write a hundred lines.
void ProgressDisplay::PrintPlain(Clock::time_point now, bool last) {
    // After a line at 37 %, the next is due at 47 %, or at any other percentage once five seconds
    // have passed. An unchanged percentage is not repeated, not even as the last line.
    const bool due = !printed_ || percent_ >= printedPercent_ + 10 ||
                     (percent_ != printedPercent_ && now - printedAt_ >= std::chrono::seconds(5));
    if (!due && !(last && percent_ != printedPercent_)) {
        return;
    }
    fmt::print(out_, "{}\n", PlainLine(TaskWord(phase_), percent_));
    std::fflush(out_);
    printed_ = true;
    printedPercent_ = percent_;
    printedAt_ = now;
}

// Works from the progress since the first message, not from zero. Going from 40 to 50 % in 20
// seconds is 0.5 % a second, which leaves 100 seconds; with 1000 MiB in all, the rate is 5 MiB/s.
// When totalBytes is 0 the rate stays 0, but the time left is still estimated.
Estimate EstimateProgress(std::uint32_t startPercent, std::uint32_t percent, double elapsed,
                          std::uint64_t totalBytes, bool done) {
    const auto shown = std::min<std::uint32_t>(percent, 100);
    // Both values become double before the subtraction, because a percentage below the starting
    // one would wrap round as unsigned. A negative or zero result then yields no rate.
    const double moved = static_cast<double>(shown) -
                         static_cast<double>(std::min<std::uint32_t>(startPercent, 100));
    // Early estimates jump about: give them only after a moment.
    Estimate e;
    e.seconds = done ? elapsed : -1;
    if ((done ? elapsed > 0 : elapsed > 0.2) && moved > 0) {
        const double perSecond = moved / elapsed;
        e.rate = static_cast<double>(totalBytes) / 100.0 * perSecond;
        if (!done) {
            e.seconds = (100.0 - shown) / perSecond;
        }
    }
    return e;
}

void ProgressDisplay::Draw(Clock::time_point now, bool done) {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const Estimate e = EstimateProgress(startPercent_, percent_, elapsed, totalBytes_, done);
    // The carriage return at the front and the missing newline keep the bar on one line; Finish
    // adds the newline.
    fmt::print(out_, "\r{}", BarLine(TaskWord(phase_), percent_, e.rate, e.seconds, done));
    std::fflush(out_);
}

void ProgressDisplay::Finish(bool succeeded) {
    std::lock_guard lock(mutex_);
    if (terminal_) {
        if (succeeded) {
            // A task that succeeded ends at 100 % even if its last message said less. After a
            // failure the percentage stays where it stopped.
            percent_ = std::max<std::uint32_t>(percent_, 100);
        }
        Draw(Clock::now(), succeeded);
        fmt::print(out_, "\n");
    } else if (seen_ || succeeded) {
        if (succeeded) {
            percent_ = std::max<std::uint32_t>(percent_, 100);
        }
        PrintPlain(Clock::now(), true);
    }
    std::fflush(out_);
}

std::uint32_t ProgressDisplay::LastPercent() const {
    std::lock_guard lock(mutex_);
    return percent_;
}

} // namespace tkraid

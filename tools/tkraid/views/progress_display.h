// Shows how far a long operation has come: a bar with phase, percentage,
// rate and time left on a terminal, plain lines ("rebuilding: 37%")
// elsewhere. Fed from the thread that receives the progress messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tkraid {

// Rate and time left of work that went from `startPercent` to `percent` in
// `elapsed` seconds and moves `totalBytes` in all. `rate` is 0 and `seconds`
// -1 until there is enough to go on; when `done`, `seconds` is the time taken.
struct Estimate {
    double rate = 0;
    double seconds = -1;
};
Estimate EstimateProgress(std::uint32_t startPercent, std::uint32_t percent, double elapsed,
                          std::uint64_t totalBytes, bool done = false);

// "01:05", "1:02:03", "--:--" when unknown.
std::string DurationText(double seconds);
// "12.5 MiB/s", "" when unknown.
std::string RateText(double bytesPerSecond);

class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;

    // `totalBytes`: the data the operation moves, for the rate; 0 if unknown.
    ProgressDisplay(std::FILE *out, bool terminal, unsigned defaultPhase, std::uint64_t totalBytes);

    // One progress message: a percentage and a phase (a task kind).
    void Update(std::uint32_t percent, std::uint32_t phase);
    // Ends the display; a bar is completed with its final line.
    void Finish(bool succeeded);

    std::uint32_t LastPercent() const;

    // The bar line for the given state, without carriage return. `seconds`
    // is the time left, or on the final line (`done`) the time taken.
    static std::string BarLine(const std::string &phase, std::uint32_t percent,
                               double bytesPerSecond, double seconds, bool done = false);
    static std::string PlainLine(const std::string &phase, std::uint32_t percent);

private:
    void Draw(Clock::time_point now, bool done);
    void PrintPlain(Clock::time_point now, bool last);

    std::FILE *out_;
    bool terminal_;
    unsigned phase_;
    std::uint64_t totalBytes_;
    std::uint32_t percent_ = 0;
    bool seen_ = false;
    Clock::time_point start_;
    std::uint32_t startPercent_ = 0;
    bool printed_ = false;
    std::uint32_t printedPercent_ = 0;
    Clock::time_point printedAt_;
    mutable std::mutex mutex_;
};

} // namespace tkraid

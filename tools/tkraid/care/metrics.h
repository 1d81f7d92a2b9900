// The monitor's metrics in the Prometheus text format: per array its state
// and member counts as labelled gauges and its task's progress as a ratio,
// the disks, the hot spares, and counters of the events delivered.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "snapshot.h"
#include "spares.h"

namespace tkraid {

struct MetricsInput {
    const Snapshot *snapshot = nullptr; // null before the first round
    const SpareList *spares = nullptr;
    const std::map<std::string, unsigned long> *eventCounts = nullptr;
    std::size_t workRunning = 0;
    bool stopped = false; // the monitor has stopped: up 0, the last round's figures kept
    std::optional<unsigned long> programDropped; // events --program missed; none: no --program
};

std::string RenderMetrics(const MetricsInput &input);

// A label value with backslashes, quotes and line ends escaped and anything
// outside printable ASCII shown as '?'.
std::string MetricLabel(const std::string &text);

// Writes `text` to DIR/tkraid.prom through a temporary file renamed over it,
// so that a collector never reads half a file. Throws Failure.
void WriteTextfile(const std::string &directory, const std::string &text);

} // namespace tkraid

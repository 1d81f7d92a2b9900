/*
 * Renders the monitor's last snapshot as Prometheus text, writes such text to a file for a
 * collector, and parses and classifies listen addresses. RenderMetrics drives one Writer through
 * ArrayMetrics and DiskMetrics, which only read the snapshot and the spare list, and takes the
 * finished text at the end. Strings that come from disks, arrays or events pass MetricLabel before
 * they become label values. ParseListenAddress strips the brackets of an IPv6 host, which
 * IsLoopback relies on, since it compares bare addresses.
 */
#include "metrics.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "levels.h"
#include "metrics_server.h"
#include "session.h"

namespace tkraid {

namespace {

// The array state codes and their label words. A state outside 1 to 6 matches no entry, so the
// array then shows 0 in all six samples.
constexpr std::array<std::pair<unsigned, const char *>, 6> kStates{{{1, "normal"},
                                                                    {2, "needs_resync"},
                                                                    {3, "critical"},
                                                                    {4, "rebuilding"},
                                                                    {5, "migrating"},
                                                                    {6, "initialising"}}};

const char *LevelLabel(unsigned raidType) {
    const LevelInfo *level = FindLevel(raidType);
    return level ? level->option : "other";
}

// Task kinds are numbered differently from the array states in kStates: a rebuild is kind 3 here
// but state 4 there. Any kind other than 1 to 3 counts as a resync.
const char *TaskLabel(unsigned kind) {
    switch (kind) {
    case 1:
        return "migrating";
    case 2:
        return "initialising";
    case 3:
        return "rebuilding";
    default:
        return "resynchronising";
    }
}

// Collects the text of one rendering. Family must be called before the samples of its metric, and
// those must follow without another family between them, because the format wants all lines of a
// metric in one group.
class Writer {
public:
    void Family(const char *name, const char *type, const char *help) {
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    // `labels` comes ready made, with its values already escaped. An empty string leaves out the
    // braces, as in `tkraid_work_running 2`.
    void Sample(const char *name, const std::string &labels, double value) {
        out_ += fmt::format("{}{}{}{} {}\n", name, labels.empty() ? "" : "{", labels,
                            labels.empty() ? "" : "}", value);
    }
    // Moves the text out, so this is the last call on a Writer.
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// A failed disk is no candidate for new work, whatever else it is.
const char *DiskRole(const ControllerState &c, const DiskState &d, const SpareList &spares) {
    // Membership is asked first, so a failed disk that still belongs to an array is a "member";
    // its failure shows in tkraid_disk_state instead.
    if (c.ArrayOf(d.id)) {
        return "member";
    }
    if (d.failed) {
        return "failed";
    }
    return spares.Find(d.model, d.serial) ? "spare" : "free";
}

// The labels shared by all array metrics, so that queries can join them. Callers append further
// labels with a leading comma. The name is part of the set, so renaming an array starts new time
// series.
std::string ArrayLabels(const ControllerState &c, const ArrayState &a) {
    return fmt::format("controller=\"{}\",array=\"{}\",name=\"{}\"", c.index, a.index,
                       MetricLabel(a.name));
}

// Walks all arrays anew for each metric instead of once for all, because the samples of one family
// must stay together.
void ArrayMetrics(Writer &w, const Snapshot &s) {
    w.Family("tkraid_array_info", "gauge", "Arrays, with their level; always 1.");
    for (const auto &c : s.controllers) {
        for (const auto &a : c.arrays) {
            w.Sample("tkraid_array_info",
                     ArrayLabels(c, a) + fmt::format(",level=\"{}\"", LevelLabel(a.raidType)), 1);
        }
    }
    w.Family("tkraid_array_state", "gauge", "1 for the state the array is in, 0 for the others.");
    for (const auto &c : s.controllers) {
        for (const auto &a : c.arrays) {
            // One sample per known state, not just the current one: an array in state 4 gives
            // rebuilding 1 and the other five 0, so a state it has left drops to 0 instead of
            // going stale.
            for (const auto &[code, word] : kStates) {
                w.Sample("tkraid_array_state",
                         ArrayLabels(c, a) + fmt::format(",state=\"{}\"", word),
                         a.state == code ? 1 : 0);
            }
        }
    }
    w.Family("tkraid_array_health", "gauge",
             "1 for the array's health (ok, degraded, failed), 0 for the others.");
    for (const auto &c : s.controllers) {
        for (const auto &a : c.arrays) {
            for (Health health : {Health::Ok, Health::Degraded, Health::Failed}) {
                w.Sample("tkraid_array_health",
                         ArrayLabels(c, a) + fmt::format(",health=\"{}\"", HealthWord(health)),
                         a.health.health == health ? 1 : 0);
            }
        }
    }
    w.Family("tkraid_array_disks", "gauge", "Member slots of the array by state.");
    for (const auto &c : s.controllers) {
        for (const auto &a : c.arrays) {
            // Kept as a double, so the subtraction below is not done in unsigned arithmetic. Four
            // members with one missing give active 3 and missing 1.
            const double missing = a.Missing();
            w.Sample("tkraid_array_disks", ArrayLabels(c, a) + ",state=\"active\"",
                     static_cast<double>(a.members.size()) - missing);
            w.Sample("tkraid_array_disks", ArrayLabels(c, a) + ",state=\"missing\"", missing);
        }
    }
    w.Family("tkraid_array_disks_required", "gauge", "Members the array is made of.");
    for (const auto &c : s.controllers) {
        for (const auto &a : c.arrays) {
            w.Sample("tkraid_array_disks_required", ArrayLabels(c, a),
                     static_cast<double>(a.members.size()));
        }
    }
    w.Family("tkraid_array_size_bytes", "gauge", "Capacity of the array.");
    for (const auto &c : s.controllers) {
        for (const auto &a : c.arrays) {
            // The factor is a double, which keeps the product out of integer overflow: 2048
            // sectors give 1048576 bytes.
            w.Sample("tkraid_array_size_bytes", ArrayLabels(c, a), a.sizeSectors * 512.0);
        }
    }
    w.Family("tkraid_array_task_progress_ratio", "gauge",
             "Progress of the task under way, 0 to 1; absent when none runs.");
    for (const auto &c : s.controllers) {
        for (const auto &a : c.arrays) {
            // A task without a known percentage gives no sample either, since a 0 would look like
            // a task that has just begun.
            if (a.task && a.task->percent) {
                // Capped so that the ratio stays within 0 to 1: 40 percent gives 0.4, and 104
                // would give 1.
                w.Sample("tkraid_array_task_progress_ratio",
                         ArrayLabels(c, a) + fmt::format(",task=\"{}\"", TaskLabel(a.task->kind)),
                         std::min(100u, *a.task->percent) / 100.0);
            }
        }
    }
}

void DiskMetrics(Writer &w, const Snapshot &s, const SpareList &spares) {
    w.Family("tkraid_controllers", "gauge", "Controllers that answered.");
    w.Sample("tkraid_controllers", "", static_cast<double>(s.controllers.size()));
    w.Family("tkraid_disks", "gauge", "Disks present on the controller.");
    for (const auto &c : s.controllers) {
        w.Sample("tkraid_disks", fmt::format("controller=\"{}\"", c.index),
                 static_cast<double>(c.disks.size()));
    }
    w.Family("tkraid_disk_info", "gauge", "Disks present, with model, serial and role; always 1.");
    for (const auto &c : s.controllers) {
        for (const auto &d : c.disks) {
            w.Sample("tkraid_disk_info",
                     fmt::format("controller=\"{}\",disk=\"{}\",model=\"{}\",serial=\"{}\","
                                 "role=\"{}\"",
                                 c.index, d.id, MetricLabel(d.model), MetricLabel(d.serial),
                                 DiskRole(c, d, spares)),
                     1);
        }
    }
    w.Family("tkraid_disk_state", "gauge", "1 for the state the disk is in, 0 for the others.");
    for (const auto &c : s.controllers) {
        for (const auto &d : c.disks) {
            for (const char *state : {"ok", "failed"}) {
                // Compares two truths: for a disk that has not failed, "ok" gives false == false
                // and so 1, while "failed" gives true == false and so 0.
                w.Sample(
                    "tkraid_disk_state",
                    fmt::format("controller=\"{}\",disk=\"{}\",state=\"{}\"", c.index, d.id, state),
                    (std::string(state) == "failed") == d.failed ? 1 : 0);
            }
        }
    }
    // Each configured spare adds to exactly one of these, so together they give the length of the
    // list. With three spares, one unusable, one present and available and one absent, the result
    // is unusable 1, free 1, missing 1 and used 0.
    unsigned free = 0, used = 0, missing = 0, unusable = 0;
    for (const Spare &spare : spares.spares) {
        // Asked before looking for the disk, so a spare set aside counts as unusable whether it is
        // present or not.
        if (spares.Unusable(spare.model, spare.serial)) {
            ++unusable;
            continue;
        }
        const DiskState *found = nullptr;
        for (const auto &c : s.controllers) {
            for (const auto &d : c.disks) {
                // Compares the raw strings, not their MetricLabel form, in which different bytes
                // can turn into the same '?'.
                if (d.model == spare.model && d.serial == spare.serial) {
                    found = &d;
                }
            }
        }
        (found ? (found->available ? free : used) : missing) += 1;
    }
    w.Family("tkraid_spares", "gauge",
             "Configured hot spares: free, in use, not present, or set aside as unusable.");
    w.Sample("tkraid_spares", "state=\"free\"", free);
    w.Sample("tkraid_spares", "state=\"in_use\"", used);
    w.Sample("tkraid_spares", "state=\"missing\"", missing);
    w.Sample("tkraid_spares", "state=\"unusable\"", unusable);
}

} // namespace

std::string MetricLabel(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        // Escapes come before the range test, which would otherwise turn a line end into '?' and
        // let a quote through to end the label early. The text a"b becomes a\"b.
        if (c == '\\' || c == '"') {
            out += fmt::format("\\{}", static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
    }
    return out;
}

std::string RenderMetrics(const MetricsInput &in) {
    Writer w;
    w.Family("tkraid_monitor_up", "gauge",
             "1 once the first round has read the controllers, 0 after the monitor stopped.");
    // Needs a snapshot and a running monitor. After a stop the snapshot's figures are still
    // written below, and only this sample tells that they no longer move.
    w.Sample("tkraid_monitor_up", "", in.snapshot && !in.stopped ? 1 : 0);
    if (in.snapshot) {
        w.Family("tkraid_monitor_last_round_timestamp_seconds", "gauge",
                 "When the last round read the controllers.");
        w.Sample("tkraid_monitor_last_round_timestamp_seconds", "", in.snapshot->time);
        ArrayMetrics(w, *in.snapshot);
        // Without a spare list an empty one stands in for the length of this call: no disk is a
        // "spare" and the four tkraid_spares samples are 0.
        DiskMetrics(w, *in.snapshot, in.spares ? *in.spares : SpareList{});
    }
    w.Family("tkraid_work_running", "gauge", "Child processes doing array work for the monitor.");
    w.Sample("tkraid_work_running", "", static_cast<double>(in.workRunning));
    if (in.programDropped) {
        w.Family("tkraid_program_dropped_events_total", "counter",
                 "Events --program did not get because its queue was full.");
        w.Sample("tkraid_program_dropped_events_total", "",
                 static_cast<double>(*in.programDropped));
    }
    w.Family("tkraid_events_total", "counter", "Events delivered since the monitor started.");
    // Without counts the family keeps its header and has no samples.
    if (in.eventCounts) {
        for (const auto &[name, count] : *in.eventCounts) {
            w.Sample("tkraid_events_total", fmt::format("event=\"{}\"", MetricLabel(name)),
                     static_cast<double>(count));
        }
    }
    return w.Take();
}

std::optional<ListenAddress> ParseListenAddress(const std::string &text) {
    ListenAddress a{"127.0.0.1", 0};
    std::string port = text;
    // The last colon separates the port, so the colons inside an IPv6 address stay with the host:
    // [::1]:9105 splits into [::1] and 9105, and the brackets then go. Text without a colon is a
    // port alone and keeps the loopback default.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') {
            a.host = a.host.substr(1, a.host.size() - 2);
        }
        if (a.host.empty()) {
            return std::nullopt;
        }
    }
    // Digits only and at most five of them, so stoi below can neither throw nor overflow. 70000
    // gets past this and fails the range check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    a.port = std::stoi(port);
    if (a.port > 65535) {
        return std::nullopt;
    }
    return a;
}

namespace {

// Four decimal numbers of 0 to 255, the first `first` when given.
bool IsDottedQuad(std::string_view text, int first) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // The first three parts need a dot after them and the last must have none.
        // 127.0.0.1.example fails at the fourth part, where a dot is still left, and 127.1 fails
        // at the second.
        if ((part < 3) != (dot != std::string_view::npos)) {
            return false; // not four parts
        }
        const std::string_view number = text.substr(0, dot);
        // The length limit keeps stoi within range, and an empty part, as in 127..0.1, is refused
        // here.
        if (number.empty() || number.size() > 3 ||
            number.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        const int value = std::stoi(std::string(number));
        if (value > 255 || (part == 0 && first >= 0 && value != first)) {
            return false;
        }
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    return true;
}

} // namespace

bool IsLoopback(const std::string &host) {
    // An address, never a name that merely starts like one (127.0.0.1.example).
    const std::string lower = [&] {
        std::string l = host;
        std::transform(l.begin(), l.end(), l.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return l;
    }();
    // The whole 127 block counts, not just 127.0.0.1. The only name accepted is localhost.
    if (lower == "localhost" || IsDottedQuad(lower, 127)) {
        return true;
    }
    for (const char *prefix : {"::ffff:", "0:0:0:0:0:ffff:"}) {
        const std::string_view p(prefix);
        if (lower.compare(0, p.size(), p) == 0 &&
            IsDottedQuad(std::string_view(lower).substr(p.size()), 127)) {
            return true;
        }
    }
    return lower == "::1" || lower == "0:0:0:0:0:0:0:1";
}

void WriteTextfile(const std::string &directory, const std::string &text) {
    const std::filesystem::path dir(directory);
    // In the same directory as the target, because a rename cannot cross file systems. Its name
    // does not end in .prom, the ending that the node exporter's textfile collector looks for.
    const std::filesystem::path temporary = dir / ".tkraid.prom.new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Pushes the buffered text out before the check, so that a full disk shows up here and the
        // old file stays. The closing brace then closes the file ahead of the rename, which
        // Windows may refuse for an open file.
        out.flush();
        if (!out) {
            throw Failure(fmt::format("cannot write {}.", temporary.string()));
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, dir / "tkraid.prom", error);
    if (error) {
        throw Failure(fmt::format("cannot replace {}.", (dir / "tkraid.prom").string()));
    }
}

} // namespace tkraid

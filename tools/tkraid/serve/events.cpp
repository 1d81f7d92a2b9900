#include <fmt/format.h>

#include "format.h"
#include "monitor_os.h"
#include "service.h"

namespace tkraid::serve {

Listings ReadListings(const Context &context) {
    return Listings{Listing("controllers", GatherControllers()),
                    Listing("disks", GatherAllDisks(context)),
                    Listing("arrays", GatherAllArrays(context))};
}

std::uint64_t ListingCache::Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void ListingCache::Store(std::uint64_t generation, std::map<std::string, std::string> bodies) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
        bodies_ = std::move(bodies);
        stored_ = Clock::now();
    }
}

void ListingCache::Invalidate() {
    std::lock_guard lock(mutex_);
    ++generation_;
    bodies_.clear();
}

std::optional<std::string> ListingCache::Fresh(const std::string &path,
                                               Clock::duration maxAge) const {
    std::lock_guard lock(mutex_);
    const auto it = bodies_.find(path);
    if (it == bodies_.end() || Clock::now() - stored_ > maxAge) {
        return std::nullopt;
    }
    return it->second;
}

Event TaskEvent(const Task &t) {
    const std::string what = fmt::format("{} \"{}\"", t.action, EscapeForDisplay(t.array));
    Event e = MakeEvent(NowSeconds(), "TaskStarted", -1, "Started: " + what + ".");
    if (t.state == "done") {
        e.name = "TaskFinished";
        e.text = "Finished: " + what + ".";
    } else if (t.state == "failed") {
        e.name = "TaskFailed";
        e.severity = Severity::Warning;
        e.text = fmt::format("Refused or failed: {}: {}", what, t.message);
    }
    return e;
}

} // namespace tkraid::serve

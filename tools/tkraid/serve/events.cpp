/*
 * Builds the state and listings that the service reports, and ties running tasks to the arrays
 * they work on. Live readings supply the listings; the watcher's latest snapshot adds rebuild
 * candidates, busy flags and fresher percentages. A task carries only its arguments and a text
 * reference, so its controller is read back from the arguments and its array is then found by
 * index or name. The listing cache and the remembered task arrays guard their data with their own
 * mutexes.
 */
#include <fmt/format.h>

#include "TKRaidAPI.h"
#include "array_reference.h"
#include "format.h"
#include "monitor_os.h"
#include "service.h"

namespace tkraid::serve {

Listings ReadListings(const Context &context) {
    return Listings{Listing("controllers", GatherControllers()),
                    Listing("disks", GatherAllDisks(context)),
                    Listing("arrays", GatherAllArrays(context))};
}

Json ReadState(const Context &context, const std::optional<Snapshot> &latest) {
    Listings read = ReadListings(context);
    // Must run before the arrays are moved into the result below.
    AddCareFacts(read.arrays["arrays"], latest);
    return Json{{"schema", 1},
                {"disks", std::move(read.disks["disks"])},
                {"arrays", std::move(read.arrays["arrays"])}};
}

Json CurrentState(Service &s) {
    {
        // The lock covers just the look at the stored state. It is released before ReadState, so a
        // slow reading does not hold up others that need the mutex.
        std::lock_guard lock(s.stateMutex);
        if (!s.state.is_null()) {
            return s.state;
        }
    }
    return ReadState(s.context, s.watcher->Latest());
}

// Take this number before reading the listings and hand it to Store with the result.
std::uint64_t ListingCache::Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void ListingCache::Store(std::uint64_t generation, std::map<std::string, std::string> bodies) {
    std::lock_guard lock(mutex_);
    // Drops a reading that was overtaken: if it began at generation 4 and Invalidate has since
    // made it 5, storing it would bring back outdated bodies.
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
    // One time stamp covers the whole set, since Store replaces all bodies together.
    if (it == bodies_.end() || Clock::now() - stored_ > maxAge) {
        return std::nullopt;
    }
    return it->second;
}

int TaskController(const Task &t) {
    // Every action's arguments begin with "--controller N".
    if (t.args.size() >= 2 && t.args[0] == "--controller") {
        try {
            // Text that is no number, or too large for an int, makes std::stoi throw; the caller
            // then gets -1, as for a task without a controller.
            return std::stoi(t.args[1]);
        } catch (const std::exception &) {
            return -1;
        }
    }
    return -1;
}

std::optional<EventArray> TaskArray(const Snapshot &latest, const Task &t) {
    const ControllerState *c = latest.FindController(TaskController(t));
    if (!c || t.action.rfind("spare", 0) == 0) {
        return std::nullopt; // a spare's task names a disk, not an array
    }
    // Follows the same rule as the API's paths: a number means the array's index, other text its
    // name.
    const bool number = IsNumberReference(t.array);
    for (const ArrayState &a : c->arrays) {
        if (number ? t.array == std::to_string(a.index) : t.array == a.name) {
            return ToEventArray(a);
        }
    }
    return std::nullopt;
}

void AddCareFacts(Json &arrays, const std::optional<Snapshot> &latest) {
    for (Json &array : arrays) {
        Json onto = Json::array();
        // Without a snapshot, or when the ids do not match anything in it, `a` stays null and the
        // array gets an empty "rebuild_onto" and a false "busy", so both keys are present either
        // way.
        const ControllerState *c =
            latest ? latest->FindController(array.value("controller", -1)) : nullptr;
        const ArrayState *a = c ? c->FindArray(array.value("array_id", 0u)) : nullptr;
        // No candidates are listed while a task runs on the array or once it has failed.
        if (a && !a->task && a->health.health != Health::Failed) {
            for (unsigned disk : a->fitting) {
                onto.push_back(disk);
            }
            if (a->raidType == TKRAID_TYPE_RAID5) {
                for (unsigned disk : a->stale) {
                    onto.push_back(disk); // recomputed in place
                }
            }
        }
        array["rebuild_onto"] = onto;
        array["busy"] = a && a->busy;
    }
}

Json TaskJson(const Task &t, const std::optional<Snapshot> &latest) {
    Json out = ToJson(t);
    // Set outright, because the last percentage recorded for a finished task may be below 100.
    if (t.state == "done") {
        out["percent"] = 100;
        return out;
    }
    const ControllerState *c = latest ? latest->FindController(TaskController(t)) : nullptr;
    const auto array = c ? TaskArray(*latest, t) : std::nullopt;
    const ArrayState *a = array ? c->FindArray(array->id) : nullptr;
    if (t.state == "running" && a && a->task && a->task->percent) {
        out["percent"] = *a->task->percent; // the library's figure, fresher than the child's steps
    }
    return out;
}

// Reads the controller now instead of relying on a snapshot, so it can find an array created since
// the last round. A Failure on the way gives no array, not an error.
std::optional<EventArray> ReadTaskArray(const Context &context, const Task &t) {
    if (t.action.rfind("spare", 0) == 0 || TaskController(t) < 0) {
        return std::nullopt;
    }
    try {
        Context c = context;
        c.controller = TaskController(t);
        Controllers controllers;
        const Inventory inventory = ReadInventory(controllers.Pick(c));
        const DiskArrayInfo &a = inventory.arrays[FindArray(inventory, t.array)];
        return EventArray{a.ArrayId, a.ArrayId, RealName(a)};
    } catch (const Failure &) {
        return std::nullopt; // not there (yet, or any more)
    }
}

// Begins as a start event and is rewritten for "done" and "failed"; any other state leaves it as
// started. Only a failure raises the severity and adds the task's message.
Event TaskEvent(const Task &t, const std::optional<EventArray> &array) {
    const std::string what = fmt::format("{} \"{}\"", t.action, EscapeForDisplay(t.array));
    Event e = MakeEvent(NowSeconds(), "TaskStarted", TaskController(t), "Started: " + what + ".");
    e.array = array;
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

// Remembers the array from the first snapshot in which it is found, so the closing event of a
// "remove" can still name an array that is gone by then. The entry is copied out before it is
// erased, and erasing it once the task has stopped running keeps the map from growing.
std::optional<EventArray> TaskArrays::For(const Task &t, const std::optional<Snapshot> &latest) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(t.id);
    if (it == known_.end() && latest) {
        if (auto found = TaskArray(*latest, t)) {
            it = known_.emplace(t.id, *found).first;
        }
    }
    std::optional<EventArray> out;
    if (it != known_.end()) {
        out = it->second;
        if (t.state != "running") {
            known_.erase(it);
        }
    }
    return out;
}

} // namespace tkraid::serve

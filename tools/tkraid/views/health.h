// The health of an array as the tool reads it, beside the driver's state:
// whether the data is intact and whether it is still protected. One reading
// for every place that shows it (tables, JSON, status, events, metrics, the
// console), so they never disagree.
#pragma once

#include <string>
#include <vector>

namespace tkraid {

enum class Health {
    Ok,       // every member holds current data; nothing to do
    Degraded, // redundancy lost or not yet there, the data intact
    Failed,   // data lost: too many members missing for the level to make it up
};

// One member slot as the health reading sees it.
enum class SlotCondition {
    Current, // present and up to date
    Stale,   // present, but marked out of date by the array (it came back after missing)
    Missing, // its disk fails every read and write, or it is empty and was out of date
    Absent,  // empty: its disk is unplugged or gone from the bus, what it holds out of reach
};

struct HealthInput {
    unsigned raidType = 0;
    unsigned state = 0;    // the driver's state code
    unsigned taskKind = 0; // the task recorded on the disks, 0 for none
    std::vector<SlotCondition> slots;
};

struct HealthReading {
    Health health = Health::Ok;
    std::string why;      // "1 of 2 members missing", "" when ok
    unsigned missing = 0; // missing and absent slots
    unsigned stale = 0;
    // For a failed array: the absent slots whose disks, plugged back in,
    // give all the data back. Empty when nothing but a backup does.
    std::vector<unsigned> comeBack;
};

HealthReading ReadHealth(const HealthInput &input);

// What a failed array's data needs, as a clause after its name ("has
// failed: ..."): the absent disks plugged back in, or a backup.
std::string FailedAdvice(const HealthReading &reading);

// "ok", "degraded", "failed".
const char *HealthWord(Health health);

} // namespace tkraid

/*
 * Turns the task positions stored in array records into percentages and picks out the arrays that
 * have a given task under way. Each exported call ends in one walk, ListTasks, which takes a task
 * kind, a selector and a formula, and packs matching records and their percentages at the same
 * index of the two outputs. The formulas use only the record passed in and nothing is kept between
 * calls, so a result is as fresh as the caller's records.
 */
#include "status/progress.h"

#include <cstring>

#include "inventory/levels.h"
#include "inventory/records.h"

namespace tkraid {
namespace {

// p / (t / 100), the inner division first; 0 when the divisor comes out 0.
uint32_t Percent(uint64_t progress, uint64_t total) {
    // Dividing first avoids a product that could overflow. The result is not capped at 100: a
    // total of 1050 gives the divisor 10, so progress 1050 yields 105.
    const uint64_t divisor = total / 100;
    return divisor == 0 ? 0 : static_cast<uint32_t>(progress / divisor);
}

// Part of each RAID 5 member that the first migration phase fills.
uint32_t Raid5FirstPhaseLength(uint32_t memberLength, uint32_t stripe, uint32_t dataMembers) {
    const uint32_t rows = memberLength / stripe;
    // With 1000 sectors, a stripe of 128 and 2 data members there are 7 whole rows: 3 full stripes
    // make 384, and the odd row adds one more, giving 512.
    const uint32_t full = stripe * (rows / dataMembers);
    return rows % dataMembers != 0 ? full + stripe : full;
}

uint32_t Raid0CreatePercent(const DiskArrayInfo &array, uint32_t stripe) {
    const uint32_t member = MemberLength(array);
    // Stripe 0 already lies in place, so it is taken off both position and length; this check
    // keeps those unsigned subtractions from wrapping.
    if (member < stripe || array.TaskPosition < stripe) {
        return 0;
    }
    return Percent(array.TaskPosition - stripe, member - stripe);
}

// Counted in 64 bits, like the migration loop: the striping and the mirror
// phase together can pass 2^32 sectors.
uint32_t Raid10CreatePercent(const DiskArrayInfo &array, uint32_t stripe) {
    const uint32_t member = MemberLength(array);
    // One striping pass plus one full copy per mirror pair, less stripe 0. Four members of 10000
    // sectors with stripe 128 give 29872; positions 10000 and 5000 then give 14872 / 298 = 49. For
    // a zero member length this wraps, but the check below returns before it is used.
    const uint64_t total = uint64_t{array.MemberCount / 2u + 1u} * member - stripe;
    const uint32_t p1 = array.TaskPosition;
    const uint64_t done = p1 < member ? p1 : uint64_t{p1} + array.TaskPosition2;
    if (member == 0 || done < stripe) {
        return 0;
    }
    return Percent(done - stripe, total);
}

uint32_t Raid5CreatePercent(const DiskArrayInfo &array, uint32_t stripe) {
    const uint32_t member = MemberLength(array);
    if (member == 0) {
        return 0;
    }
    const uint32_t first = Raid5FirstPhaseLength(member, stripe, array.MemberCount - 1u);
    const uint32_t p1 = array.TaskPosition;
    const uint32_t p2 = array.TaskPosition2;
    // The second position counts only once the first has reached the member length, and only
    // beyond the first phase's part. With member 1000, first 512 and positions 1000 and 756, done
    // is 1244 of 1488, which gives 88.
    const uint32_t done = p1 >= member && p2 > first ? p1 + p2 - first : p1;
    return Percent(done, 2 * member - first);
}

} // namespace

std::optional<uint32_t> CreateFromDiskPercent(const DiskArrayInfo &array) {
    const std::optional<ArrayLevel> level = ArrayLevelOf(array.RaidType);
    if (!level) {
        return std::nullopt;
    }
    const uint32_t stripe = StripeSectors(array.BlockSizeCode);
    switch (*level) {
    case ArrayLevel::Raid0:
        return Raid0CreatePercent(array, stripe);
    case ArrayLevel::Raid1:
        // The mirror copy starts at sector 0, so no stripe is subtracted here.
        return Percent(array.TaskPosition, MemberLength(array));
    case ArrayLevel::Raid10:
        return Raid10CreatePercent(array, stripe);
    case ArrayLevel::Raid5:
        return Raid5CreatePercent(array, stripe);
    case ArrayLevel::Jbod:
        return std::nullopt; // no data moves
    }
    return std::nullopt;
}

// Initialisation is measured by the second position alone; the RAID type is checked by the
// selector, not here.
std::optional<uint32_t> Raid5InitPercent(const DiskArrayInfo &array) {
    return Percent(array.TaskPosition2, MemberLength(array));
}

std::optional<uint32_t> MemberPositionPercent(const DiskArrayInfo &array) {
    const RaidLevel *level = FindRaidLevel(array.RaidType);
    if (level == nullptr || !level->redundant) {
        return std::nullopt;
    }
    return Percent(array.TaskPosition, MemberLength(array));
}

namespace {

using Selector = bool (*)(const DiskArrayInfo &array, uint8_t kind);
using Formula = std::optional<uint32_t> (*)(const DiskArrayInfo &array);

bool HasTask(const DiskArrayInfo &array, uint8_t kind) {
    return array.TaskKind == kind;
}

// An array of this kind without parity is left out of the list entirely, not listed without a
// percentage.
bool IsParityInit(const DiskArrayInfo &array, uint8_t kind) {
    return array.TaskKind == kind && UsesParity(array.RaidType);
}

// The common walk: both outputs advance together, a place whose RAID type has
// no formula is left as the caller had it.
int ListTasks(uint8_t kind, Selector select, Formula formula, const DiskArrayInfo *arrays,
              uint32_t count, DiskArrayInfo *outArrays, uint32_t *outPercents) {
    // A count of 256 becomes 0 and lists nothing. Both outputs need room for this many entries, as
    // no capacity is passed.
    const uint32_t k = count & 0xFFu;
    if (k == 0 || arrays == nullptr || outArrays == nullptr || outPercents == nullptr) {
        return 0;
    }
    int listed = 0;
    for (uint32_t i = 0; i < k; ++i) {
        const DiskArrayInfo &array = arrays[i];
        if (!IsValidDiskArray(array) || !select(array, kind)) {
            continue;
        }
        std::memcpy(&outArrays[listed], &array, sizeof array);
        // The record is listed even without a percentage, so a caller must preset outPercents to
        // recognise that case.
        if (const std::optional<uint32_t> percent = formula(array)) {
            outPercents[listed] = *percent;
        }
        ++listed;
    }
    return listed;
}

} // namespace

int TrackArrayTask(uint8_t kind, const DiskArrayInfo *arrays, uint32_t count,
                   DiskArrayInfo *outArrays, uint32_t *outPercents) {
    return ListTasks(kind, HasTask, MemberPositionPercent, arrays, count, outArrays, outPercents);
}

} // namespace tkraid

extern "C" {

TKRAID_API int TKRAID_CALL GetRaidCreateFromExistingDiskInProgress(const DiskArrayInfo *arrays,
                                                                   uint32_t count,
                                                                   DiskArrayInfo *outArrays,
                                                                   uint32_t *outPercents) {
    return tkraid::ListTasks(TKRAID_TASK_CREATE_FROM_DISK, tkraid::HasTask,
                             tkraid::CreateFromDiskPercent, arrays, count, outArrays, outPercents);
}

TKRAID_API int TKRAID_CALL GetRaid5InitInProgress(const DiskArrayInfo *arrays, uint32_t count,
                                                  DiskArrayInfo *outArrays, uint32_t *outPercents) {
    return tkraid::ListTasks(TKRAID_TASK_RAID5_INIT, tkraid::IsParityInit, tkraid::Raid5InitPercent,
                             arrays, count, outArrays, outPercents);
}

TKRAID_API int TKRAID_CALL GetRaidRebuildingInProgress(const DiskArrayInfo *arrays, uint32_t count,
                                                       DiskArrayInfo *outArrays,
                                                       uint32_t *outPercents) {
    return tkraid::TrackArrayTask(TKRAID_TASK_REBUILD, arrays, count, outArrays, outPercents);
}

TKRAID_API int TKRAID_CALL GetRaidResynchingInProgress(const DiskArrayInfo *arrays, uint32_t count,
                                                       DiskArrayInfo *outArrays,
                                                       uint32_t *outPercents) {
    return tkraid::TrackArrayTask(TKRAID_TASK_RESYNC, arrays, count, outArrays, outPercents);
}

} // extern "C"

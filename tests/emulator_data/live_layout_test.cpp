// The mappings in every state an array passes through: each logical sector's
// current data is where the forward mapping says, and the inverse mapping
// gives each member sector that holds current data its logical sector back.
#include "layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tkraid::testing {

// The emulator's names, used unqualified as in its own code.
using namespace tkemu;

namespace {

struct Shape {
    uint8_t type;
    uint8_t members;
    uint8_t code;
    uint32_t length;
};

ArrayGeometry Make(const Shape &s) {
    std::vector<uint32_t> sizes(s.members, s.length);
    ArrayGeometry g;
    EXPECT_TRUE(MakeGeometry(s.type, s.members, s.code, sizes.data(), &g));
    return g;
}

std::string Describe(const ArrayGeometry &g, const ArrayTask &t) {
    return "type " + std::to_string(g.raidType) + " n " + std::to_string(g.memberCount) + " task " +
           std::to_string(t.kind) + " at " + std::to_string(t.position) + "/" +
           std::to_string(t.position2) + " stale " + std::to_string(t.staleMask);
}

// Every state the array's record can describe for the shape: a stale slot,
// a rebuild or resynchronisation of each slot at its start, middle and end,
// the creations from a disk at several positions of each phase, and the
// RAID 5 parity initialisation.
std::vector<ArrayTask> States(const ArrayGeometry &g) {
    const uint32_t L = g.memberLength, s = g.stripeSectors, n = g.memberCount;
    std::vector<ArrayTask> states = {{}};
    if (g.raidType == kRaid1 || g.raidType == kRaid10 || g.raidType == kRaid5) {
        for (uint32_t slot = 0; slot < n; ++slot) {
            const auto stale = static_cast<uint16_t>(1u << slot);
            states.push_back({0, 0, 0, stale});
            for (uint32_t p : {0u, 37u, L}) {
                states.push_back({3, p, 0, stale});
            }
            states.push_back({4, L / 2, 0, stale});
        }
    }
    if (g.raidType == kRaid1) {
        for (uint32_t p : {0u, 37u, L}) {
            states.push_back({1, p, 0, static_cast<uint16_t>(((1u << n) - 1) & ~1u)});
        }
    }
    if (g.raidType == kRaid0 || g.raidType == kRaid10) {
        for (uint32_t p = s; p < L; p += 3 * s) {
            states.push_back({1, p, 0, 0});
        }
        for (uint32_t p2 : {0u, 37u, L + 37u, (n / 2) * L}) {
            states.push_back({1, L, p2, 0});
        }
    }
    if (g.raidType == kRaid5) {
        const uint32_t row = (n - 1) * s;
        for (uint32_t p = 0; p < L; p += row) {
            states.push_back({1, p, 0, 0});
        }
        for (uint32_t p2 : {0u, L - 20, L}) {
            states.push_back({1, L, p2, 0});
        }
        for (uint32_t p2 : {0u, 37u, L}) {
            states.push_back({2, 0, p2, 0});
        }
    }
    return states;
}

// The places whose member sector holds the current data of a mapped piece,
// `offset` sectors into it.
struct Place {
    int slot;
    uint64_t sector;
};

std::vector<Place> CurrentPlaces(const ArrayGeometry &g, const ArrayTask &t, const Extent &e,
                                 uint32_t offset) {
    std::vector<Place> places;
    const uint64_t y = e.sector + offset;
    const uint32_t copies = g.raidType == kRaid5 ? 1u << e.slot : CopySlots(g, e.slot);
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if ((copies & CurrentSlots(g, t, y)) >> slot & 1u) {
            places.push_back({slot, y});
        }
    }
    return places;
}

std::vector<Place> AllPlaces(const ArrayGeometry &g, const ArrayTask &t, const LivePlace &p,
                             uint32_t offset) {
    if (p.absent) {
        return {};
    }
    std::vector<Place> places;
    if (p.source) {
        places.push_back({0, p.extent.sector + offset});
    } else {
        places = CurrentPlaces(g, t, p.extent, offset);
    }
    if (p.twice) {
        for (const Place &more : CurrentPlaces(g, t, p.moved, offset)) {
            places.push_back(more);
        }
    }
    return places;
}

// A RAID 5 chunk no current member holds can be rebuilt when every other
// chunk of its row is current.
bool Reconstructible(const ArrayGeometry &g, const ArrayTask &t, const Extent &e) {
    const uint32_t others = ((1u << g.memberCount) - 1) & ~(1u << e.slot);
    return g.raidType == kRaid5 && (CurrentSlots(g, t, e.sector) & others) == others;
}

const Shape kShapes[] = {
    {kRaid1, 2, 0, 100}, {kRaid1, 3, 0, 90},  {kRaid10, 4, 2, 100}, {kRaid10, 6, 3, 130},
    {kRaid5, 3, 2, 100}, {kRaid5, 4, 2, 101}, {kRaid5, 5, 3, 160},  {kRaid0, 2, 2, 100},
    {kRaid0, 3, 3, 131}, {kJbod, 2, 0, 60},
};

TEST(LiveLayout, ForwardMappingLeadsToCurrentDataThatMapsBack) {
    for (const Shape &shape : kShapes) {
        const ArrayGeometry g = Make(shape);
        for (const ArrayTask &t : States(g)) {
            SCOPED_TRACE(Describe(g, t));
            const uint64_t size = VolumeSectors(g);
            for (uint64_t x = 0; x < size;) {
                LivePlace p;
                ASSERT_TRUE(MapLive(g, t, x, &p)) << x;
                ASSERT_GE(p.extent.length, 1u) << x;
                const uint32_t length =
                    static_cast<uint32_t>(std::min<uint64_t>(p.extent.length, size - x));
                for (uint32_t i = 0; i < length; ++i) {
                    const std::vector<Place> places = AllPlaces(g, t, p, i);
                    if (p.absent) {
                        continue;
                    }
                    if (places.empty()) {
                        ASSERT_TRUE(Reconstructible(g, t, {p.extent.slot, p.extent.sector + i, 1}))
                            << "logical " << x + i << " has no current place";
                    }
                    for (const Place &place : places) {
                        uint64_t back = 0;
                        ASSERT_TRUE(MapLiveMember(g, t, place.slot, place.sector, &back))
                            << "logical " << x + i << " slot " << place.slot << " sector "
                            << place.sector;
                        ASSERT_EQ(back, x + i) << "slot " << place.slot;
                    }
                }
                x += length;
            }
            LivePlace past;
            EXPECT_FALSE(MapLive(g, t, size, &past));
        }
    }
}

TEST(LiveLayout, MemberSectorsHoldingCurrentDataMapForward) {
    for (const Shape &shape : kShapes) {
        const ArrayGeometry g = Make(shape);
        for (const ArrayTask &t : States(g)) {
            SCOPED_TRACE(Describe(g, t));
            for (int slot = 0; slot < g.memberCount; ++slot) {
                for (uint64_t y = 0; y < MemberLength(g, slot); ++y) {
                    uint64_t x = 0;
                    if (!MapLiveMember(g, t, slot, y, &x)) {
                        continue;
                    }
                    LivePlace p;
                    ASSERT_TRUE(MapLive(g, t, x, &p));
                    bool found = false;
                    for (const Place &place : AllPlaces(g, t, p, 0)) {
                        found = found || (place.slot == slot && place.sector == y);
                    }
                    ASSERT_TRUE(found) << "slot " << slot << " sector " << y << " logical " << x;
                }
            }
        }
    }
}

// Where the states differ from the plain layout, spelled out.
TEST(LiveLayout, StatesPassOverWhatIsNotCurrent) {
    const ArrayGeometry mirror = Make({kRaid1, 2, 0, 100});
    EXPECT_EQ(CurrentSlots(mirror, {0, 0, 0, 1}, 5), 2u);   // stale slot 0
    EXPECT_EQ(CurrentSlots(mirror, {3, 40, 0, 1}, 39), 3u); // rebuilt below 40
    EXPECT_EQ(CurrentSlots(mirror, {3, 40, 0, 1}, 40), 2u); // not yet from 40
    EXPECT_EQ(CurrentSlots(mirror, {3, 40, 0, 3}, 10), 0u); // two stale: neither
    const ArrayGeometry r5 = Make({kRaid5, 3, 2, 100});
    EXPECT_EQ(CurrentSlots(r5, {2, 0, 16, 0}, 15), 7u); // parity initialised
    EXPECT_EQ(CurrentSlots(r5, {2, 0, 16, 0}, 16), 7u & ~(1u << ParitySlot(r5, 2)));

    // RAID 0 over a disk, moved up to stripe 3 (s = 8): stripe 3 is in both
    // places, stripe 4 still on the source disk, the rest of the volume not
    // there yet.
    const ArrayGeometry r0 = Make({kRaid0, 2, 2, 100});
    const ArrayTask moving{1, 24, 0, 0};
    LivePlace p;
    ASSERT_TRUE(MapLive(r0, moving, 20, &p));
    EXPECT_FALSE(p.source);
    EXPECT_EQ(p.extent.slot, 0);
    EXPECT_EQ(p.extent.sector, 12u);
    ASSERT_TRUE(MapLive(r0, moving, 25, &p));
    EXPECT_TRUE(p.source && p.twice);
    EXPECT_EQ(p.extent.sector, 25u);
    EXPECT_EQ(p.moved.slot, 1);
    EXPECT_EQ(p.moved.sector, 9u);
    EXPECT_EQ(p.extent.length, 7u);
    ASSERT_TRUE(MapLive(r0, moving, 40, &p));
    EXPECT_TRUE(p.source && !p.twice);
    ASSERT_TRUE(MapLive(r0, moving, 100, &p));
    EXPECT_TRUE(p.absent);
}

} // namespace
} // namespace tkraid::testing

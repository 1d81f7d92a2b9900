// The volume read and written while an array is not whole: a stale member,
// a rebuild stopped part way, a creation from a disk or a parity
// initialisation stopped part way. The members are brought into each state
// by the controller's own block work; the volume is compared byte for byte
// with a reference kept apart from the members, while the state lasts and
// after the work has been finished.
#include "blockops.h"
#include "layout.h"
#include "memory_members.h"
#include "parity.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tkraid::testing {

// The emulator's names, used unqualified as in its own code.
using namespace tkemu;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMemberSectors = 700;

struct Shape {
    uint8_t type;
    uint8_t members;
    uint8_t code;
    uint32_t length;
};

std::string Name(const Shape &s) {
    return "type " + std::to_string(s.type) + " n " + std::to_string(s.members) + " code " +
           std::to_string(s.code);
}

ArrayGeometry Make(const Shape &s) {
    std::vector<uint32_t> sizes(s.members, s.length);
    ArrayGeometry g;
    EXPECT_TRUE(MakeGeometry(s.type, s.members, s.code, sizes.data(), &g));
    return g;
}

// One block command as the library sends it, and the task the controller
// records once it is done.
struct Step {
    std::function<bool(MemberIo &)> run;
    ArrayTask after;
};

std::vector<Step> MirrorCopy(const ArrayGeometry &g, uint8_t kind, int from, int to,
                             uint32_t chunk) {
    std::vector<Step> steps;
    const auto stale = static_cast<uint16_t>(1u << to);
    for (uint32_t p = 0; p < g.memberLength; p += chunk) {
        const uint32_t c = std::min(chunk, g.memberLength - p);
        steps.push_back({[=](MemberIo &io) { return CopyBlocks(io, from, to, p, p, c); },
                         {kind, p + c, 0, stale}});
    }
    return steps;
}

std::vector<Step> ParityRebuild(const ArrayGeometry &g, int slot, uint32_t chunk) {
    std::vector<Step> steps;
    const auto stale = static_cast<uint16_t>(1u << slot);
    for (uint32_t p = 0; p < g.memberLength; p += chunk) {
        const uint32_t c = std::min(chunk, g.memberLength - p);
        steps.push_back({[=, &g](MemberIo &io) { return RebuildParityBlocks(io, g, slot, p, c); },
                         {3, p + c, 0, stale}});
    }
    return steps;
}

// RAID 0 and 10 over a disk: stripe k of slot 0 to its place, in pieces of
// `chunk`; the position stays at the start of a stripe not yet whole. RAID 10
// then copies each stripe slot onto its partner.
std::vector<Step> StripeMigration(const ArrayGeometry &g, uint32_t chunk) {
    const uint32_t s = g.stripeSectors, L = g.memberLength;
    const uint32_t m = g.raidType == kRaid10 ? g.memberCount / 2u : g.memberCount;
    const int step = g.raidType == kRaid10 ? 2 : 1;
    std::vector<Step> steps;
    uint32_t position = s;
    for (uint32_t p = s, k = 1; p < L; ++k) {
        const int target = static_cast<int>(k % m) * step;
        const uint32_t base = (k / m) * s, piece = std::min(s, chunk);
        for (uint32_t j = 0; j < s / piece && p < L; ++j) {
            const uint32_t c = std::min(piece, L - p), from = p, to = base + j * piece;
            p += c;
            position = p == L ? L : std::max(position, p - p % s);
            steps.push_back({[=](MemberIo &io) { return CopyBlocks(io, 0, target, from, to, c); },
                             {1, position, 0, 0}});
        }
    }
    for (uint32_t q = 0; g.raidType == kRaid10 && q < m; ++q) {
        for (uint32_t p = 0; p < L; p += chunk) {
            const uint32_t c = std::min(chunk, L - p);
            const int even = static_cast<int>(2 * q);
            steps.push_back({[=](MemberIo &io) { return CopyBlocks(io, even, even + 1, p, p, c); },
                             {1, L, q * L + p + c, 0}});
        }
    }
    return steps;
}

// RAID 5 parity from `from` on, a stripe per command, the position in P2.
void ParityInit(const ArrayGeometry &g, uint8_t kind, uint32_t from, uint32_t position,
                std::vector<Step> *steps) {
    for (uint32_t p = from; p < g.memberLength; p += g.stripeSectors) {
        const uint32_t c = std::min(g.stripeSectors, g.memberLength - p);
        steps->push_back({[=, &g](MemberIo &io) { return InitParityBlocks(io, g, p, c); },
                          {kind, position, p + c, 0}});
    }
}

// RAID 5 over a disk: rows of (n-1)*s source sectors, then the parity of the
// member extent that the moved data does not fill.
std::vector<Step> RowMigration(const ArrayGeometry &g) {
    const uint32_t s = g.stripeSectors, d = g.memberCount - 1u, L = g.memberLength;
    std::vector<Step> steps;
    for (uint32_t p = 0; p < L; p += d * s) {
        const uint32_t c = std::min(d * s, L - p), target = ((p / s) / d) * s;
        steps.push_back({[=, &g](MemberIo &io) { return MigrateParityBlocks(io, g, p, target, c); },
                         {1, p + c, 0, 0}});
    }
    const uint32_t rows = L / s;
    ParityInit(g, 1, (rows / d) * s + (rows % d ? s : 0), L, &steps);
    return steps;
}

// Members in a state, the volume expected of them, and ways to change both.
struct Live {
    explicit Live(const Shape &shape)
        : g(Make(shape)), io(g.memberCount, kMemberSectors, shape.code * 7u + shape.members) {}

    Bytes Read(const ArrayTask &t, uint64_t sectors) {
        Bytes data(sectors * kSector);
        EXPECT_TRUE(ReadVolume(io, g, t, 0, static_cast<uint32_t>(sectors), data.data()));
        return data;
    }
    // New data over [0, sectors) in uneven pieces that start and end inside
    // chunks, through the volume in state `t`.
    void Write(const ArrayTask &t, uint64_t sectors, uint64_t seed) {
        const Bytes next = RandomBytes(sectors * kSector, seed);
        for (uint64_t x = 0, step = 3; x < sectors; x += step, step = step % 41 + 7) {
            step = std::min<uint64_t>(step, sectors - x);
            ASSERT_TRUE(WriteVolume(io, g, t, x, uint32_t(step), next.data() + x * kSector))
                << "at " << x;
        }
        std::copy(next.begin(), next.end(), expected.begin());
    }
    // A healthy array holding random data as its volume.
    void Fill() {
        if (g.raidType == kRaid5) {
            ASSERT_TRUE(InitParityBlocks(io, g, 0, g.memberLength));
        }
        expected.assign(VolumeSectors(g) * kSector, 0);
        Write({}, VolumeSectors(g), 31);
    }
    void Garble(int slot, uint64_t from) {
        const Bytes noise = RandomBytes(kMemberSectors * kSector, 77 + slot);
        std::copy(noise.begin() + from * kSector, noise.end(),
                  io.Disk(slot).begin() + from * kSector);
    }
    void Run(const std::vector<Step> &steps, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            ASSERT_TRUE(steps[i].run(io)) << "step " << i;
        }
    }
    // The finished array gives `expected` over `sectors` with every member,
    // and without each redundant member in turn.
    void ExpectWhole(uint64_t sectors, const char *when) {
        const Bytes want(expected.begin(), expected.begin() + sectors * kSector);
        EXPECT_TRUE(Read({}, sectors) == want) << when;
        if (g.raidType == kRaid0 || g.raidType == kJbod) {
            return;
        }
        for (int slot = 0; slot < g.memberCount; ++slot) {
            io.SetPresent(slot, false);
            EXPECT_TRUE(Read({}, sectors) == want) << when << ", without slot " << slot;
            io.SetPresent(slot, true);
        }
    }

    ArrayGeometry g;
    MemoryMembers io;
    Bytes expected;
};

const Shape kRedundant[] = {
    {kRaid1, 2, 0, 600}, {kRaid1, 3, 0, 600}, {kRaid10, 4, 3, 600}, {kRaid10, 6, 2, 600},
    {kRaid5, 3, 2, 600}, {kRaid5, 4, 4, 600}, {kRaid5, 5, 3, 603},
};

// A member plugged back after writes were made without it holds old data: it
// is read from nowhere until it is made current again.
TEST(LiveVolume, StaleMemberIsNotReadInAnySlot) {
    for (const Shape &shape : kRedundant) {
        for (int slot = 0; slot < shape.members; ++slot) {
            SCOPED_TRACE(Name(shape) + " stale slot " + std::to_string(slot));
            Live a(shape);
            a.Fill();
            const uint64_t size = VolumeSectors(a.g);
            a.Garble(slot, 0);
            const ArrayTask stale{0, 0, 0, static_cast<uint16_t>(1u << slot)};
            EXPECT_TRUE(a.Read(stale, size) == a.expected);
            a.Write(stale, size, 5);
            EXPECT_TRUE(a.Read(stale, size) == a.expected);
            // Made current again: a mirror copy from a partner, or RAID 5 rebuilt.
            std::vector<Step> work;
            if (a.g.raidType == kRaid5) {
                work = ParityRebuild(a.g, slot, 64);
            } else {
                work = MirrorCopy(a.g, 4,
                                  a.g.raidType == kRaid10 ? slot ^ 1 : (slot + 1) % shape.members,
                                  slot, 64);
            }
            a.Run(work, 0, work.size());
            a.ExpectWhole(size, "made current");
        }
    }
}

// A rebuild onto a new disk stopped part way: past its position the new disk
// holds nothing yet.
TEST(LiveVolume, UnfinishedRebuildReadsTheNewMemberOnlyBelowItsPosition) {
    for (const Shape &shape : kRedundant) {
        for (int slot = 0; slot < shape.members; ++slot) {
            Live a(shape);
            a.Fill();
            const uint64_t size = VolumeSectors(a.g);
            a.Garble(slot, 0);
            const int source = a.g.raidType == kRaid10 ? slot ^ 1 : (slot + 1) % shape.members;
            const std::vector<Step> work = a.g.raidType == kRaid5
                                               ? ParityRebuild(a.g, slot, 32)
                                               : MirrorCopy(a.g, 3, source, slot, 32);
            for (size_t stop : {size_t{1}, work.size() / 2, work.size() - 1}) {
                SCOPED_TRACE(Name(shape) + " new member in slot " + std::to_string(slot) +
                             " stopped after " + std::to_string(stop));
                a.Garble(slot, 0);
                a.Run(work, 0, stop);
                const ArrayTask t = work[stop - 1].after;
                EXPECT_TRUE(a.Read(t, size) == a.expected);
                a.Write(t, size, stop);
                EXPECT_TRUE(a.Read(t, size) == a.expected);
                a.Run(work, stop, work.size());
                a.ExpectWhole(size, "rebuilt");
            }
        }
    }
}

struct Migration {
    Shape shape;
    uint32_t chunk; // the library's copy chunk
};

std::vector<Step> MigrationSteps(const ArrayGeometry &g, uint32_t chunk) {
    if (g.raidType == kRaid1) {
        return MirrorCopy(g, 1, 0, 1, chunk);
    }
    if (g.raidType == kRaid5) {
        return RowMigration(g);
    }
    return StripeMigration(g, chunk);
}

// A disk's data carried into a new array stopped part way: what is not
// moved yet is read from the disk, what is moved from the new layout, and
// writes reach the place the rest of the work will read them from.
TEST(LiveVolume, UnfinishedCreationFromADiskKeepsTheDisksData) {
    const Migration cases[] = {
        {{kRaid1, 2, 0, 600}, 32},  {{kRaid0, 2, 5, 600}, 32},   {{kRaid0, 3, 2, 603}, 256},
        {{kRaid10, 4, 5, 600}, 32}, {{kRaid10, 6, 3, 600}, 256}, {{kRaid5, 3, 4, 600}, 32},
        {{kRaid5, 4, 2, 603}, 32},  {{kRaid5, 5, 3, 600}, 32},
    };
    for (const Migration &c : cases) {
        Live probe(c.shape);
        const size_t count = MigrationSteps(probe.g, c.chunk).size();
        for (size_t stop : {size_t{1}, count / 3, count / 2 + 1, count - 1}) {
            SCOPED_TRACE(Name(c.shape) + " stopped after " + std::to_string(stop) + " of " +
                         std::to_string(count));
            Live a(c.shape);
            const std::vector<Step> work = MigrationSteps(a.g, c.chunk);
            const uint64_t L = a.g.memberLength;
            a.expected.assign(a.io.Disk(0).begin(), a.io.Disk(0).begin() + L * kSector);
            a.Run(work, 0, stop);
            const ArrayTask t = work[stop - 1].after;
            EXPECT_TRUE(a.Read(t, L) == a.expected);
            a.Write(t, L, stop + 100);
            EXPECT_TRUE(a.Read(t, L) == a.expected);
            if (t.position < L && a.g.raidType != kRaid1) {
                // Past the disk's data the volume is not there until the move is done.
                Bytes rest(kSector, 0xEE);
                EXPECT_TRUE(ReadVolume(a.io, a.g, t, L, 1, rest.data()));
                EXPECT_TRUE(rest == Bytes(kSector, 0));
                EXPECT_FALSE(WriteVolume(a.io, a.g, t, L, 1, rest.data()));
            }
            a.Run(work, stop, work.size());
            a.ExpectWhole(L, "moved");
        }
    }
}

// A creation from a disk stopped inside a stripe, with a source disk that
// refuses writes: the stripe being copied is held in both places, so a write
// to it fails, and no write is acknowledged that does not read back.
TEST(LiveVolume, UnfinishedCreationFromADiskRefusesWritesTheSourceMisses) {
    const Migration cases[] = {{{kRaid0, 2, 5, 600}, 32}, {{kRaid10, 4, 5, 600}, 16}};
    for (const Migration &c : cases) {
        for (const size_t stop : {size_t{1}, size_t{3}, size_t{6}}) {
            SCOPED_TRACE(Name(c.shape) + " stopped after " + std::to_string(stop));
            Live a(c.shape);
            const std::vector<Step> work = MigrationSteps(a.g, c.chunk);
            a.Run(work, 0, stop);
            const ArrayTask t = work[stop - 1].after;
            a.io.FailSlotWrites(0);
            size_t copying = 0;
            Bytes sector(kSector);
            for (uint64_t x = 0; x < a.g.memberLength; ++x) {
                LivePlace place;
                ASSERT_TRUE(MapLive(a.g, t, x, &place));
                const Bytes next = RandomBytes(kSector, 500 + x);
                const bool acknowledged = WriteVolume(a.io, a.g, t, x, 1, next.data());
                if (place.twice) {
                    ++copying;
                    EXPECT_FALSE(acknowledged) << "sector " << x << " of the stripe being copied";
                }
                if (acknowledged) {
                    EXPECT_TRUE(ReadVolume(a.io, a.g, t, x, 1, sector.data()) && sector == next)
                        << "sector " << x;
                }
            }
            EXPECT_GT(copying, 0u) << "the stop is inside a stripe";
        }
    }
}

// Whether the members left hold logical sector `x` as `want`: its own slot,
// a mirror copy, or (RAID 5) the XOR of the rest of its row.
bool Held(Live &a, int gone, uint64_t x, const uint8_t *want) {
    Extent e;
    EXPECT_TRUE(MapLogical(a.g, x, &e));
    const auto holds = [&](int slot, const uint8_t *bytes) {
        return slot != gone && std::equal(bytes, bytes + kSector, want);
    };
    const auto at = [&](int slot) { return a.io.Disk(slot).data() + e.sector * kSector; };
    const uint32_t copies = CopySlots(a.g, e.slot);
    for (int slot = 0; slot < a.g.memberCount; ++slot) {
        if ((copies >> slot & 1u) && holds(slot, at(slot))) {
            return true;
        }
    }
    if (a.g.raidType != kRaid5 || e.slot != gone) {
        return false;
    }
    Bytes sum(kSector, 0);
    for (int slot = 0; slot < a.g.memberCount; ++slot) {
        if (slot != gone) {
            XorInto(sum.data(), at(slot), kSector);
        }
    }
    return holds(-1, sum.data());
}

// A creation from a disk past its move (a mirror's copy, RAID 10's partner
// copies, RAID 5's parity of the rows beyond the moved data) stopped part
// way, a member gone: a sector is served exactly where the members left hold
// it (a partner below its pair's share of the position, a row whose parity
// is written, the short row the disk's last sectors fill), and right; a read
// of a chunk is served whole only where each of its sectors is.
TEST(LiveVolume, UnfinishedCreationFromADiskServesWhatTheMembersLeftHold) {
    const Migration cases[] = {
        {{kRaid1, 2, 0, 600}, 64}, {{kRaid10, 6, 3, 600}, 24}, {{kRaid5, 4, 2, 603}, 32},
        {{kRaid5, 3, 4, 600}, 32}, {{kRaid5, 5, 3, 600}, 32},
    };
    for (const Migration &c : cases) {
        Live a(c.shape);
        const std::vector<Step> work = MigrationSteps(a.g, c.chunk);
        const uint64_t L = a.g.memberLength;
        a.expected.assign(a.io.Disk(0).begin(), a.io.Disk(0).begin() + L * kSector);
        // The first step past the move, some in between (RAID 10: the second
        // pair's first piece), the last but one.
        size_t first = 0;
        while (a.g.raidType != kRaid1 && work[first].after.position < L) {
            ++first;
        }
        std::vector<size_t> stops{first + 1, first + 3, (first + work.size()) / 2, work.size() - 1};
        for (size_t i = 0; i < work.size(); ++i) {
            if (work[i].after.position2 == L + c.chunk) {
                stops.push_back(i + 1);
            }
        }
        std::sort(stops.begin(), stops.end());
        size_t done = 0;
        for (const size_t stop : stops) {
            a.Run(work, done, stop);
            done = stop;
            const ArrayTask t = work[stop - 1].after;
            // Past the disk's data the volume is what the members hold.
            const uint64_t size = VolumeSectors(a.g);
            const Bytes whole = a.Read(t, size);
            ASSERT_TRUE(std::equal(a.expected.begin(), a.expected.end(), whole.begin()));
            for (int gone = 0; gone < a.g.memberCount; ++gone) {
                SCOPED_TRACE(Name(c.shape) + " stopped after " + std::to_string(stop) + ", slot " +
                             std::to_string(gone) + " gone");
                std::vector<bool> held(size);
                for (uint64_t x = 0; x < size; ++x) {
                    held[x] = Held(a, gone, x, whole.data() + x * kSector);
                }
                a.io.SetPresent(gone, false);
                Bytes data(a.g.stripeSectors == 0 ? kSector : a.g.stripeSectors * kSector);
                size_t wrong = 0;
                for (uint64_t x = 0; x < size; ++x) {
                    const bool served = ReadVolume(a.io, a.g, t, x, 1, data.data());
                    EXPECT_EQ(served, held[x]) << "sector " << x;
                    wrong += served && !std::equal(data.begin(), data.begin() + kSector,
                                                   whole.begin() + x * kSector);
                }
                EXPECT_EQ(wrong, 0u);
                for (uint64_t x = 0; a.g.stripeSectors != 0 && x < size; x += a.g.stripeSectors) {
                    const auto n =
                        static_cast<uint32_t>(std::min<uint64_t>(a.g.stripeSectors, size - x));
                    const bool all = std::all_of(held.begin() + x, held.begin() + x + n,
                                                 [](bool h) { return h; });
                    const bool served = ReadVolume(a.io, a.g, t, x, n, data.data());
                    EXPECT_EQ(served, all) << "chunk at " << x;
                    EXPECT_TRUE(!served || std::equal(data.begin(), data.begin() + n * kSector,
                                                      whole.begin() + x * kSector))
                        << "chunk at " << x;
                }
                a.io.SetPresent(gone, true);
            }
        }
    }
}

// A new RAID 5 array whose parity is written part way: writes keep the rows
// right on both sides of the position.
TEST(LiveVolume, UnfinishedParityInitialisationKeepsWrites) {
    for (const Shape &shape : {Shape{kRaid5, 3, 2, 600}, Shape{kRaid5, 4, 3, 603}}) {
        Live a(shape);
        std::vector<Step> work;
        ParityInit(a.g, 2, 0, 0, &work);
        const size_t stop = work.size() / 2;
        const uint64_t size = VolumeSectors(a.g);
        a.expected = a.Read({2, 0, 0, 0}, size);
        a.Run(work, 0, stop);
        const ArrayTask t = work[stop - 1].after;
        EXPECT_TRUE(a.Read(t, size) == a.expected) << Name(shape);
        a.Write(t, size / 2 + 77, 9);
        EXPECT_TRUE(a.Read(t, size) == a.expected) << Name(shape);
        a.Run(work, stop, work.size());
        a.ExpectWhole(size, "initialised");
    }
}

// Members gone and members not current at once: a sector is read only from
// current data (a member's own copy, or the XOR of current members and
// current parity) and a write is acknowledged only when it reached a place
// the volume reads it from again. Each sector on its own, so that a fault in
// one row is not hidden by a refusal in another.
TEST(LiveVolume, DataThatIsNotCurrentIsNeitherServedNorTrusted) {
    struct Case {
        Shape shape;
        ArrayTask task;
        std::vector<int> gone;
        bool filled;          // data written through the volume first
        bool writesRefused;   // no copy or row of any sector can take a write
        int failingSlot = -1; // a member whose writes fail
    };
    const Case cases[] = {
        {{kRaid1, 2, 0, 600}, {0, 0, 0, 0b10}, {0}, true, true},
        {{kRaid1, 3, 0, 600}, {0, 0, 0, 0b110}, {0}, true, true},
        {{kRaid10, 4, 3, 600}, {0, 0, 0, 0b1010}, {0, 2}, true, true},
        {{kRaid5, 3, 2, 600}, {0, 0, 0, 0b010}, {0}, true, true},
        {{kRaid5, 4, 4, 600}, {0, 0, 0, 0b0010}, {2}, true, true},
        // Parity written only below its position: no rebuild from above it.
        {{kRaid5, 3, 2, 600}, {2, 0, 296, 0}, {0}, false, false},
        {{kRaid5, 4, 3, 603}, {2, 0, 192, 0}, {3}, false, false},
        // The data chunk cannot be written and another chunk of its row is stale:
        // the new parity alone does not make the write readable.
        {{kRaid5, 3, 2, 600}, {0, 0, 0, 0b010}, {}, true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Name(c.shape) + " stale mask " + std::to_string(c.task.staleMask));
        Live a(c.shape);
        const uint64_t size = VolumeSectors(a.g);
        if (c.filled) {
            a.Fill();
        } else {
            ASSERT_TRUE(InitParityBlocks(a.io, a.g, 0, c.task.position2));
            a.expected = a.Read(c.task, size);
        }
        for (int slot = 0; slot < a.g.memberCount; ++slot) {
            if (c.task.staleMask >> slot & 1u) {
                a.Garble(slot, 0);
            }
        }
        for (int slot : c.gone) {
            a.io.SetPresent(slot, false);
        }
        size_t served = 0, wrong = 0, acknowledged = 0;
        Bytes sector(kSector);
        for (uint64_t x = 0; x < size; ++x) {
            if (ReadVolume(a.io, a.g, c.task, x, 1, sector.data())) {
                ++served;
                wrong +=
                    !std::equal(sector.begin(), sector.end(), a.expected.begin() + x * kSector);
            }
        }
        EXPECT_EQ(wrong, 0u) << "of " << served << " sectors served";
        if (!c.gone.empty()) {
            EXPECT_LT(served, size);
        }
        a.io.FailSlotWrites(c.failingSlot);
        // An acknowledged write reads back as written.
        for (uint64_t x = 0; x < size; ++x) {
            const Bytes next = RandomBytes(kSector, 1000 + x);
            uint32_t missed = 0;
            if (WriteVolume(a.io, a.g, c.task, x, 1, next.data(), &missed)) {
                ++acknowledged;
                EXPECT_TRUE(ReadVolume(a.io, a.g, c.task, x, 1, sector.data()) && sector == next)
                    << "sector " << x;
            }
        }
        if (c.writesRefused) {
            EXPECT_EQ(acknowledged, 0u);
        }
    }
}

} // namespace
} // namespace tkraid::testing

// A real ext4 file system carried into new arrays, also when the process
// doing the work is killed at a random moment and the work resumed. The
// logical volume is put together here from the member images, with the
// layouts worked out independently, and checked by e2fsck and byte by byte.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "inventory/records.h"
#include "support/machine_fixture.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "work/engines.h"

namespace tkraid::testing {
namespace {

// Builds a populated ext4 image, writes it to disk 0, turns that disk into an array of each tested
// layout and reads the logical volume back chunk by chunk from the member images. Place supplies
// the chunk positions, so the comparison doesn't lean on the engine's own mapping. One test runs
// the conversion in one go; the other forks children, kills them and resumes from the record read
// afresh from the controller. Both end by comparing the volume with the original bytes and running
// e2fsck on it.
constexpr uint32_t kDiskSectors = 65536;
constexpr uint32_t kMember = 65280; // usable part of each disk

// One array shape to test. The first member is always disk 0, and blockCode selects the stripe
// length: code 4 is 32 sectors, 6 is 128 and 7 is 256.
struct Layout {
    uint8_t type;
    int members;
    uint8_t blockCode;
};

// Shown by its fields rather than its bytes, padding included.
void PrintTo(const Layout &layout, std::ostream *out) {
    *out << "type " << int{layout.type} << ", " << layout.members << " members, block code "
         << int{layout.blockCode};
}

// Where logical chunk c lies: (slot, member offset in sectors).
std::pair<int, uint64_t> Place(const Layout &l, uint64_t c, uint32_t s) {
    const int n = l.members;
    switch (l.type) {
    case TKRAID_TYPE_RAID0:
        // With two members and s = 128, chunk 5 lies on slot 1 at 5 / 2 * 128 = 256.
        return {static_cast<int>(c % n), c / n * s};
    case TKRAID_TYPE_RAID10:
        // Slots pair up as mirrors, and the even slot of each pair is the one read. With four
        // members and s = 256, chunk 5 goes to pair 1, so slot 2, at offset 512.
        return {2 * static_cast<int>(c % (n / 2)), c / (n / 2) * s};
    case TKRAID_TYPE_RAID5: {
        const uint64_t d = n - 1u;
        const uint64_t r = c / d;
        // Parity moves down one slot per row and data starts on the slot after it. With three
        // members and s = 32, chunk 5 is the second data chunk of row 2: parity is on slot 2 - 2 =
        // 0, the data on slot (0 + 1 + 1) % 3 = 2, at offset 64.
        const uint64_t parity = (n - 1u) - r % n;
        return {static_cast<int>((parity + 1 + c % d) % n), r * s};
    }
    default:
        // A mirror keeps the logical order, so slot 0 alone gives the volume.
        return {0, c * s};
    }
}

class FileSystemTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        CopyChunkSectors.store(kDefaultChunkSectors);
        ParityChunkSectors.store(kDefaultChunkSectors);
        std::filesystem::create_directories(root / "tree" / "sub");
        // The fixed seed gives the same file contents in each run. Sizes go from 1000 to 771000
        // bytes, so the files span from one block to several hundred.
        std::mt19937 random(11);
        for (int f = 0; f < 12; ++f) {
            std::ofstream out(root / "tree" / (f % 2 ? "sub" : ".") / ("file" + std::to_string(f)),
                              std::ios::binary);
            std::vector<char> bytes(static_cast<size_t>(1000 + 70000 * f));
            for (auto &b : bytes) {
                b = static_cast<char>(random());
            }
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    static int Run(const std::string &command) { return std::system(command.c_str()); }

    // Makes ext4 in the part of disk 0 that becomes the array's first member.
    std::vector<uint8_t> MakeFileSystem() {
        std::string const image = (root / "fs.img").string();
        // The -d option fills the file system from the tree without mounting it, and -F accepts a
        // plain file as the target. The size is in 1024-byte blocks: 65280 / 2 = 32640, so the
        // file system fills the member exactly and damage at its very end is covered too.
        EXPECT_EQ(0, Run("mke2fs -q -F -t ext4 -b 1024 -d " + (root / "tree").string() + " " +
                         image + " " + std::to_string(kMember / 2) + " >/dev/null 2>&1"));
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> bytes(uint64_t{kMember} * 512);
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        machine.Write(0, 0, bytes);
        return bytes;
    }
    // The first kMember sectors of the array's logical volume.
    std::vector<uint8_t> Volume(const Layout &l, const DiskArrayInfo &a) {
        // The stripe length comes from the array's record. The lengths used here divide 65280
        // evenly, for example 255 chunks of 256, so the loop leaves no tail uncompared.
        const uint32_t s = StripeSectors(a.BlockSizeCode);
        std::vector<uint8_t> volume;
        for (uint64_t c = 0; c < kMember / s; ++c) {
            const auto [slot, offset] = Place(l, c, s);
            const std::vector<uint8_t> chunk = machine.Read(a.MemberDiskIds[slot], offset, s);
            volume.insert(volume.end(), chunk.begin(), chunk.end());
        }
        return volume;
    }
    bool CheckedByE2fsck(const std::vector<uint8_t> &volume) {
        std::string const image = (root / "volume.img").string();
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char *>(volume.data()),
                   static_cast<std::streamsize>(volume.size()));
        // The -f option forces a full check even if the file system is marked clean, and -n keeps
        // e2fsck from repairing anything. Exit code 0 means that no errors were found.
        return Run("e2fsck -fn " + image + " >/dev/null 2>&1") == 0;
    }
    static RaidRequest Request(const Layout &l) {
        std::vector<uint32_t> disks(static_cast<size_t>(l.members));
        // Numbering from 0 puts disk 0, which holds the file system, in the first slot.
        std::iota(disks.begin(), disks.end(), 0u);
        return MakeRequest("FS", l.type, disks, l.blockCode);
    }
    static ControllerHandle Open() {
        ControllerHandle handle = nullptr;
        int count = 1;
        EXPECT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
        return handle;
    }
    static DiskArrayInfo Fresh(ControllerHandle handle) {
        DiskArrayInfo arrays[kMaxRecords] = {};
        uint8_t count = kMaxRecords;
        GetAllDiskArrayInfo(handle, arrays, &count);
        for (uint8_t i = 0; i < count; ++i) {
            // Three bytes take in the terminating zero, so a longer name starting with FS doesn't
            // match.
            if (std::memcmp(arrays[i].Name, "FS", 3) == 0) {
                return arrays[i];
            }
        }
        return {};
    }

    MachineFixture machine{MachineFixture::Disks(4, kDiskSectors, 1)};
    TempDir files{"fs"};
    // Initialised from files, so it must stay declared after it.
    std::filesystem::path root = files.Path();
};

TEST_P(FileSystemTest, CarriedIntoTheArrayIntact) {
    const Layout l = GetParam();
    const std::vector<uint8_t> original = MakeFileSystem();
    ControllerHandle handle = Open();
    RaidRequest request = Request(l);
    DiskArrayInfo array{};
    ASSERT_GE(CreateRaidFromExistingNonRaidDisk(handle, &request, 0, &array), 0);
    ASSERT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
    const std::vector<uint8_t> volume = Volume(l, Fresh(handle));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two vectors of some 33 million
    // bytes.
    EXPECT_TRUE(volume == original);
    EXPECT_TRUE(CheckedByE2fsck(volume));
    CloseRaidHandle(&handle, 1);
}

// The follow-up runs in a child that is killed at a random moment; the
// parent resumes from what the controller kept.
TEST_P(FileSystemTest, KilledAndResumedWithoutLoss) {
    const Layout l = GetParam();
    const std::vector<uint8_t> original = MakeFileSystem();
    ControllerHandle handle = Open();
    RaidRequest request = Request(l);
    DiskArrayInfo array{};
    ASSERT_GE(CreateRaidFromExistingNonRaidDisk(handle, &request, 0, &array), 0);
    // Closed before the fork, so that each child, and later the parent, works through a handle it
    // opened itself.
    CloseRaidHandle(&handle, 1);
    // Chosen anew for each run, so the kills land at different points; failures print it.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // The first round starts the work and later ones resume it. If the third child is killed as
    // well, the parent finishes the job itself, so the final checks always see a completed run.
    for (int round = 0; round < 3; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ControllerHandle h = Open();
            DiskArrayInfo fresh = Fresh(h);
            // _exit skips destructors and exit handlers. A normal return would run the fixture's
            // cleanup in the child and delete the images the parent still needs.
            _exit(CreateRaidFromExistingNonRaidDisk_FurtherWork(h, &request, &fresh, nullptr,
                                                                round > 0 ? 1 : 0) == 1
                      ? 0
                      : 1);
        }
        // Between 5 and 44 milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        // SIGKILL can't be caught, so the child gets no chance to tidy up. A child that has
        // already ended keeps its process id until waitpid collects it, so the signal can't hit
        // another process.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // True only for a child that ended by itself; a killed one reports a signal instead and
        // the loop goes on.
        if (WIFEXITED(status)) {
            ASSERT_EQ(0, WEXITSTATUS(status)) << "seed " << seed;
            break; // finished before the kill
        }
        if (round == 2) {
            handle = Open();
            DiskArrayInfo fresh = Fresh(handle);
            ASSERT_EQ(1, CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &fresh,
                                                                       nullptr, 1))
                << "seed " << seed;
            CloseRaidHandle(&handle, 1);
        }
    }
    handle = Open();
    const DiskArrayInfo done = Fresh(handle);
    EXPECT_EQ(1, done.State) << "seed " << seed;
    const std::vector<uint8_t> volume = Volume(l, done);
    EXPECT_TRUE(volume == original) << "seed " << seed;
    EXPECT_TRUE(CheckedByE2fsck(volume)) << "seed " << seed;
    CloseRaidHandle(&handle, 1);
}

std::string LayoutName(const ::testing::TestParamInfo<Layout> &param) {
    // Indexed by the type's numeric value, so the order must follow the type codes. Test names may
    // hold only letters and digits here.
    static const char *const kNames[] = {"Raid0", "Raid1", "Raid10", "Jbod", "Raid5"};
    return kNames[param.param.type];
}

// No layout may have more than four members, the number of disks in the fixture.
INSTANTIATE_TEST_SUITE_P(Layouts, FileSystemTest,
                         ::testing::Values(Layout{TKRAID_TYPE_RAID1, 2, 5},
                                           Layout{TKRAID_TYPE_RAID0, 2, 6},
                                           Layout{TKRAID_TYPE_RAID10, 4, 7},
                                           Layout{TKRAID_TYPE_RAID5, 3, 4}),
                         LayoutName);

} // namespace
} // namespace tkraid::testing

// A RAID 1 rebuild through RebuildRaid_FurtherWork on an emulated machine,
// beside `dd` moving the same bytes with the same block size (the chunk).
// Counters: ratio = dd's time over ours (1.0: as fast as dd), peak resident
// memory after the run. Members of 1 GiB hold data; 8 GiB members are sparse.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "work/engines.h"

// POSIX leaves this declaration to the program; TimeDd hands it to posix_spawnp so that dd runs
// with this process's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// 1 GiB in 512-byte sectors: 2097152 * 512 = 1073741824.
constexpr uint64_t kGiBSectors = 2097152;
// 255 sectors past the member: the definition keeps exactly the member.
constexpr uint64_t kSlackSectors = 255;

// Owns a temporary directory with three disk images, the registry file and machine.toml, and
// points TKRAID_MACHINE at it. The path depends only on the process id, so two objects must not be
// alive at once: the second would wipe the first one's files. The destructor deletes everything,
// so library handles have to be closed before then.
class Machine {
public:
    Machine(uint64_t memberSectors, bool bigChunk) {
        dir_ = fs::temp_directory_path() / ("tkraid-bench-rebuild-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "disks");
        for (int d = 0; d < 3; ++d) {
            std::ofstream(Image(d)).close();
            // Growing an empty file leaves a hole, so even the 8 GiB members take almost no disk
            // space until written. For 1 GiB this is (2097152 + 255) * 512 = 1073872384 bytes.
            fs::resize_file(Image(d), (memberSectors + kSlackSectors) * 512);
        }
        std::ofstream(dir_ / "registry.reg")
            << "Windows Registry Editor Version 5.00\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private]\r\n"
            << "\"UseBigUnCache\"=dword:0000000" << (bigChunk ? 1 : 0) << "\r\n";
        // No disk has index -1, so all three start out present.
        WriteMachine(-1);
        setenv("TKRAID_MACHINE", dir_.c_str(), 1);
    }
    ~Machine() { fs::remove_all(dir_); }
    // Rewrites the whole description, truncating the old one, and leaves the images alone. Calling
    // it again with a disk number therefore turns that disk absent without touching its data.
    void WriteMachine(int unplugged) const {
        std::ofstream toml(dir_ / "machine.toml");
        toml << "[[controller]]\nport = 0\n";
        for (int d = 0; d < 3; ++d) {
            toml << "\n[[controller.disk]]\nimage = \"disks/d" << d << ".img\"\nmodel = \"Bench "
                 << d << "\"\npresent = " << (d == unplugged ? "false" : "true") << "\n";
        }
    }
    // Overwrites the start of the image with 1 MiB blocks. Opening with both in and out keeps the
    // existing length, so the slack sectors survive. `sectors` should be a multiple of 2048, since
    // only whole blocks are written.
    void Fill(int disk, uint64_t sectors) const {
        std::ofstream out(Image(disk), std::ios::binary | std::ios::in | std::ios::out);
        std::vector<char> block(1 << 20);
        // The fixed seed gives every run the same data.
        std::mt19937 random(7);
        for (auto &b : block) {
            b = static_cast<char>(random());
        }
        for (uint64_t done = 0; done < sectors * 512; done += block.size()) {
            block[0] = static_cast<char>(done >> 20); // no two blocks alike
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    fs::path Image(int disk) const {
        return dir_ / "disks" / ("d" + std::to_string(disk) + ".img");
    }
    fs::path Dir() const { return dir_; }

private:
    fs::path dir_;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// dd of the member from disk 0 into a fresh sparse file, same block size.
double TimeDd(const Machine &m, uint64_t sectors, uint32_t chunk) {
    fs::path const out = m.Dir() / "dd.img";
    std::ofstream(out).close();
    fs::resize_file(out, sectors * 512);
    std::string const in = "if=" + m.Image(0).string();
    std::string const of = "of=" + out.string();
    // Sectors to bytes: chunk 32 gives bs=16384, chunk 256 gives bs=131072. With the count below,
    // 1 GiB is 65536 or 8192 blocks.
    std::string const bs = "bs=" + std::to_string(chunk * 512);
    std::string const count = "count=" + std::to_string(sectors / chunk);
    std::vector<std::string> args = {"dd", in, of, bs, count, "conv=notrunc", "status=none"};
    // These pointers reach into the strings of `args`, which must stay unchanged until the spawn.
    // The list ends with a null pointer, as exec-style calls require.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The clock starts before the spawn, so dd's time includes starting the process.
    auto const start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawnp returns an error number rather than -1, hence the test against 0. A failed
    // start yields 0 seconds and so a ratio of 0.
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) {
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double const seconds = Seconds(std::chrono::steady_clock::now() - start);
    fs::remove(out);
    return seconds;
}

// On Linux ru_maxrss is in KiB. It is a high-water mark for the whole process and never falls, so
// a later benchmark also reports peaks reached by earlier ones. RUSAGE_SELF leaves dd out.
long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A mirror over disks 0 and 1 made from disk 0, disk 1 lost, disk 2 taking
// its place: everything up to the copy.
bool Degrade(Machine &m, ControllerHandle &handle, DiskArrayInfo &array, RaidRequest &rebuild) {
    int count = 1;
    if (GetAllRaidDeviceHandle(&handle, &count, 0) == 0 || count != 1) {
        return false;
    }
    RaidRequest request{};
    // Copies no terminator; the zeroed request supplies it.
    std::memcpy(request.Name, "bench", 5);
    request.RaidType = TKRAID_TYPE_RAID1;
    // DiskIds[0] is already 0 from the initialisation, which makes disk 0 the source and disk 1
    // its mirror.
    request.DiskIds[1] = 1;
    request.DiskCount = 2;
    // The two calls signal failure differently: the first with a negative value, the second with
    // 0. The second has to finish before disk 1 is pulled, or there would be no complete mirror to
    // degrade.
    if (CreateRaidFromExistingNonRaidDisk(handle, &request, 0, &array) < 0 ||
        CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0) == 0) {
        return false;
    }
    // From here disk 1 is absent. The array is fetched again below because the copy filled in at
    // creation predates the loss.
    m.WriteMachine(1);
    DiskArrayInfo arrays[14] = {};
    uint8_t n = 14;
    GetAllDiskArrayInfo(handle, arrays, &n);
    array = arrays[0];
    // Names disk 2 as the replacement and fills `rebuild`, which the timed call in
    // BM_MirrorRebuild then takes.
    return RebuildRaid(handle, &array, 2, &rebuild) >= 0;
}

void BM_MirrorRebuild(benchmark::State &state) {
    uint64_t const sectors = kGiBSectors * static_cast<uint64_t>(state.range(0));
    uint32_t const chunk = static_cast<uint32_t>(state.range(1));
    // Back to the default first, so that a chunk size left by an earlier benchmark does not carry
    // over.
    tkraid::CopyChunkSectors.store(tkraid::kDefaultChunkSectors);
    double ours = 0;
    double dd = 0;
    for (auto _ : state) {
        Machine m(sectors, chunk != tkraid::kDefaultChunkSectors);
        // Has to precede Degrade, which builds the mirror from what disk 0 holds at that moment.
        if (state.range(0) == 1) {
            m.Fill(0, sectors);
        }
        ControllerHandle handle = nullptr;
        DiskArrayInfo array{};
        RaidRequest rebuild{};
        if (!Degrade(m, handle, array, rebuild)) {
            state.SkipWithError("could not set up the degraded mirror");
            break;
        }
        // Only the rebuild is timed; creating images, filling them and making the mirror stay
        // outside the clock.
        auto const start = std::chrono::steady_clock::now();
        int const done = RebuildRaid_FurtherWork(handle, &array, &rebuild, nullptr, 0);
        ours = Seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(ours);
        // Closed before the result is checked, so the failure path releases it too, and before `m`
        // deletes the machine's directory.
        CloseRaidHandle(&handle, 1);
        if (done != 1) {
            state.SkipWithError("rebuild failed");
            break;
        }
        dd = TimeDd(m, sectors, chunk);
    }
    // With dd at 2 s and the rebuild at 4 s the ratio is 0.5. The test avoids dividing by zero
    // when setup failed before anything was timed.
    state.counters["ratio"] = ours > 0 ? dd / ours : 0;
    state.counters["dd_s"] = dd;
    // 2048 sectors make one MiB, so 2097152 sectors count as 1024.
    state.counters["MiB/s"] = static_cast<double>(sectors) / 2048.0 / (ours > 0 ? ours : 1);
    state.counters["peak_rss_KiB"] = static_cast<double>(PeakResidentKiB());
}

// One iteration each, because every pass builds a machine and copies whole members; `ours` and
// `dd` also keep only the last pass. Manual time makes the library report the value given to
// SetIterationTime.
BENCHMARK(BM_MirrorRebuild)
    ->ArgNames({"GiB", "chunk"})
    ->Args({1, 32})
    ->Args({1, 256})
    ->Args({8, 256})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();

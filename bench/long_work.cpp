// The long operations (rebuilds, migrations, RAID 5 initialisation) through the
// public API on an emulated machine whose member images are full of data,
// each beside a reference that moves the same bytes with the same bytes per
// command: `dd` for the copies, bench_xor_reference for the RAID 5 work.
//
// Each row runs several rounds. A round sets the array up afresh, flushes the
// machine's dirty pages, and times ours and the reference one after the other
// (both from after their disks are open, neither with a process start),
// the order alternating between rounds, so that a load from elsewhere falls on
// both alike. Ours runs in a forked child, whose peak resident memory is
// reported. Counters: min and median seconds of both, ratio = reference median
// over ours (1.0: as fast as the reference), MiB/s of ours, peak RSS in MiB.
//
// TKRAID_BENCH_MEMBER_MIB (default 512) sets the member size, TKRAID_BENCH_ROUNDS
// (default 5) the rounds, TKRAID_BENCH_SPARSE_GIB (default 8) the size of the
// sparse members that show memory and time against disk size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "work/engines.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDisks = 5;
constexpr uint8_t kBlockCode = 6; // 128-sector stripes
constexpr uint32_t kStripe = 2u << kBlockCode;

uint64_t EnvNumber(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A machine directory with five disks on port 0, images kept between rounds.
class BenchMachine {
public:
    BenchMachine(uint64_t sectors, bool fill) : sectors_(sectors) {
        std::string pattern = (fs::temp_directory_path() / "tkraid-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        fs::create_directories(dir_ / "disks");
        for (int d = 0; d < kDisks; ++d) {
            std::ofstream(Image(d)).close();
            fs::resize_file(Image(d), sectors * 512);
            if (fill) {
                Fill(d);
            }
        }
    }
    ~BenchMachine() { fs::remove_all(dir_); }
    BenchMachine(const BenchMachine &) = delete;
    BenchMachine &operator=(const BenchMachine &) = delete;

    std::string Image(int disk) const {
        return (dir_ / "disks" / ("d" + std::to_string(disk) + ".img")).string();
    }
    // Every disk plain and present again; the data stays.
    void Reset(bool bigChunks) {
        setenv("TKRAID_MACHINE", dir_.c_str(), 1);
        static const uint8_t zeros[512] = {};
        for (int d = 0; d < kDisks; ++d) {
            int fd = open(Image(d).c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || pwrite(fd, zeros, 512, off_t((sectors_ - 1) * 512)) != 512) {
                std::abort();
            }
            close(fd);
        }
        // Without "UseBigUnCache" the loops keep their default chunks (and the
        // RAID 5 loops still run, which a value of 0 would refuse).
        std::ofstream registry(dir_ / "registry.reg");
        registry << "Windows Registry Editor Version 5.00\r\n";
        if (bigChunks) {
            registry << "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\"
                        "Private]\r\n\"UseBigUnCache\"=dword:00000001\r\n";
        }
        registry.close();
        WriteToml(-1);
    }
    void Unplug(int disk) { WriteToml(disk); }
    // Dirty pages of the machine's file system go to the disk now, not during
    // a timed run.
    void Flush() const {
        int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            syncfs(fd);
            close(fd);
        }
    }

private:
    void Fill(int disk) const {
        std::vector<uint64_t> block(1 << 17); // 1 MiB
        std::mt19937_64 random(static_cast<uint64_t>(disk) + 1);
        for (auto &word : block) {
            word = random();
        }
        int fd = open(Image(disk).c_str(), O_WRONLY | O_CLOEXEC);
        for (uint64_t at = 0; at + (1 << 20) <= (sectors_ - 1) * 512; at += 1 << 20) {
            block[0] = at; // no two blocks alike
            if (pwrite(fd, block.data(), 1 << 20, off_t(at)) != 1 << 20) {
                std::abort();
            }
        }
        close(fd);
    }
    void WriteToml(int unplugged) const {
        const fs::path path = dir_ / "machine.toml";
        {
            std::ofstream toml(path.string() + ".new");
            toml << "[[controller]]\nport = 0\n";
            for (int d = 0; d < kDisks; ++d) {
                toml << "\n[[controller.disk]]\nimage = \"disks/d" << d << ".img\"\n"
                     << "model = \"Bench " << d << "\"\nserial = \"B" << d << "\"\n"
                     << "present = " << (d == unplugged ? "false" : "true") << "\n";
            }
        }
        fs::rename(path.string() + ".new", path);
    }
    fs::path dir_;
    uint64_t sectors_;
};

// ---- the library, as a caller uses it ----

ControllerHandle OpenController() {
    ControllerHandle handle = nullptr;
    int count = 1;
    if (GetAllRaidDeviceHandle(&handle, &count, 0) != 1 || count != 1) {
        return nullptr;
    }
    return handle;
}

bool FirstArray(ControllerHandle handle, DiskArrayInfo *array) {
    DiskArrayInfo arrays[TKRAID_MAX_RECORDS] = {};
    uint8_t count = TKRAID_MAX_RECORDS;
    if (GetAllDiskArrayInfo(handle, arrays, &count) != 1) {
        return false;
    }
    for (uint8_t i = 0; i < count && i < TKRAID_MAX_RECORDS; ++i) {
        if (arrays[i].RaidType != TKRAID_TYPE_SINGLE) {
            *array = arrays[i];
            return true;
        }
    }
    return false;
}

RaidRequest Request(uint8_t type, std::vector<uint32_t> disks) {
    RaidRequest r{};
    std::memcpy(r.Name, "bench", 5);
    r.RaidType = type;
    r.BlockSizeCode = kBlockCode;
    for (size_t i = 0; i < disks.size(); ++i) {
        r.DiskIds[i] = disks[i];
    }
    r.DiskCount = static_cast<int32_t>(disks.size());
    return r;
}

uint32_t MemberLength(const DiskArrayInfo &a) {
    switch (a.RaidType) {
    case TKRAID_TYPE_RAID0:
        return a.SizeSectors / a.MemberCount;
    case TKRAID_TYPE_RAID10:
        return a.SizeSectors / a.MemberCount * 2;
    case TKRAID_TYPE_RAID5:
        return a.SizeSectors / (a.MemberCount - 1u);
    default:
        return a.SizeSectors;
    }
}

// ---- timing ours in a child ----

struct Run {
    double seconds = -1; // negative: the work failed
    long peakKiB = 0;
};

// Runs `work` in a forked child (fresh chunk lengths, as in a new process)
// and returns its time and the child's peak resident memory.
Run InChild(const std::function<double()> &work) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        tkraid::CopyChunkSectors.store(tkraid::kDefaultChunkSectors);
        tkraid::ParityChunkSectors.store(tkraid::kDefaultChunkSectors);
        double seconds = work();
        ssize_t ignored = write(pipeFds[1], &seconds, sizeof seconds);
        (void)ignored;
        _exit(seconds >= 0 ? 0 : 1);
    }
    close(pipeFds[1]);
    Run run;
    double seconds = -1;
    if (pid > 0 && read(pipeFds[0], &seconds, sizeof seconds) == sizeof seconds) {
        run.seconds = seconds;
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        run.peakKiB = usage.ru_maxrss;
    } else {
        run.seconds = -1;
    }
    return run;
}

// Times one long call on the array as read fresh in the child.
using LongCall = std::function<int(ControllerHandle, DiskArrayInfo &)>;
Run TimeOurs(const LongCall &call) {
    return InChild([&] {
        ControllerHandle handle = OpenController();
        DiskArrayInfo array{};
        if (!handle || !FirstArray(handle, &array)) {
            return -1.0;
        }
        auto const start = std::chrono::steady_clock::now();
        int const done = call(handle, array);
        double const seconds = Seconds(std::chrono::steady_clock::now() - start);
        CloseRaidHandle(&handle, 1);
        return done == 1 ? seconds : -1.0;
    });
}

// ---- the references ----

// Runs a reference program and returns the seconds it reports for its own
// work (from after its files are open), so that the reference is timed as
// ours is, without the cost of starting a process. dd reports on standard
// error ("..., 0.0646 s, ..."), bench_xor_reference prints the seconds alone.
double Spawn(std::vector<std::string> args, bool timeOnStderr) {
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], timeOnStderr ? 2 : 1);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[512];
    for (ssize_t got; started && (got = read(out[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    if (!started || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    const size_t copied = text.rfind("copied, ");
    const size_t at = timeOnStderr ? (copied == std::string::npos ? copied : copied + 8) : 0;
    if (at == std::string::npos) {
        return -1;
    }
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str() + at, &end);
    return end != text.c_str() + at && seconds >= 0 ? seconds : -1;
}

struct Copy {
    int from, to;
    uint64_t sectors;
    uint32_t chunk; // sectors per block
};

// dd of each copy in turn.
double TimeDd(const BenchMachine &m, const std::vector<Copy> &copies) {
    double total = 0;
    for (const Copy &c : copies) {
        const uint32_t chunk = c.chunk;
        const double t = Spawn({"env", "LC_ALL=C", "dd", "if=" + m.Image(c.from),
                                "of=" + m.Image(c.to), "bs=" + std::to_string(chunk * 512),
                                "count=" + std::to_string(c.sectors / chunk), "conv=notrunc"},
                               true);
        if (t < 0) {
            return -1;
        }
        total += t;
    }
    return total;
}

std::string XorProgram() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "bench_xor_reference").string();
}

// Parity of `inputs` written to `outputs`; with no outputs, rotating over the
// inputs as a RAID 5 initialisation writes it.
double TimeXor(const BenchMachine &m, std::vector<int> inputs, std::vector<int> outputs,
               uint64_t sectors, uint32_t chunk) {
    std::vector<std::string> args = {XorProgram(), std::to_string(chunk * 512),
                                     std::to_string(sectors / chunk * chunk * 512)};
    if (outputs.empty()) {
        args.push_back("--rotate");
    }
    for (int o : outputs) {
        args.push_back("-o");
        args.push_back(m.Image(o));
    }
    for (int i : inputs) {
        args.push_back(m.Image(i));
    }
    return Spawn(args, false);
}

// ---- the scenarios ----

enum class Work { Rebuild, Migrate, Init };

struct Scenario {
    const char *name;
    Work work;
    uint8_t raidType;
    int members;
    int lostSlot; // rebuilds: the slot lost, disk `members` takes its place
};

const Scenario kScenarios[] = {
    {"raid1_rebuild", Work::Rebuild, TKRAID_TYPE_RAID1, 2, 1},
    {"raid10_rebuild", Work::Rebuild, TKRAID_TYPE_RAID10, 4, 2},
    {"raid5_rebuild", Work::Rebuild, TKRAID_TYPE_RAID5, 3, 1},
    {"raid0_migration", Work::Migrate, TKRAID_TYPE_RAID0, 2, -1},
    {"raid1_migration", Work::Migrate, TKRAID_TYPE_RAID1, 2, -1},
    {"raid10_migration", Work::Migrate, TKRAID_TYPE_RAID10, 4, -1},
    {"raid5_migration", Work::Migrate, TKRAID_TYPE_RAID5, 3, -1},
    {"raid5_init", Work::Init, TKRAID_TYPE_RAID5, 3, -1},
};

std::vector<uint32_t> FirstDisks(int n) {
    std::vector<uint32_t> disks;
    for (int d = 0; d < n; ++d) {
        disks.push_back(static_cast<uint32_t>(d));
    }
    return disks;
}

// One round's array, ready for its long call.
struct Prepared {
    LongCall call;
    DiskArrayInfo array{};
    RaidRequest request{};
};

bool InitParity(ControllerHandle h, DiskArrayInfo &a) {
    return CreateNewRaid_FurtherWork(h, &a, nullptr, 0) == 1;
}

// A normal array loses `lostSlot`; disk `members` is defined in its place.
bool PrepareRebuild(const Scenario &s, BenchMachine &m, ControllerHandle &h, Prepared *p) {
    RaidRequest r = Request(s.raidType, FirstDisks(s.members));
    if (CreateNewRaid(h, &r, &p->array) < 0 || !FirstArray(h, &p->array)) {
        return false;
    }
    // A RAID 5 array is initialised first (in a child, like the timed work).
    if (s.raidType == TKRAID_TYPE_RAID5 && TimeOurs(InitParity).seconds < 0) {
        return false;
    }
    m.Unplug(s.lostSlot);
    CloseRaidHandle(&h, 1);
    h = OpenController();
    if (!h || !FirstArray(h, &p->array) || RebuildRaid(h, &p->array, s.members, &p->request) < 0) {
        return false;
    }
    if (s.raidType == TKRAID_TYPE_RAID5) {
        p->request.DiskCount = s.members;
    }
    const RaidRequest rebuild = p->request;
    p->call = [rebuild](ControllerHandle c, DiskArrayInfo &a) {
        return RebuildRaid_FurtherWork(c, &a, &rebuild, nullptr, 0);
    };
    return true;
}

bool PrepareMigration(const Scenario &s, ControllerHandle h, Prepared *p) {
    RaidRequest r = Request(s.raidType, FirstDisks(s.members));
    if (CreateRaidFromExistingNonRaidDisk(h, &r, 0, &p->array) < 0 || !FirstArray(h, &p->array)) {
        return false;
    }
    // The follow-up takes the request in slot order, as written back.
    RaidRequest ordered = Request(s.raidType, {});
    for (int slot = 0; slot < p->array.MemberCount; ++slot) {
        ordered.DiskIds[slot] = p->array.MemberDiskIds[slot];
    }
    ordered.DiskCount = p->array.MemberCount;
    p->call = [ordered](ControllerHandle c, DiskArrayInfo &a) {
        return CreateRaidFromExistingNonRaidDisk_FurtherWork(c, &ordered, &a, nullptr, 0);
    };
    return true;
}

bool Prepare(const Scenario &s, BenchMachine &m, bool big, Prepared *p) {
    m.Reset(big);
    ControllerHandle h = OpenController();
    bool ok = false;
    if (h && s.work == Work::Rebuild) {
        ok = PrepareRebuild(s, m, h, p);
    } else if (h && s.work == Work::Migrate) {
        ok = PrepareMigration(s, h, p);
    } else if (h) {
        RaidRequest r = Request(s.raidType, FirstDisks(s.members));
        ok = CreateNewRaid(h, &r, &p->array) >= 0 && FirstArray(h, &p->array);
        p->call = InitParity;
    }
    CloseRaidHandle(&h, 1);
    return ok;
}

// Sectors per command of the reference: the chunk of the copies and of the
// RAID 5 rebuild; initialisation and migration send a stripe (or a row of
// stripes) per command whatever the chunk.
uint32_t ReferenceBlock(const Scenario &s, bool big) {
    if (s.raidType == TKRAID_TYPE_RAID5) {
        return s.work != Work::Rebuild ? kStripe
               : big                   ? tkraid::kBigParityChunkSectors
                                       : tkraid::kDefaultChunkSectors;
    }
    const uint32_t chunk = big ? tkraid::kBigCopyChunkSectors : tkraid::kDefaultChunkSectors;
    return s.work == Work::Migrate && s.raidType != TKRAID_TYPE_RAID1 ? std::min(chunk, kStripe)
                                                                      : chunk;
}

std::string ReferenceLabel(const Scenario &s, bool big) {
    std::string const kib = std::to_string(ReferenceBlock(s, big) / 2) + "k";
    return s.raidType == TKRAID_TYPE_RAID5 ? "xor " + kib : "dd bs=" + kib;
}

// The reference for the round: the same bytes read and written.
double TimeReference(const Scenario &s, const BenchMachine &m, const Prepared &p, bool big) {
    const uint32_t L = MemberLength(p.array);
    const uint32_t copyChunk = big ? tkraid::kBigCopyChunkSectors : tkraid::kDefaultChunkSectors;
    const int spare = s.members;
    if (s.raidType == TKRAID_TYPE_RAID5) {
        // An initialisation writes each row's parity to the member whose turn
        // it is; a rebuild writes the lost member from the others.
        if (s.work == Work::Init) {
            return TimeXor(m, {0, 1, 2}, {}, L, ReferenceBlock(s, big));
        }
        std::vector<int> data = {0, 1};
        if (s.work == Work::Rebuild) {
            data = {0, 2};
        }
        // A migration reads every member's data once and writes the data and
        // the parity: n-1 reads and two writes per member sector.
        std::vector<int> out =
            s.work == Work::Migrate ? std::vector<int>{2, spare} : std::vector<int>{spare};
        return TimeXor(m, data, out, L, ReferenceBlock(s, big));
    }
    if (s.work == Work::Rebuild) {
        return TimeDd(m, {{s.lostSlot ^ 1, spare, L, copyChunk}});
    }
    if (s.raidType == TKRAID_TYPE_RAID1) {
        return TimeDd(m, {{0, 1, L, copyChunk}});
    }
    // Stripes after the first move, in pieces of at most a stripe, then
    // (RAID 10) each stripe member is copied whole onto its partner.
    std::vector<Copy> copies = {{0, 1, L - kStripe, std::min(copyChunk, kStripe)}};
    if (s.raidType == TKRAID_TYPE_RAID10) {
        copies.push_back({0, 1, L, copyChunk});
        copies.push_back({2, 3, L, copyChunk});
    }
    return TimeDd(m, copies);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

BenchMachine &FullMachine() {
    static BenchMachine machine(EnvNumber("TKRAID_BENCH_MEMBER_MIB", 512) * 2048 + 256, true);
    return machine;
}

void BM_LongWork(benchmark::State &state, const Scenario &s, bool big) {
    BenchMachine &m = FullMachine();
    const int rounds = static_cast<int>(EnvNumber("TKRAID_BENCH_ROUNDS", 5));
    std::vector<double> ours, reference;
    long peakKiB = 0;
    uint64_t sectors = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            Prepared p;
            if (!Prepare(s, m, big, &p)) {
                state.SkipWithError("could not set the array up");
                return;
            }
            sectors = MemberLength(p.array);
            Run run;
            double ref = 0;
            for (int turn = 0; turn < 2; ++turn) {
                m.Flush();
                if ((turn == 0) == (round % 2 == 0)) {
                    run = TimeOurs(p.call);
                } else {
                    ref = TimeReference(s, m, p, big);
                }
            }
            if (run.seconds < 0 || ref < 0) {
                state.SkipWithError(run.seconds < 0 ? "the work failed" : "the reference failed");
                return;
            }
            ours.push_back(run.seconds);
            reference.push_back(ref);
            peakKiB = std::max(peakKiB, run.peakKiB);
        }
        state.SetIterationTime(Median(ours));
    }
    state.SetLabel(ReferenceLabel(s, big));
    state.counters["ours_min"] = *std::min_element(ours.begin(), ours.end());
    state.counters["ours_med"] = Median(ours);
    state.counters["ref_min"] = *std::min_element(reference.begin(), reference.end());
    state.counters["ref_med"] = Median(reference);
    state.counters["ratio"] = Median(reference) / Median(ours);
    state.counters["MiB/s"] = static_cast<double>(sectors) / 2048.0 / Median(ours);
    state.counters["rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}

// Memory and time against disk size: the same work on sparse members of
// 1 GiB and of TKRAID_BENCH_SPARSE_GIB, each in its own child.
void BM_SizeScaling(benchmark::State &state, const Scenario &s) {
    const uint64_t big = EnvNumber("TKRAID_BENCH_SPARSE_GIB", 8);
    std::vector<Run> runs;
    for (auto _ : state) {
        for (uint64_t gib : {uint64_t{1}, big}) {
            BenchMachine m(gib * 2097152 + 256, false);
            Prepared p;
            if (!Prepare(s, m, true, &p)) {
                state.SkipWithError("could not set the array up");
                return;
            }
            m.Flush();
            runs.push_back(TimeOurs(p.call));
            if (runs.back().seconds < 0) {
                state.SkipWithError("the work failed");
                return;
            }
        }
        state.SetIterationTime(runs.back().seconds);
    }
    state.counters["rss_MiB"] = static_cast<double>(runs[0].peakKiB) / 1024.0;
    state.counters["rss_big_MiB"] = static_cast<double>(runs[1].peakKiB) / 1024.0;
    state.counters["rss_growth_KiB"] = static_cast<double>(runs[1].peakKiB - runs[0].peakKiB);
    state.counters["time_per_GiB_ratio"] =
        (runs[1].seconds / static_cast<double>(big)) / runs[0].seconds;
}

int RegisterAll() {
    for (const Scenario &s : kScenarios) {
        for (bool big : {false, true}) {
            std::string const name = std::string(s.name) + (big ? "/big" : "/default") +
                                     (s.raidType == TKRAID_TYPE_RAID5 ? "/vs_xor" : "/vs_dd");
            benchmark::RegisterBenchmark(name.c_str(), BM_LongWork, s, big)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    for (const Scenario &s : {kScenarios[0], kScenarios[7]}) {
        benchmark::RegisterBenchmark((std::string(s.name) + "/sparse_1_vs_big").c_str(),
                                     BM_SizeScaling, s)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    return 0;
}

const int registered = RegisterAll();

} // namespace

BENCHMARK_MAIN();

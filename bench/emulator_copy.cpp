// CopyBlocks throughput on file-backed members, beside `dd` moving the same
// bytes with the same block size. The ratio counter is dd's time over ours:
// above 1.0 the emulator copies faster than dd.
#include "blockops.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// Handed to posix_spawnp so that dd runs with this process's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using tkemu::kSector;

constexpr uint64_t kMemberBytes = 1ull << 30; // sparse 1 GiB members
constexpr uint64_t kRegionSectors = 262144;   // 128 MiB of data copied per pass

// Members as files. CopyBlocks moves data with Read and Write; Copy (the
// kernel's copy_file_range) is there for the interface.
class FileMembers : public tkemu::MemberIo {
public:
    // Holds copies of the descriptor numbers and never closes them; Images does that, so it must
    // outlive this object.
    explicit FileMembers(std::vector<int> fds) : fds_(std::move(fds)) {}
    bool Present(int slot) const override { return slot >= 0 && slot < int(fds_.size()); }
    bool Read(int slot, uint64_t sector, uint32_t count, uint8_t *data) override {
        const size_t bytes = size_t{count} * kSector;
        // A short read counts as failure, just like an error. The explicit offset leaves the
        // descriptor's own file position unused.
        return pread(fds_[slot], data, bytes, off_t(sector * kSector)) == ssize_t(bytes);
    }
    bool Write(int slot, uint64_t sector, uint32_t count, const uint8_t *data) override {
        const size_t bytes = size_t{count} * kSector;
        return pwrite(fds_[slot], data, bytes, off_t(sector * kSector)) == ssize_t(bytes);
    }
    bool Copy(int fromSlot, uint64_t fromSector, int toSlot, uint64_t toSector,
              uint32_t count) override {
        off_t in = off_t(fromSector * kSector);
        off_t out = off_t(toSector * kSector);
        size_t left = size_t{count} * kSector;
        // copy_file_range may move fewer bytes than asked. It advances both offsets itself, so
        // only the remainder is tracked here. A result of 0, the end of the source, has to fail
        // too, or the loop would never finish.
        while (left > 0) {
            const ssize_t done = copy_file_range(fds_[fromSlot], &in, fds_[toSlot], &out, left, 0);
            if (done <= 0) {
                return false;
            }
            left -= size_t(done);
        }
        return true;
    }

private:
    std::vector<int> fds_;
};

// Creates the two member files and keeps them open for the benchmarks: fds[0] is the source and
// fds[1] the target, matching slots 0 and 1 in CopyRegion. The paths are kept as well because dd
// opens the files by name.
struct Images {
    Images() {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a modifiable
        // string.
        std::string pattern = (fs::temp_directory_path() / "tkemu-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        source = (dir / "source.img").string();
        target = (dir / "target.img").string();
        for (const std::string &path : {source, target}) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            // ftruncate sets the length without writing data, which leaves the files sparse until
            // something is written.
            if (fd < 0 || ftruncate(fd, off_t(kMemberBytes)) != 0) {
                std::abort();
            }
            fds.push_back(fd);
        }
        // Real data in the copied region, so that no side copies holes.
        std::mt19937_64 random(1);
        // 131072 words of 8 bytes make 1 MiB, so 128 writes fill the 128 MiB region. The fixed
        // seed gives the same data on every run.
        std::vector<uint64_t> block(1 << 17);
        for (uint64_t at = 0; at < kRegionSectors * kSector; at += block.size() * 8) {
            for (auto &word : block) {
                word = random();
            }
            if (pwrite(fds[0], block.data(), block.size() * 8, off_t(at)) < 0) {
                std::abort();
            }
        }
        // Writes the source's dirty pages out now, so that this does not happen during a timed
        // copy.
        fsync(fds[0]);
    }
    ~Images() {
        for (int fd : fds) {
            close(fd);
        }
        fs::remove_all(dir);
    }
    fs::path dir;
    std::string source;
    std::string target;
    std::vector<int> fds;
};

// The images are built on the first call and reused by later ones, so both block sizes work on the
// same files. They are removed at normal program exit.
Images &Shared() {
    static Images images;
    return images;
}

// Copies slot 0 to slot 1 at equal positions and stops at the first failure. A range of 32 sectors
// takes 8192 calls, 256 takes 1024. The range must divide the region evenly, or the last call
// would run past its end.
bool CopyRegion(tkemu::MemberIo &io, uint32_t range) {
    for (uint64_t p = 0; p < kRegionSectors; p += range) {
        if (!tkemu::CopyBlocks(io, 0, 1, p, p, range)) {
            return false;
        }
    }
    return true;
}

// Seconds that `dd` needs to copy the region with blocks of `range` sectors.
double DdRun(const Images &images, uint32_t range, uint64_t blocks) {
    const std::string bs = "bs=" + std::to_string(range * kSector);
    const std::string count = "count=" + std::to_string(blocks);
    const std::string in = "if=" + images.source;
    const std::string out = "of=" + images.target;
    // Without conv=notrunc dd would cut the target off at the start of its output, and the runs
    // with count=0 would leave it empty.
    std::vector<std::string> args = {"dd", in, out, bs, count, "conv=notrunc", "status=none"};
    std::vector<char *> argv;
    for (auto &arg : args) {
        // These pointers refer into the strings of args, which must stay unchanged until the
        // spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// dd's copying time: the best of three runs, less the best of three runs that
// copy nothing (starting the process).
double DdSeconds(const Images &images, uint32_t range) {
    // Starts above any plausible run time, so the first run always replaces it.
    double copy = 1e9;
    double idle = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double run = DdRun(images, range, kRegionSectors / range);
        const double empty = DdRun(images, range, 0);
        if (run < 0 || empty < 0) {
            return -1;
        }
        copy = std::min(copy, run);
        idle = std::min(idle, empty);
    }
    // Noise can make the idle time reach the copy time; the floor keeps the result positive.
    return std::max(copy - idle, 1e-9);
}

void BM_CopyBlocks(benchmark::State &state) {
    Images &images = Shared();
    FileMembers io(images.fds);
    const uint32_t range = uint32_t(state.range(0));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!CopyRegion(io, range)) {
            state.SkipWithError("copy failed");
        }
    }
    // Taken before DdSeconds runs, so dd's time stays out of our total.
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRegionSectors * kSector));
    const double dd = DdSeconds(images, range);
    if (dd < 0) {
        state.SkipWithError("dd failed");
        return;
    }
    state.counters["dd_seconds"] = dd;
    // dd's figure is for one pass, so our total is divided by the passes first. With 10 passes in
    // 0.5 s and dd at 0.06 s, the ratio is 0.06 / 0.05 = 1.2.
    state.counters["dd_ratio"] = dd / (total / double(state.iterations()));
}

// Rates are based on wall-clock time, since CPU time would leave out waiting for the files.
BENCHMARK(BM_CopyBlocks)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

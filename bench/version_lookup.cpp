// GetProductVersion on this program's own file (it carries the library's
// version block) and on a copy of it followed by a 4 GiB hole. The reader
// looks only at the parts of a file that lead to the version tree, so the
// ratio of the two median times stays near 1 and memory does not grow with
// the file. Counters: median seconds of both, ratio = big / small, and the
// growth of the peak RSS over the big-file calls.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TKRaidAPI.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kHole = uintmax_t{4} << 30;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Seconds of one lookup; false in `ok` when it found no version.
double TimeLookup(const std::string &file, bool *ok) {
    char version[64] = {};
    const auto start = std::chrono::steady_clock::now();
    const int found = GetProductVersion(file.c_str(), version, 30, 0);
    const auto end = std::chrono::steady_clock::now();
    *ok = *ok && found == 1;
    return std::chrono::duration<double>(end - start).count();
}

void BM_VersionOfABigFile(benchmark::State &state) {
    std::error_code error;
    fs::path const self = fs::read_symlink("/proc/self/exe", error);
    fs::path const big =
        fs::temp_directory_path() / ("tkraid-bench-version-" + std::to_string(getpid()) + ".bin");
    if (error || !fs::copy_file(self, big, fs::copy_options::overwrite_existing, error)) {
        state.SkipWithError("cannot copy the program file");
        return;
    }
    fs::resize_file(big, fs::file_size(big) + kHole, error);
    std::vector<double> small;
    std::vector<double> large;
    bool ok = !error;
    long peakBefore = 0;
    for (auto _ : state) {
        small.push_back(TimeLookup(self.string(), &ok));
        if (peakBefore == 0) {
            peakBefore = PeakKiB();
        }
        large.push_back(TimeLookup(big.string(), &ok));
    }
    const long peakAfter = PeakKiB();
    fs::remove(big, error);
    if (!ok) {
        state.SkipWithError("a lookup found no version");
        return;
    }
    state.counters["small_med"] = Median(small);
    state.counters["big_med"] = Median(large);
    state.counters["ratio"] = Median(large) / Median(small);
    state.counters["rss_growth_KiB"] = static_cast<double>(peakAfter - peakBefore);
}

BENCHMARK(BM_VersionOfABigFile)->Iterations(200);

} // namespace

BENCHMARK_MAIN();

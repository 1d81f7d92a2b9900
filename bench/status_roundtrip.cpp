// One status command and one 14-disk inventory fetch, in-process against the
// emulated controller of a throwaway machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "TKRaidAPI.h"
#include "channel/commands.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDisks = 14;
// 64 MiB, or 67108864 bytes, per image.
constexpr uintmax_t kDiskBytes = uintmax_t{64} << 20; // sparse images

// A machine with one controller on port 0 holding 14 plain disks.
bool MakeMachine(const fs::path &dir) {
    std::error_code error;
    fs::create_directories(dir / "disks", error);
    std::ofstream toml(dir / "machine.toml");
    toml << "windows_directory = 'C:\\WINDOWS'\n\n[[controller]]\nport = 0\nstatus = 0\n";
    for (int d = 0; d < kDisks; ++d) {
        std::string image = "disks/disk" + std::to_string(d) + ".img";
        std::ofstream(dir / image).close();
        fs::resize_file(dir / image, kDiskBytes, error);
        // Channels cycle through 0 to 3, so disk 13 lands on channel 1.
        toml << "\n[[controller.disk]]\nimage = '" << image << "'\nchannel = " << d % 4
             << "\nmodel = 'BENCH DISK " << d << "'\nserial = 'SN" << d << "'\n";
    }
    return !error && toml.good();
}

// Benchmark functions receive only their State, so main passes the controller through this global.
// It must be set before the benchmarks run and stay open until they finish.
ControllerHandle gHandle = nullptr;

void BM_ControllerStatus(benchmark::State &state) {
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from discarding a result nobody reads.
        benchmark::DoNotOptimize(tkraid::TkbApGetControllerStatus(gHandle));
    }
}
BENCHMARK(BM_ControllerStatus);

void BM_AllPhysicalDiskInfo14(benchmark::State &state) {
    PhysicalDiskInfo disks[kDisks];
    for (auto _ : state) {
        // Set afresh on every pass because the call takes it by pointer and may change it. It goes
        // in as the room in `disks` and must come back as 14, so a short inventory counts as a
        // failure.
        uint8_t count = kDisks;
        if (GetAllPhysicalDiskInfo(gHandle, disks, &count) != 1 || count != kDisks) {
            state.SkipWithError("the inventory fetch failed");
            break;
        }
        benchmark::DoNotOptimize(disks);
    }
}
BENCHMARK(BM_AllPhysicalDiskInfo14);

} // namespace

int main(int argc, char **argv) {
    fs::path dir = fs::temp_directory_path() / ("tkraid-bench-" + std::to_string(::getpid()));
    if (!MakeMachine(dir)) {
        std::fprintf(stderr, "cannot make the machine in %s\n", dir.c_str());
        return 1;
    }
    ::setenv("TKRAID_MACHINE", dir.c_str(), 1);
    ControllerHandle handles[32];
    int count = 0;
    if (GetAllRaidDeviceHandle(handles, &count, 0) != 1 || count != 1) {
        std::fprintf(stderr, "the emulated controller did not answer\n");
        return 1;
    }
    gHandle = handles[0];
    // The inventory command's line goes to C stdout; keep it out of the report,
    // which the benchmark library writes through std::cout.
    std::FILE *console = stdout;
    // Swapping the C stream leaves std::cout alone, since that writes through the original stream
    // object. The old pointer is kept in `console` to be put back.
    stdout = std::fopen("/dev/null", "w");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the /dev/null stream, not the console, which is why `stdout` is restored only
    // afterwards.
    std::fclose(stdout);
    stdout = console;
    // The handles go before the directory behind the emulated controller is deleted.
    CloseRaidHandle(handles, count);
    std::error_code error;
    // The error_code overload reports a failed cleanup without throwing.
    fs::remove_all(dir, error);
    return 0;
}

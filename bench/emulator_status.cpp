// One controller-status round trip through the emulated port, including the
// zeroing of the whole command buffer that every command starts from.
#include "port.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

// Builds a directory with a machine description and four disk images and returns its path; the
// caller has to remove it. The description is flushed when the stream is destroyed on return,
// before the caller opens the port.
static std::string MakeMachine() {
    char pattern[] = "/tmp/tkraid-bench-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    std::filesystem::create_directory(dir + "/disks");
    std::ofstream toml(dir + "/machine.toml");
    toml << "[[controller]]\nport = 0\nstatus = 4\n";
    for (int d = 0; d < 4; ++d) {
        // The description names each image relative to the machine directory, while open below
        // needs the full path.
        std::string image = "disks/d" + std::to_string(d) + ".img";
        int fd = ::open((dir + "/" + image).c_str(), O_RDWR | O_CREAT, 0644);
        if (fd >= 0) {
            (void)::ftruncate(fd, 1 << 26);
            ::close(fd);
        }
        toml << "[[controller.disk]]\nimage = \"" << image << "\"\n";
    }
    return dir;
}

static void BM_GetControllerStatus(benchmark::State &state) {
    std::string dir = MakeMachine();
    auto port = tkemu::OpenPort(dir, 0);
    std::vector<uint8_t> buffer(65820);
    const uint32_t header[] = {28};
    for (auto _ : state) {
        // Clears the previous round's reply as well, so the header must be written again each
        // time.
        std::memset(buffer.data(), 0, buffer.size());
        std::memcpy(buffer.data(), header, 4);
        std::memcpy(buffer.data() + 4, "SCSIDISK", 8);
        uint32_t code = 0x1B0562, length = 65792;
        std::memcpy(buffer.data() + 16, &code, 4);
        std::memcpy(buffer.data() + 24, &length, 4);
        bool ok = port && port->Control(0x4D008, buffer.data(), 65820);
        // Keeps the compiler from discarding the result, and the first payload byte below, as
        // unused.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buffer.data()[28]);
    }
    // The port is released before the directory it was opened on is deleted.
    port.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetControllerStatus);

BENCHMARK_MAIN();

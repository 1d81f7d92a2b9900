// One CopyMemberBlocks command of a mirror resync through the emulated port,
// beside a pread + pwrite of the same bytes between the same images: what
// the controller adds to each block command (lock, freshness checks,
// inventory, position store). ratio = the plain copy's time over ours.
#include "port.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kRegionSectors = 131072; // 64 MiB of data, copied round and round

// Owns a throwaway machine directory, the port opened on it and one command buffer. Send fills in
// the buffer's header, while MakeMirror and Copy fill in the payload behind it. MakeMirror must
// succeed before Copy is timed.
struct Bench {
    std::string dir;
    std::unique_ptr<tkemu::Port> port;
    // 28 header bytes plus 65792 payload bytes, the same two figures that Send writes into the
    // header.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65820);

    Bench() {
        char pattern[] = "/tmp/tkraid-bench-command-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::filesystem::create_directory(dir + "/disks");
        std::ofstream toml(dir + "/machine.toml");
        toml << "[[controller]]\nport = 0\n";
        std::vector<char> data(1 << 20, 0x5A);
        for (int d = 0; d < 2; ++d) {
            std::string image = dir + "/disks/d" + std::to_string(d) + ".img";
            std::ofstream out(image, std::ios::binary);
            // 131072 / 2048 + 1 = 65 writes of 1 MiB, so each image is 1 MiB longer than the
            // region that gets copied.
            for (uint32_t mb = 0; mb < kRegionSectors / 2048 + 1; ++mb) {
                out.write(data.data(), static_cast<std::streamsize>(data.size()));
            }
            toml << "[[controller.disk]]\nimage = \"disks/d" << d << ".img\"\n";
        }
        // The stream buffers its text; closing it puts the complete description on disk before
        // OpenPort is given the directory.
        toml.close();
        port = tkemu::OpenPort(dir, 0);
    }
    ~Bench() {
        // Members are destroyed only after this body has run, so without the explicit reset the
        // port would outlive its directory.
        port.reset();
        std::filesystem::remove_all(dir);
    }
    uint8_t *Payload() { return buffer.data() + 28; }
    // memcpy because some offsets, such as 73 and 129, are not multiples of four. The value goes
    // in with the host's byte order.
    void Put32(size_t at, uint32_t v) { std::memcpy(Payload() + at, &v, 4); }
    // Rewrites its header fields on every call, so callers may clear the whole buffer first.
    // Returns false if no port was opened.
    bool Send(uint32_t code) {
        const uint32_t header = 28, length = 65792;
        std::memcpy(buffer.data(), &header, 4);
        std::memcpy(buffer.data() + 4, "SCSIDISK", 8);
        std::memcpy(buffer.data() + 16, &code, 4);
        std::memcpy(buffer.data() + 24, &length, 4);
        return port && port->Control(0x4D008, buffer.data(), 65820);
    }
    // A RAID 1 over both disks with a resynchronisation under way.
    bool MakeMirror() {
        std::memset(buffer.data(), 0, buffer.size());
        Payload()[0] = 1;
        std::memcpy(Payload() + 1, "BENCH", 5);
        for (uint32_t s = 0; s < 2; ++s) {
            // The size is split into 16-bit halves, each stored in its own 32-bit field: 131072 is
            // 0x20000, so 2 goes here and 0 into the low half.
            Put32(73 + 4 * s, kRegionSectors >> 16);
            Put32(129 + 4 * s, kRegionSectors & 0xFFFF);
            Put32(185 + 4 * s, 0x100 * (s + 1) + 5);
            Put32(241 + 4 * s, 0x100 * (s + 1));
        }
        Payload()[297] = 3;
        if (!Send(0x1B0557)) {
            return false;
        }
        // The creation request is still in the buffer; clearing it keeps its name and sizes out of
        // the next command.
        std::memset(buffer.data(), 0, buffer.size());
        Payload()[1] = 10;
        return Send(0x1B0564);
    }
    // Sets only the fields it needs and leaves the rest of the buffer alone, so a timed copy does
    // not include clearing 65820 bytes. The start sector goes in twice, as both sides use the same
    // position.
    bool Copy(uint32_t start, uint32_t count) {
        Payload()[0] = 0;
        Payload()[1] = 0;
        Payload()[2] = 1;
        Put32(4, start);
        Put32(8, start);
        Put32(12, count);
        Payload()[16] = 4;
        return Send(0x1B0563);
    }
};

double PlainCopy(const std::string &dir, uint32_t chunk) {
    int in = ::open((dir + "/disks/d0.img").c_str(), O_RDONLY);
    int out = ::open((dir + "/disks/d1.img").c_str(), O_WRONLY);
    // Allocated before the clock starts; opening and closing the images is likewise outside the
    // measured time.
    std::vector<uint8_t> block(size_t{chunk} * 512);
    auto start = std::chrono::steady_clock::now();
    for (uint32_t at = 0; at + chunk <= kRegionSectors; at += chunk) {
        auto offset = static_cast<off_t>(uint64_t{at} * 512);
        if (::pread(in, block.data(), block.size(), offset) < 0 ||
            ::pwrite(out, block.data(), block.size(), offset) < 0) {
            break;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(in);
    ::close(out);
    return seconds;
}

void BM_CopyCommand(benchmark::State &state) {
    const auto chunk = static_cast<uint32_t>(state.range(0));
    Bench bench;
    if (!bench.MakeMirror()) {
        state.SkipWithError("could not make the mirror");
        return;
    }
    double ours = 0, plain = 0;
    int64_t commands = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // One pass is 4096 commands for a chunk of 32 sectors and 512 for 256. A chunk that did
        // not divide the region would leave the tail uncopied, here and in PlainCopy alike.
        for (uint32_t at = 0; at + chunk <= kRegionSectors; at += chunk, ++commands) {
            if (!bench.Copy(at, chunk)) {
                state.SkipWithError("copy refused");
                return;
            }
        }
        double pass =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reports only our own pass, so the PlainCopy run below does not enter the benchmark's
        // time although it sits in the same loop.
        state.SetIterationTime(pass);
        ours += pass;
        plain += PlainCopy(bench.dir, chunk);
    }
    state.counters["ratio"] = ours > 0 ? plain / ours : 0;
    // Both per-block figures divide by the same count, because PlainCopy steps through the region
    // with the same chunk.
    state.counters["us_per_command"] = commands ? ours * 1e6 / static_cast<double>(commands) : 0;
    state.counters["plain_us_per_block"] =
        commands ? plain * 1e6 / static_cast<double>(commands) : 0;
}
BENCHMARK(BM_CopyCommand)->Arg(32)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

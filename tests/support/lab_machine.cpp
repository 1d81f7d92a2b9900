/*
 * Builds a throwaway machine directory with the lab tool, runs the two command line tools on it
 * and checks what they leave in the image files. The constructor creates the directory that the
 * other calls pass as --machine. Raw image access finds its paths through machine.toml, so it goes
 * round the tools. The free functions build on this: one compares the members of an array, others
 * start work in the background, follow its printed percentages and kill it midway.
 */
#include "support/lab_machine.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <thread>

namespace tkraid::testing {

LabMachine::LabMachine(int disks, const std::string &size, int controllers)
    : dir_(root_.Inside("machine")) {
    const ProcessResult r =
        RunProcess(TkraidLabBinary(), {"init", dir_, "--controllers", std::to_string(controllers),
                                       "--disks", std::to_string(disks), "--size", size});
    ok_ = r.exitCode == 0;
    // ADD_FAILURE marks the test failed but does not end it, so the outcome is kept in ok_ as
    // well.
    if (!ok_) {
        ADD_FAILURE() << "tkraid-lab init failed: " << r.err;
    }
}

ProcessOptions LabMachine::OwnFiles(ProcessOptions options) const {
    for (const auto &[name, path] :
         {std::pair<std::string, std::string>{"TKRAID_CONFIG", Scratch("tkraid.toml")},
          {"TKRAID_STATE_DIR", Scratch("state")}}) {
        // A variable the caller already set wins, even with an empty value, since only names are
        // compared. The init-capture is there because C++17 lambdas cannot capture a structured
        // binding directly.
        const bool given = std::any_of(options.env.begin(), options.env.end(),
                                       [&key = name](const auto &e) { return e.first == key; });
        if (!given) {
            options.env.push_back({name, path});
        }
    }
    return options;
}

ProcessResult LabMachine::Tool(const std::vector<std::string> &args,
                               const ProcessOptions &options) const {
    std::vector<std::string> all{"--machine", dir_};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess(TkraidBinary(), all, OwnFiles(options));
}

ProcessResult LabMachine::Lab(const std::vector<std::string> &args) const {
    std::vector<std::string> all{"--machine", dir_};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env.push_back({"TKRAID_MACHINE", dir_});
    return RunProcess(TkraidLabBinary(), all, options);
}

nlohmann::json LabMachine::Json(const std::vector<std::string> &args) const {
    const ProcessResult r = Tool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    try {
        return nlohmann::json::parse(r.out);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
        // An empty initializer gives a JSON null, so the caller goes on with a value that has no
        // fields.
        return {};
    }
}

std::vector<std::string> LabMachine::Images() const {
    std::vector<std::string> paths;
    const std::string toml = ReadFile(dir_ + "/machine.toml");
    const std::regex image(R"(image\s*=\s*['"]([^'"]+)['"])");
    // Paths come in the order machine.toml lists them, and that position is the disk number used
    // by WriteImage and ReadImage.
    for (auto it = std::sregex_iterator(toml.begin(), toml.end(), image);
         it != std::sregex_iterator(); ++it) {
        paths.push_back(dir_ + "/" + (*it)[1].str());
    }
    return paths;
}

void LabMachine::WriteImage(int disk, std::uint64_t offset, const std::string &bytes) const {
    // Opening for both in and out keeps the existing contents; out alone would truncate the image.
    std::fstream f(Images().at(static_cast<std::size_t>(disk)),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
}

std::string LabMachine::ReadImage(int disk, std::uint64_t offset, std::size_t length) const {
    std::ifstream f(Images().at(static_cast<std::size_t>(disk)), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    // Bytes past the end of the image stay zero, so the result has the full length even after a
    // short read.
    std::string bytes(length, '\0');
    f.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes;
}

std::string LabMachine::ReadArray(int number) const {
    const std::string path = Scratch("volume.bin");
    const ProcessResult r = Lab({"read-array", std::to_string(number), path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ReadFile(path);
}

std::string Pattern(std::size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on each run, and a
        // shorter pattern is a prefix of a longer one. Seed 0 starts from x = 1, which becomes
        // 0x41C67EA6 and yields 0xC6 first.
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

std::string CopiesInStep(const LabMachine &m, const nlohmann::json &array) {
    const std::vector<int> members = array["members"];
    const int n = static_cast<int>(members.size());
    const std::uint64_t size = array["size_sectors"].get<std::uint64_t>() * 512;
    const int level = array["raid_type"];
    // Bytes each member holds. With four members and 6000 sectors, level 1 compares 6000 per
    // member, level 4 compares 2000 and other levels 3000. Levels other than 1 need at least two
    // members, or the divisor is zero.
    const std::uint64_t length = level == 1 ? size : level == 4 ? size / (n - 1) : size / (n / 2);
    std::vector<std::string> images;
    for (int disk : members) {
        images.push_back(m.ReadImage(disk, 0, length));
    }
    if (level == 4) {
        for (std::uint64_t i = 0; i < length; ++i) {
            std::uint8_t sum = 0;
            for (const auto &image : images) {
                sum ^= static_cast<std::uint8_t>(image[i]);
            }
            if (sum != 0) {
                return "RAID 5 members do not XOR to zero at member byte " + std::to_string(i);
            }
        }
        return "";
    }
    // Level 1 compares overlapping neighbours, which ties all members together; other levels
    // compare separate pairs, 0 with 1, then 2 with 3.
    const int step = level == 1 ? 1 : 2;
    for (int s = 0; s + 1 < n; s += step) {
        if (images[s] != images[s + 1]) {
            return "slots " + std::to_string(s) + " and " + std::to_string(s + 1) + " differ";
        }
    }
    return "";
}

int LastPercent(const std::string &out) {
    // The newline is part of the match, so a line still being written is not counted.
    static const std::regex line(R"(: (\d+)%\n)");
    int percent = -1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        percent = std::stoi((*it)[1].str());
    }
    return percent;
}

StartedWork StartWork(const LabMachine &m, const std::vector<std::string> &args, int atLeast) {
    std::vector<std::string> all{"--machine", m.Dir()};
    all.insert(all.end(), args.begin(), args.end());
    static int runs = 0;
    // A fresh file for each run keeps an earlier run's percentages from being taken for this
    // one's.
    const std::string out = m.Scratch("background-" + std::to_string(++runs) + ".out");
    StartedWork started{StartProcess(TkraidBinary(), all, out, m.OwnFiles({}))};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const int seen = LastPercent(ReadFile(out));
        // With atLeast 20, a reading of 35 returns while the work still runs; a jump from 15 to 95
        // leaves the loop, and the process is waited for with percent not set here.
        if (seen >= atLeast && seen < 90) {
            started.percent = seen;
            return started;
        }
        if (seen >= 90) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    WaitProcess(started.process);
    return started;
}

int RunAndKill(const LabMachine &m, const std::vector<std::string> &args, int atLeast) {
    const StartedWork started = StartWork(m, args, atLeast);
    if (started.percent < 0) {
        return -1;
    }
    kill(started.process.pid, SIGKILL);
    // The percentage counts only if the wait reports -1; any other result gives -1 to the caller,
    // as when the work was not caught in time.
    return WaitProcess(started.process) == -1 ? started.percent : -1;
}

} // namespace tkraid::testing

// Replays corpus files through a fuzz target's entry function: each argument
// is a file or a directory of files.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Whichever fuzz target is linked in supplies this function, and main feeds it the full bytes of
// one file after another in a single process. An input that makes the target abort therefore ends
// the replay at that file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool Replay(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path const arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            // The walk is one level deep: subdirectories are neither replayed nor counted.
            for (const auto &entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file() && !Replay(entry.path())) {
                    return 1;
                }
                replayed += entry.is_regular_file() ? 1 : 0;
            }
        } else if (!Replay(arg)) {
            return 1;
        } else {
            ++replayed;
        }
    }
    std::printf("%d inputs replayed\n", replayed);
    // Replaying nothing counts as a failure, so an empty corpus directory cannot pass unnoticed.
    return replayed > 0 ? 0 : 1;
}

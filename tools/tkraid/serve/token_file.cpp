// What both systems share of the token file: its one line of text, reading
// it back and removing it once the server ends.
#include <fstream>

#include <fmt/format.h>

#include "failure.h"
#include "serve_os.h"

namespace tkraid::serve {

namespace fs = std::filesystem;

std::string ReadSmallFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(128, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool IsTokenText(const std::string &text) {
    return text.size() == 65 && text.back() == '\n' &&
           text.find_first_not_of("0123456789abcdef") == 64;
}

std::string ReadTokenFile(const fs::path &path) {
    if (!LeftByUs(path)) {
        throw Failure(fmt::format("{} holds no token of tkraid serve (is the server running, "
                                  "with this --token-file?).",
                                  path.string()));
    }
    return ReadSmallFile(path).substr(0, 64);
}

void RemoveTokenFile(const fs::path &path, const std::string &token) {
    if (LeftByUs(path) && ReadSmallFile(path) == token + "\n") {
        DeleteTokenFile(path);
    }
}

} // namespace tkraid::serve

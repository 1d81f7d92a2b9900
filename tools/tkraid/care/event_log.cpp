#include "event_log.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "session.h"

namespace tkraid {

std::string EventJsonLine(const Event &event) {
    return ToJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendEvent(const std::string &path, const Event &event) {
    const std::filesystem::path file(path);
    std::error_code error;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), error);
    }
    std::FILE *out = std::fopen(path.c_str(), "ab");
    if (!out) {
        throw Failure(fmt::format("cannot open the event log {}.", path));
    }
    const std::string line = EventJsonLine(event) + "\n";
    // One buffer as large as the line: the line reaches the file in one write.
    std::setvbuf(out, nullptr, _IOFBF, line.size() + 1);
    const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        throw Failure(fmt::format("cannot write to the event log {}.", path));
    }
}

EventLogRead ReadEvents(const std::string &path, std::uint64_t offset) {
    EventLogRead result;
    result.end = offset;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return result;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) {
            break; // no newline yet: the writer may not be done with it
        }
        result.end += line.size() + 1;
        if (line.empty()) {
            continue;
        }
        try {
            result.events.push_back(EventFromJson(nlohmann::json::parse(line)));
        } catch (const nlohmann::json::exception &) {
            ++result.skipped;
        }
    }
    return result;
}

} // namespace tkraid

/*
 * Writes events as lines of JSON and reads them back from a given position. A reader passes the
 * position returned by one ReadEvents() call to the next, which carries on after the last whole
 * line. Lines that do not parse as events are collected beside the good ones instead of ending the
 * read.
 */
#include "event_log.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "session.h"
#include "tool_file.h"

namespace tkraid {

namespace {

// What is read at once from the position on; more is refused rather than
// filling the memory.
constexpr std::size_t kMaxEventLogBytes = std::size_t{1} << 30;
constexpr std::size_t kDamageShown = 60;

} // namespace

std::string EventJsonLine(const Event &event) {
    // Without indentation dump() puts the object on one line and escapes newlines inside strings,
    // so one event cannot span two lines.
    return ToJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendEvent(const std::string &path, const Event &event) {
    const std::filesystem::path file(path);
    std::error_code error;
    if (file.has_parent_path()) {
        // The error is not looked at: if the folder is still missing, the append below fails and
        // gives the reason.
        std::filesystem::create_directories(file.parent_path(), error);
    }
    std::string why;
    if (!AppendToolFile(path, EventJsonLine(event) + "\n", &why)) {
        throw Failure(fmt::format("the event log: {}; {} was not logged.", why, event.name));
    }
}

std::optional<std::string> EventLogRefusal(const std::string &path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A missing file is no refusal, and a failed status query gives none either.
    if (error || status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::regular) {
        return std::nullopt;
    }
    return fmt::format("the event log {} is not a regular file; events are not logged there.",
                       path);
}

EventLogRead ReadEvents(const std::string &path, EventLogPosition from) {
    EventLogRead result;
    result.position = from;
    std::string text, why;
    switch (ReadToolFile(path, kMaxEventLogBytes, &text, &why, from.end)) {
    case FileRead::Missing:
        return result;
    case FileRead::Refused:
        throw Failure(fmt::format("the event log: {}.", why));
    case FileRead::Read:
        break;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        if (newline == std::string::npos) {
            result.unended = true; // the writer may not be done with it
            break;
        }
        const std::string line = text.substr(at, newline - at);
        at = newline + 1;
        // Moves past whole lines only: from offset 100, lines of 40 and 50 bytes with their
        // newlines give 190, and an unended tail is read again next time.
        result.position.end = from.end + at;
        // Empty and damaged lines count too, so the number matches the line in the file.
        const std::uint64_t number = ++result.position.line;
        if (line.empty()) {
            continue;
        }
        try {
            result.events.push_back(EventFromJson(nlohmann::json::parse(line)));
        } catch (const nlohmann::json::exception &) {
            // Reached for broken JSON and also for valid JSON with a missing or wrongly typed
            // field.
            result.damaged.push_back({number, line.substr(0, kDamageShown)});
        }
    }
    return result;
}

} // namespace tkraid

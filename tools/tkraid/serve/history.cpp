/*
 * Pages through a log of one JSON object per line, from the newest line to older ones, without
 * loading the whole file. ReadHistory picks the byte offset to start from, and BackwardLines reads
 * chunks towards the top, cuts them into lines and hands each to a callback. The callback parses
 * the line, filters it and stops the reading once the page is full. The offset of the last line
 * handed over becomes the start of the next page.
 */
#include "history.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "failure.h"

namespace tkraid::serve {

namespace {

constexpr std::uint64_t kChunk = 64 * 1024;

bool Matches(const nlohmann::json &line, const HistoryFilter &filter) {
    if (!filter.event.empty() && line.value("event", "") != filter.event) {
        return false;
    }
    if (!filter.array.empty()) {
        const auto array = line.find("array");
        if (array == line.end() || !array->is_object() ||
            array->value("name", "") != filter.array) {
            return false;
        }
    }
    if (filter.atLeast) {
        const auto severity = ParseSeverity(line.value("severity", ""));
        // A severity that is missing or does not parse fails the filter, since it cannot be
        // compared.
        if (!severity || *severity < *filter.atLeast) {
            return false;
        }
    }
    return true;
}

// Reads the log backwards from `end`, line by line, handing each whole line
// and its offset to `take` until it returns false or the budget is spent.
class BackwardLines {
public:
    BackwardLines(std::ifstream &in, std::uint64_t end) : in_(in), pos_(end) {}

    // Calls take(line, offset) from the last line on; returns false when the
    // top of the file was reached.
    template <typename Take> bool Each(std::uint64_t budget, bool dropUnended, Take take) {
        std::string data; // covers [pos_, pos_ + data.size()), ends at a line boundary
        bool first = true;
        // The budget is checked before a chunk, not within it, so a page may read past it by just
        // under one chunk.
        while (pos_ > 0 && read_ < budget) {
            // With `end` at 150000 the chunks start at 84464, 18928 and 0; the last one is just
            // 18928 bytes long.
            const std::uint64_t start = pos_ > kChunk ? pos_ - kChunk : 0;
            std::string chunk(static_cast<std::size_t>(pos_ - start), '\0');
            in_.seekg(static_cast<std::streamoff>(start));
            in_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (in_.gcount() != static_cast<std::streamsize>(chunk.size())) {
                throw Failure("the event log changed while it was read.");
            }
            read_ += chunk.size();
            data = chunk + data;
            pos_ = start;
            // Only the first chunk can hold the unfinished end of the file; later chunks end where
            // an earlier one began.
            if (first && dropUnended) {
                const auto last = data.rfind('\n');
                data.erase(last == std::string::npos ? 0 : last + 1);
            }
            first = false;
            // Whole lines are those after a newline in `data`, or all of it at the top.
            for (;;) {
                if (data.empty()) {
                    break;
                }
                // The search starts before the final newline, which belongs to the last line
                // itself. In "a\nbc\n" it starts at index 3 and finds the newline at 1, so the
                // line is "bc" at offset pos_ + 2.
                const std::size_t cut =
                    data.size() >= 2 ? data.rfind('\n', data.size() - 2) : std::string::npos;
                if (cut == std::string::npos && pos_ > 0) {
                    break; // the line began in an earlier chunk
                }
                const std::size_t from = cut == std::string::npos ? 0 : cut + 1;
                std::string line = data.substr(from, data.size() - from);
                data.erase(from);
                if (!line.empty() && line.back() == '\n') {
                    line.pop_back();
                }
                if (!take(line, pos_ + from)) {
                    return true;
                }
            }
        }
        return pos_ > 0 || !data.empty();
    }

private:
    std::ifstream &in_;
    std::uint64_t pos_;
    std::uint64_t read_ = 0;
};

} // namespace

HistoryPage ReadHistory(const std::string &path, std::optional<std::uint64_t> before,
                        std::size_t limit, const HistoryFilter &filter, std::uint64_t scanBytes) {
    HistoryPage page;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return page;
    }
    if (!std::filesystem::is_regular_file(path, error)) {
        throw Failure(fmt::format("the event log {} is no regular file.", path));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(fmt::format("the event log {} cannot be read.", path));
    }
    const std::uint64_t size = std::filesystem::file_size(path, error);
    // A `before` past the end is pulled back to the file's size, or the read would come up short
    // and throw. When file_size fails it returns a huge number, so `end` is 0 instead.
    const std::uint64_t end = std::min(before.value_or(size), error ? 0 : size);
    std::optional<std::uint64_t> lastOffset;
    BackwardLines lines(in, end);
    const bool more = lines.Each(
        scanBytes, !before.has_value(), [&](const std::string &text, std::uint64_t offset) {
            // Set for lines that are filtered out as well, so that the next page does not scan
            // them again.
            lastOffset = offset;
            // With exceptions off, text that is not JSON gives a discarded value, which is no
            // object and so counts as damaged.
            nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
            if (!line.is_object() || !line.contains("event")) {
                page.damaged += text.empty() ? 0 : 1;
            } else if (Matches(line, filter)) {
                line["offset"] = offset;
                page.events.push_back(std::move(line));
            }
            return page.events.size() < limit;
        });
    // A page that fills up on the very first line of the log stops at offset 0, where nothing
    // older is left to ask for.
    if (more && lastOffset && *lastOffset > 0) {
        page.before = lastOffset;
    }
    return page;
}

} // namespace tkraid::serve

/*
 * Reads hot spares from a TOML configuration and changes them by editing its text, so that
 * comments and other settings survive. A change takes a lock, parses the file, lets the caller
 * alter a copy of the list, cuts and appends whole entries, parses the result again to compare it,
 * and renames a temporary file into place. A failed check or write throws and leaves the original
 * as it was. Marks for unusable spares live in a JSON file of their own, written by the same
 * replacing step; a damaged one counts as empty.
 */
#include "spares.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "console.h"
#include "lock_file.h"
#include "machine_text.h"
#include "session.h"
#include "tool_file.h"

namespace tkraid {

namespace {

// A configuration is a few lines; what is far larger is no configuration.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// How long a writer waits for another to finish its change.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// A missing key, a value that is not a string and an empty string are all refused with the same
// message, which names the entry's line.
std::string RequiredText(const toml::table &entry, const char *key, const std::string &where) {
    const auto value = entry[key].value<std::string>();
    if (!value || value->empty()) {
        throw Failure(fmt::format("{}: a [[spare]] needs a non-empty \"{}\".", where, key));
    }
    return *value;
}

Spare ReadSpare(const toml::node &node, const std::string &path) {
    const std::string where = fmt::format("{} line {}", path, node.source().begin.line);
    const toml::table *entry = node.as_table();
    if (!entry) {
        throw Failure(where + ": each spare is a [[spare]] table.");
    }
    Spare spare{RequiredText(*entry, "model", where), RequiredText(*entry, "serial", where), ""};
    // The key is optional; without it the array name stays empty. A key that is present but of the
    // wrong type is refused, not ignored.
    if (const toml::node *array = entry->get("array")) {
        const auto name = array->value<std::string>();
        if (!name || name->empty() || name->size() > 16) {
            throw Failure(where + ": \"array\" is an array name of 1 to 16 characters.");
        }
        spare.array = *name;
    }
    return spare;
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += fmt::format("\\{}", static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Expects text whose lines end in a bare line feed, as the generated blocks do; a text that
// already had CRLF would get a second carriage return.
std::string WithLineEnds(const std::string &text, const std::string &end) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += end;
        } else {
            out += c;
        }
    }
    return out;
}

// The block starts with an empty line to set it apart, which EditedText takes away again when it
// cuts the entry.
std::string SpareBlock(const Spare &s) {
    std::string out =
        fmt::format("\n[[spare]]\nmodel = {}\nserial = {}\n", Quoted(s.model), Quoted(s.serial));
    if (!s.Global()) {
        out += fmt::format("array = {}\n", Quoted(s.array));
    }
    return out;
}

// The file's text; nullopt when there is none.
std::optional<std::string> ReadConfigText(const std::string &path) {
    std::string text, why;
    switch (ReadToolFile(path, kMaxConfigBytes, &text, &why)) {
    case FileRead::Missing:
        return std::nullopt;
    case FileRead::Refused:
        throw Failure(fmt::format("the configuration: {}.", why));
    case FileRead::Read:
        break;
    }
    return text;
}

// The parser recurses once per level of nesting: a hostile file is refused
// before it can run the stack out.
toml::table ParseConfig(const std::string &path, const std::string &text) {
    std::string why;
    // This check has to run before toml::parse, since the parser itself is what could exhaust the
    // stack.
    if (!tkemu::MachineTextShallow(path, text, &why)) {
        throw Failure(why + ".");
    }
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        throw Failure(fmt::format("{} line {}: {}", path, e.source().begin.line, e.description()));
    }
}

// The spares' entries of a parsed file, each with its node.
std::vector<const toml::node *> SpareNodes(const toml::table &root, const std::string &path) {
    // The pointers lead into `root`, which must outlive them. They keep the file's order, and a
    // file without "spare" gives an empty list.
    std::vector<const toml::node *> out;
    const toml::node *spares = root.get("spare");
    if (!spares) {
        return out;
    }
    const toml::array *entries = spares->as_array();
    if (!entries) {
        throw Failure(path + ": \"spare\" must be a list of [[spare]] tables.");
    }
    for (const toml::node &node : *entries) {
        out.push_back(&node);
    }
    return out;
}

// Spare number i comes from node number i. EditedText relies on this to find the line of an entry
// it has to cut.
SpareList SparesOf(const toml::table &root, const std::string &path) {
    SpareList list;
    for (const toml::node *node : SpareNodes(root, path)) {
        list.spares.push_back(ReadSpare(*node, path));
    }
    return list;
}

// Each line keeps its line end, so joining the lines gives the text back byte for byte. "a\nb"
// becomes "a\n" and "b".
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, stop - at));
        at = stop;
    }
    return lines;
}

// The line without blanks at its start.
std::string_view Trimmed(const std::string &line) {
    // The view leads into `line` and must not outlive it.
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos ? std::string_view() : std::string_view(line).substr(first);
}

// Blanks and a trailing comment do not count, so "[[ spare ]]  # left bay" is a header, while
// "[spare]" is not.
bool IsSpareHeader(const std::string &line) {
    std::string bare;
    for (char c : Trimmed(line)) {
        if (c == '#') {
            break;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            bare += c;
        }
    }
    return bare == "[[spare]]";
}

bool IsBlank(const std::string &line) {
    const std::string_view t = Trimmed(line);
    return t.empty() || t[0] == '\r' || t[0] == '\n';
}

bool IsContent(const std::string &line) {
    // The blank test comes first because it rules out an empty view, whose first character must
    // not be read.
    return !IsBlank(line) && Trimmed(line)[0] != '#';
}

// The lines [first, last) of the entry whose [[spare]] header is on line
// `first`: up to its last key before the next table header, so that the
// comments above the next header stay with it.
std::pair<std::size_t, std::size_t> EntryLines(const std::vector<std::string> &lines,
                                               std::size_t first) {
    std::size_t next = first + 1;
    while (next < lines.size() && !Trimmed(lines[next]).starts_with('[')) {
        ++next;
    }
    std::size_t last = next;
    while (last > first + 1 && !IsContent(lines[last - 1])) {
        --last;
    }
    return {first, last};
}

// The text with the entries of `before` that `after` no longer holds cut out
// and the new ones appended, their lines ended as the file's are; everything
// else as it was.
std::string EditedText(const std::string &path, const std::string &text, const toml::table &root,
                       const SpareList &before, const SpareList &after) {
    const std::string end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    // Marks the entries of `after` that already stand in the file. What is still unmarked at the
    // end is appended.
    std::vector<bool> kept(after.spares.size(), false);
    std::vector<std::size_t> gone; // header lines of the entries to cut, counted from 0
    const std::vector<const toml::node *> nodes = SpareNodes(root, path);
    std::vector<std::string> lines = Lines(text);
    for (std::size_t i = 0; i < before.spares.size(); ++i) {
        std::size_t k = 0;
        // Each entry of `after` can match only once, so duplicates are counted: with A twice
        // before and once after, the first A stays and the second is cut. A spare whose array
        // changed matches nothing, so its old entry is cut and a new one appended.
        while (k < after.spares.size() && (kept[k] || !(after.spares[k] == before.spares[i]))) {
            ++k;
        }
        if (k < after.spares.size()) {
            kept[k] = true;
            continue;
        }
        const std::size_t line = nodes[i]->source().begin.line;
        // The parser counts lines from 1. Spares written as an inline list have no header line of
        // their own, so they are refused before any text is cut.
        if (line == 0 || line > lines.size() || !IsSpareHeader(lines[line - 1])) {
            throw Failure(fmt::format("cannot change the spares of {} by itself: write each spare "
                                      "as a [[spare]] table on lines of its own.",
                                      path));
        }
        gone.push_back(line - 1);
    }
    // Cutting from the bottom up keeps the line numbers of the entries above valid.
    std::sort(gone.rbegin(), gone.rend());
    for (std::size_t first : gone) {
        const auto [from, to] = EntryLines(lines, first);
        // The blank line that set the entry apart goes with it.
        const std::size_t start = from > 0 && IsBlank(lines[from - 1]) ? from - 1 : from;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start),
                    lines.begin() + static_cast<std::ptrdiff_t>(to));
    }
    std::string out;
    for (const std::string &line : lines) {
        out += line;
    }
    // A last line without a line end is closed first, or the appended text would continue that
    // line.
    if (!out.empty() && out.back() != '\n') {
        out += end;
    }
    for (std::size_t k = 0; k < after.spares.size(); ++k) {
        if (!kept[k]) {
            out += WithLineEnds(SpareBlock(after.spares[k]), end);
        }
    }
    return out;
}

// The edited text must hold exactly the new list and, besides, what the file
// held before.
void CheckEdit(const std::string &path, const std::string &edited, toml::table before,
               const SpareList &after) {
    // The edit works on lines, not on the parsed tree, so its result is parsed afresh and
    // compared. `before` is a copy because its spares are removed here, leaving the other settings
    // to compare.
    toml::table now;
    try {
        now = toml::parse(edited, path);
    } catch (const toml::parse_error &) {
        throw Failure(fmt::format("cannot change the spares of {} without breaking it; change "
                                  "it by hand.",
                                  path));
    }
    const bool sameSpares = SparesOf(now, path) == after;
    before.erase("spare");
    now.erase("spare");
    if (!sameSpares || !(before == now)) {
        throw Failure(fmt::format("cannot change the spares of {} without changing more of it; "
                                  "change it by hand.",
                                  path));
    }
}

// Once constructed, it holds the lock; if the lock cannot be had, the constructor throws. The lock
// object is released with it at the end of the scope.
class ConfigLock {
public:
    explicit ConfigLock(const std::string &path) {
        // The lock is a file beside the configuration, because the configuration itself is
        // replaced by a rename and a lock on it would stay with the old file.
        const std::string lockPath = path + ".lock";
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        std::string why;
        while (true) {
            switch (TryLockFile(lockPath, &lock_, &why)) {
            case LockResult::Taken:
                return;
            case LockResult::Failed:
                throw Failure(fmt::format("the configuration cannot be changed: {}.", why));
            case LockResult::Busy:
                break;
            }
            // The deadline is checked after an attempt, so at least one is made. Only a busy lock
            // is retried; a failed one throws at once.
            if (std::chrono::steady_clock::now() > deadline) {
                throw Failure(fmt::format("another process has been changing {} for {} s (it "
                                          "holds {}); nothing was changed, try again.",
                                          path, kLockWait.count(), lockPath));
            }
            std::this_thread::sleep_for(kLockRetry);
        }
    }

private:
    std::unique_ptr<LockFile> lock_;
};

// A name no other writer uses, in the file's folder so that the rename stays
// on one file system.
std::string TemporaryName(const std::string &path) {
    std::random_device random;
    const std::uint64_t tag =
        (static_cast<std::uint64_t>(random()) << 32) ^ random() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return fmt::format("{}.{:016x}.tmp", path, tag);
}

// The new text is written in full under another name and then renamed, so a half-written file
// never stands at `path`.
void WriteReplacing(const std::string &path, const std::string &text) {
    const std::string temporary = TemporaryName(path);
    std::error_code error;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing before the check flushes the buffer, so that an error such as a full disk shows
        // here and not after the rename.
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, error);
            throw Failure(fmt::format("cannot write {}; {} is unchanged.", temporary, path));
        }
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw Failure(fmt::format("cannot replace {}; it is unchanged.", path));
    }
}

} // namespace

// The result leads into `spares` and is valid until that list changes. Model and serial must both
// match exactly.
const Spare *SpareList::Find(const std::string &model, const std::string &serial) const {
    for (const Spare &s : spares) {
        if (s.model == model && s.serial == serial) {
            return &s;
        }
    }
    return nullptr;
}

// A missing file gives nothing, while one that cannot be read or parsed throws, so a caller can
// tell the two apart.
std::optional<toml::table> ReadConfiguration(const std::string &path) {
    const std::optional<std::string> text = ReadConfigText(path);
    if (!text) {
        return std::nullopt;
    }
    return ParseConfig(path, *text);
}

const SpareMark *SpareList::Unusable(const std::string &model, const std::string &serial) const {
    for (const SpareMark &m : unusable) {
        if (m.model == model && m.serial == serial) {
            return &m;
        }
    }
    return nullptr;
}

// A missing file means no spares. Only the spares are filled in here; `unusable` stays as
// constructed.
SpareList LoadSpares(const std::string &path) {
    const std::optional<std::string> text = ReadConfigText(path);
    return text ? SparesOf(ParseConfig(path, *text), path) : SpareList{};
}

// For an empty list this is just the two comment lines, which ChangeSpares uses as the start of a
// new file.
std::string SparesText(const SpareList &list) {
    std::string out = "# tkraid configuration. Hot spares are named by model and serial;\n"
                      "# `array` dedicates one to the array of that name.\n";
    for (const Spare &s : list.spares) {
        out += SpareBlock(s);
    }
    return out;
}

// `change` gets a copy of the current list and runs under the lock, so a slow one makes other
// writers wait. If it throws, nothing has been written.
SpareList ChangeSpares(const std::string &path, const SpareChange &change) {
    const std::filesystem::path target(path);
    std::error_code error;
    if (target.has_parent_path()) {
        // The folder must exist before the lock file can be made in it. An error is not reported
        // here.
        std::filesystem::create_directories(target.parent_path(), error);
    }
    const ConfigLock lock(path);
    // Read only after the lock is taken; a text read earlier could lack another writer's change,
    // and writing it back would undo that change.
    const std::optional<std::string> text = ReadConfigText(path);
    const toml::table root = text ? ParseConfig(path, *text) : toml::table{};
    const SpareList before = SparesOf(root, path);
    SpareList after = before;
    change(after);
    // Without a difference nothing is written, so a missing file is not created either.
    if (after == before) {
        return after;
    }
    // A new file has the system's line ends (CRLF on Windows); a file that
    // exists keeps its own.
    const std::string edited = EditedText(
        path, text ? *text : WithLineEnds(SparesText({}), TextLineEnd()), root, before, after);
    CheckEdit(path, edited, root, after);
    WriteReplacing(path, edited);
    return after;
}

std::string SpareMarksPath(const std::string &stateDirectory) {
    return (std::filesystem::path(stateDirectory) / "unusable-spares.json").string();
}

std::vector<SpareMark> LoadSpareMarks(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<SpareMark> marks;
    if (!in) {
        return marks;
    }
    try {
        const nlohmann::json root = nlohmann::json::parse(in);
        for (const nlohmann::json &m : root.at("unusable")) {
            marks.push_back({m.at("model").get<std::string>(), m.at("serial").get<std::string>(),
                             m.at("reason").get<std::string>(), m.at("since").get<double>(),
                             m.at("disk").get<unsigned>(),
                             m.at("capacity_sectors").get<std::uint32_t>(),
                             m.at("failed").get<bool>()});
        }
    } catch (const nlohmann::json::exception &) {
        // One bad entry discards the whole list, including marks already read.
        return {}; // the monitor writes it again from what it sees
    }
    return marks;
}

void SaveSpareMarks(const std::string &path, const std::vector<SpareMark> &marks) {
    nlohmann::json list = nlohmann::json::array();
    for (const SpareMark &m : marks) {
        list.push_back({{"model", m.model},
                        {"serial", m.serial},
                        {"reason", m.reason},
                        {"since", m.since},
                        {"disk", m.disk},
                        {"capacity_sectors", m.capacitySectors},
                        {"failed", m.failed}});
    }
    const std::filesystem::path target(path);
    std::error_code ignored;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ignored);
    }
    // Text that is not valid UTF-8 gets replacement characters; by default dump would throw on it
    // and no marks would be saved.
    WriteReplacing(path, nlohmann::json{{"schema", 1}, {"unusable", list}}.dump(
                             2, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n");
}

// Works on its own copy and removes every mark that matches; with no match the list comes back
// unchanged.
std::vector<SpareMark> WithoutMark(std::vector<SpareMark> marks, const std::string &model,
                                   const std::string &serial) {
    std::erase_if(marks,
                  [&](const SpareMark &m) { return m.model == model && m.serial == serial; });
    return marks;
}

} // namespace tkraid

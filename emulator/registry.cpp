/*
 * Converts registry text to a list of keys with typed values and back, and answers lookups on that
 * list. Parsing first joins physical lines into logical ones, then checks the header, then takes
 * each line as a key or as a value of the key before it. Formatting mirrors this, so escapes, the
 * root name and the string terminator that one side removes are put back by the other. Values are
 * held as raw bytes with a type number: 1 for text, 3 for binary, 4 for a 32-bit number. Names and
 * paths are compared without regard to case.
 */
#include "registry.h"

#include "files.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <strings.h>

namespace tkemu {

static bool SameText(const std::string &a, const std::string &b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the first match. The pointer goes into `keys` and is no longer good once a key is added.
const RegistryKey *Registry::FindKey(const std::string &path) const {
    for (const auto &key : keys) {
        if (SameText(key.path, path)) {
            return &key;
        }
    }
    return nullptr;
}

const RegistryEntry *Registry::Find(const std::string &path, const std::string &name) const {
    const RegistryKey *key = FindKey(path);
    if (!key) {
        return nullptr;
    }
    for (const auto &entry : key->values) {
        if (SameText(entry.name, name)) {
            return &entry;
        }
    }
    return nullptr;
}

void Registry::Set(const std::string &path, const std::string &name, const RegistryValue &value) {
    RegistryKey *key = const_cast<RegistryKey *>(FindKey(path));
    if (!key) {
        // The new key's address is taken after the insertion, which may move the whole list.
        keys.push_back(RegistryKey{path, {}});
        key = &keys.back();
    }
    for (auto &entry : key->values) {
        if (SameText(entry.name, name)) {
            // The entry keeps its place and the spelling of its name; only type and data change.
            entry.value = value;
            return;
        }
    }
    key->values.push_back(RegistryEntry{name, value});
}

namespace {

std::string Trim(const std::string &text) {
    size_t begin = 0, end = text.size();
    // The cast is needed because isspace is undefined for negative char values, such as UTF-8
    // bytes where char is signed.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Reads a quoted string at `text[*at]` (which is '"'), undoing \\ and \".
bool ReadQuoted(const std::string &text, size_t *at, std::string *out) {
    out->clear();
    for (size_t i = *at + 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            // Whatever follows the backslash is taken as it is, so \n yields the letter n. The
            // text "a\"b"= yields a"b and leaves `at` on the equals sign.
            out->push_back(text[++i]);
        } else if (text[i] == '"') {
            *at = i + 1;
            return true;
        } else {
            out->push_back(text[i]);
        }
    }
    // There was no closing quote; `at` is unchanged, but `out` holds what was read so far.
    return false;
}

bool ParseHexBytes(const std::string &list, std::vector<uint8_t> *bytes) {
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, ',')) {
        item = Trim(item);
        // An empty last item is allowed, so "01,02," gives two bytes, while the gap in "01,,02"
        // fails below.
        if (item.empty() && in.eof()) {
            break;
        }
        if (item.size() != 2 || !std::isxdigit(static_cast<unsigned char>(item[0])) ||
            !std::isxdigit(static_cast<unsigned char>(item[1]))) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
    }
    return true;
}

// Stored paths do not carry this root: ParseRegistry strips it and FormatRegistry adds it again.
const char kMachineRoot[] = "HKEY_LOCAL_MACHINE";

} // namespace

// On failure the old data is already gone and `value` may be half filled, so callers must not use
// it.
bool ParseRegistryData(const std::string &raw, RegistryValue *value) {
    std::string text = Trim(raw);
    value->data.clear();
    if (!text.empty() && text[0] == '"') {
        size_t at = 0;
        std::string body;
        if (!ReadQuoted(text, &at, &body) || !Trim(text.substr(at)).empty()) {
            return false;
        }
        value->type = 1;
        value->data.assign(body.begin(), body.end());
        // The terminator is part of the data: "ab" becomes the bytes 61 62 00.
        value->data.push_back(0);
        return true;
    }
    if (text.size() > 6 && ::strncasecmp(text.c_str(), "dword:", 6) == 0) {
        std::string digits = text.substr(6);
        // At most eight digits keep the number within 32 bits; fewer are accepted, so dword:1 is
        // 1.
        if (digits.empty() || digits.size() > 8) {
            return false;
        }
        for (char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        uint32_t number = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        value->type = 4;
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: dword:00000102 becomes 02 01 00 00.
            value->data.push_back(static_cast<uint8_t>(number >> (8 * i)));
        }
        return true;
    }
    if (text.size() >= 4 && ::strncasecmp(text.c_str(), "hex:", 4) == 0) {
        value->type = 3;
        return ParseHexBytes(text.substr(4), &value->data);
    }
    // Other notations, such as hex(2): or bare text, are refused, and ParseRegistry then rejects
    // the whole file.
    return false;
}

// Joins continuation lines (a trailing backslash) into logical lines, keeping
// the number of the first physical line of each.
static std::vector<std::pair<int, std::string>> LogicalLines(const std::string &text) {
    std::vector<std::pair<int, std::string>> lines;
    std::istringstream in(text);
    std::string line, pending;
    int number = 0, first = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (pending.empty()) {
            first = number;
        }
        std::string trimmed = Trim(line);
        if (!trimmed.empty() && trimmed.back() == '\\') {
            // The backslash and the indentation go: "hex:01,\" followed by "  02" becomes
            // "hex:01,02", reported under the number of the first line.
            pending += trimmed.substr(0, trimmed.size() - 1);
            continue;
        }
        lines.emplace_back(first, pending + (pending.empty() ? line : trimmed));
        pending.clear();
    }
    // The text ended on a continuation; what was gathered still counts as a line.
    if (!pending.empty()) {
        lines.emplace_back(first, pending);
    }
    return lines;
}

static bool ParseValueLine(const std::string &line, RegistryEntry *entry) {
    size_t at = 0;
    // Needs a line that is not empty; ParseRegistry skips blank ones before calling.
    if (line[0] == '@') {
        entry->name.clear();
        at = 1;
    } else if (!ReadQuoted(line, &at, &entry->name)) {
        return false;
    }
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) {
        ++at;
    }
    if (at >= line.size() || line[at] != '=') {
        return false;
    }
    return ParseRegistryData(line.substr(at + 1), &entry->value);
}

// Adds to `registry` without clearing it, and on failure leaves the keys read so far in it.
bool ParseRegistry(const std::string &file, const std::string &text, Registry *registry,
                   std::string *error) {
    auto lines = LogicalLines(text);
    auto fail = [&](int line, const std::string &what) {
        if (error) {
            *error = file + ":" + std::to_string(line) + ": " + what;
        }
        return false;
    };
    size_t i = 0;
    while (i < lines.size() && Trim(lines[i].second).empty()) {
        ++i;
    }
    std::string header = i < lines.size() ? Trim(lines[i].second) : "";
    // A UTF-8 byte order mark may stand before the header.
    if (header.rfind("\xEF\xBB\xBF", 0) == 0) {
        header = header.substr(3);
    }
    if (header != "Windows Registry Editor Version 5.00" && header != "REGEDIT4") {
        return fail(i < lines.size() ? lines[i].first : 1, "not a registry file (bad header)");
    }
    RegistryKey *current = nullptr;
    bool skipping = false;
    for (++i; i < lines.size(); ++i) {
        std::string line = Trim(lines[i].second);
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                return fail(lines[i].first, "unterminated key name");
            }
            std::string path = line.substr(1, line.size() - 2);
            std::string root = path.substr(0, path.find('\\'));
            skipping = !SameText(root, kMachineRoot);
            if (skipping) {
                continue;
            }
            // HKEY_LOCAL_MACHINE\SYSTEM\Setup is stored as SYSTEM\Setup, and the root alone as an
            // empty path.
            path = path.size() > root.size() ? path.substr(root.size() + 1) : "";
            registry->keys.push_back(RegistryKey{path, {}});
            // Taken again after each insertion, since growing the list may move the keys.
            current = &registry->keys.back();
            continue;
        }
        RegistryEntry entry;
        // Values under skipped keys are parsed too, so a malformed one there also fails the file.
        if (!ParseValueLine(line, &entry)) {
            return fail(lines[i].first, "malformed value line");
        }
        if (!current && !skipping) {
            return fail(lines[i].first, "value outside any key");
        }
        // While skipping, `current` still points to the last accepted key, so both tests are
        // needed.
        if (current && !skipping) {
            // Set searches by path, so the values of a section that appears twice are gathered in
            // the first one. The key exists already, so the list does not grow and `current` stays
            // good.
            registry->Set(current->path, entry.name, entry.value);
        }
    }
    return true;
}

static std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

static std::string FormatData(const RegistryValue &value) {
    char buffer[16];
    // A number whose data is not exactly four bytes falls through to the hex form, which reads
    // back as type 3.
    if (value.type == 4 && value.data.size() == 4) {
        // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an
        // int.
        uint32_t number = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                          static_cast<uint32_t>(value.data[3]) << 24;
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        return buffer;
    }
    if (value.type == 1) {
        std::string text(value.data.begin(), value.data.end());
        // Drops the terminator, which ParseRegistryData adds again on reading.
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        return "\"" + Escape(text) + "\"";
    }
    std::string out = "hex:";
    for (size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%s%02x", i ? "," : "", value.data[i]);
        out += buffer;
    }
    return out;
}

std::string FormatRegistry(const Registry &registry) {
    std::string out = "Windows Registry Editor Version 5.00\r\n";
    for (const auto &key : registry.keys) {
        out += "\r\n[" + std::string(kMachineRoot) + "\\" + key.path + "]\r\n";
        for (const auto &entry : key.values) {
            out += entry.name.empty() ? "@" : "\"" + Escape(entry.name) + "\"";
            out += "=" + FormatData(entry.value) + "\r\n";
        }
    }
    return out;
}

bool LoadRegistry(const std::string &dir, Registry *registry, std::string *error) {
    std::string path = JoinPath(dir, "registry.reg");
    std::string text;
    // Cleared before anything can fail, so that no keys of an earlier load remain.
    registry->keys.clear();
    if (StampOf(path).size < 0) {
        return true;
    }
    if (!ReadWholeFile(path, &text, error)) {
        return false;
    }
    return ParseRegistry(path, text, registry, error);
}

// Comments and keys under other roots are not kept by ParseRegistry, so loading and then saving
// removes them from the file.
bool SaveRegistry(const std::string &dir, const Registry &registry, std::string *error) {
    return ReplaceFile(JoinPath(dir, "registry.reg"), FormatRegistry(registry), error);
}

} // namespace tkemu

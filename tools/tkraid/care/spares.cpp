#include "spares.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "console.h"
#include "session.h"

namespace tkraid {

namespace {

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

} // namespace

const Spare *SpareList::Find(const std::string &model, const std::string &serial) const {
    for (const Spare &s : spares) {
        if (s.model == model && s.serial == serial) {
            return &s;
        }
    }
    return nullptr;
}

SpareList LoadSpares(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    SpareList list;
    try {
        const toml::table root = toml::parse(text.str(), path);
        const toml::node *spares = root.get("spare");
        if (!spares) {
            return list;
        }
        const toml::array *entries = spares->as_array();
        if (!entries) {
            throw Failure(path + ": \"spare\" must be a list of [[spare]] tables.");
        }
        for (const toml::node &node : *entries) {
            list.spares.push_back(ReadSpare(node, path));
        }
    } catch (const toml::parse_error &e) {
        throw Failure(fmt::format("{} line {}: {}", path, e.source().begin.line, e.description()));
    }
    return list;
}

std::string SparesText(const SpareList &list) {
    std::string out = "# tkraid configuration. Hot spares are named by model and serial;\n"
                      "# `array` dedicates one to the array of that name.\n";
    for (const Spare &s : list.spares) {
        out += fmt::format("\n[[spare]]\nmodel = {}\nserial = {}\n", Quoted(s.model),
                           Quoted(s.serial));
        if (!s.Global()) {
            out += fmt::format("array = {}\n", Quoted(s.array));
        }
    }
    return out;
}

namespace {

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

} // namespace

void SaveSpares(const std::string &path, const SpareList &list) {
    const std::filesystem::path target(path);
    std::error_code error;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), error);
    }
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << WithLineEnds(SparesText(list), TextLineEnd());
        out.flush();
        if (!out) {
            throw Failure(fmt::format("cannot write {}.", temporary));
        }
    }
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw Failure(fmt::format("cannot replace {}.", path));
    }
}

} // namespace tkraid

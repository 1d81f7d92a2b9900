#include "machine_text.h"

#include <algorithm>
#include <vector>

namespace tkemu {

namespace {

// Follows the text as TOML reads it just far enough to know how deep each
// key, table and array lies: strings and comments are skipped, a dotted key
// adds a level per part, a bracket or brace a level for what it opens, and
// the keys below a table header start at the header's depth.
class NestingScan {
public:
    // Returns the index of the character that goes too deep, or the end.
    size_t Run(const std::string &text) {
        for (size_t at = 0; at < text.size(); ++at) {
            at = SkipQuoted(text, at);
            if (at >= text.size()) {
                break;
            }
            if (!Take(text[at])) {
                return at;
            }
        }
        return text.size();
    }

private:
    // Depth of the value or key part being read.
    int Here() const { return base_ + dots_ + 1; }

    bool Open(bool header, bool brace) {
        opened_.push_back(base_);
        if (opened_.size() == 1) {
            headerOpen_ = header;
            deepest_ = 1;
        }
        base_ = header ? 0 : base_ + keyDots_ + 1;
        dots_ = keyDots_ = 0;
        kinds_.push_back(header || brace ? '{' : '[');
        keyPlace_ = header || brace;
        return Deeper(base_);
    }

    void Close() {
        if (opened_.empty()) {
            return;
        }
        base_ = opened_.back();
        opened_.pop_back();
        kinds_.pop_back();
        keyPlace_ = false;
        // The keys after a table header lie below the table.
        if (opened_.empty() && headerOpen_) {
            base_ = deepest_;
        }
        dots_ = keyDots_ = 0;
    }

    bool Deeper(int depth) {
        deepest_ = std::max(deepest_, depth);
        return depth <= kMaxMachineNesting;
    }

    bool Take(char c) {
        switch (c) {
        case '.':
            // Only keys have parts; a dot in a value is a number's.
            dots_ += keyPlace_;
            return Deeper(Here());
        case '[':
        case '{':
            return Open(c == '[' && opened_.empty() && lineStart_, c == '{');
        case ']':
        case '}':
            Close();
            break;
        case '=':
            keyDots_ = dots_;
            dots_ = 0;
            lineStart_ = keyPlace_ = false;
            break;
        case ',':
            dots_ = keyDots_ = 0;
            keyPlace_ = !kinds_.empty() && kinds_.back() == '{';
            break;
        case '\n':
            dots_ = keyDots_ = 0;
            lineStart_ = opened_.empty();
            keyPlace_ = keyPlace_ || lineStart_;
            break;
        default:
            break;
        }
        return true;
    }

    // Skips a comment or a string that starts at `at`; returns where
    // reading goes on (the closing character's index, or `at` itself).
    size_t SkipQuoted(const std::string &text, size_t at) {
        const char c = text[at];
        if (c == '#') {
            size_t end = text.find('\n', at);
            return end == std::string::npos ? text.size() : end;
        }
        if (c != '"' && c != '\'') {
            return at;
        }
        const bool escapes = c == '"';
        const bool multiline = text.compare(at, 3, std::string(3, c)) == 0;
        const std::string close = multiline ? std::string(3, c) : std::string(1, c);
        for (size_t i = at + close.size(); i < text.size(); ++i) {
            if (escapes && text[i] == '\\') {
                ++i;
                continue;
            }
            if (!multiline && text[i] == '\n') {
                return i; // unterminated: the parser refuses it
            }
            if (text.compare(i, close.size(), close) == 0) {
                return i + close.size() - 1;
            }
        }
        return text.size();
    }

    std::vector<int> opened_; // base depth outside each open bracket
    std::vector<char> kinds_; // '{' what holds keys (inline table, header), '[' array
    int base_ = 0;            // depth of what the innermost bracket holds
    int deepest_ = 0;         // deepest part of the top-level bracket open
    int dots_ = 0;            // dots of the key part being read
    int keyDots_ = 0;         // dots of the key before the last '='
    bool lineStart_ = true;   // no '=' yet on a top-level line
    bool keyPlace_ = true;    // what is read now is a key
    bool headerOpen_ = false;
};

int LineOf(const std::string &text, size_t at) {
    int line = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
        line += text[i] == '\n';
    }
    return line;
}

} // namespace

bool MachineTextShallow(const std::string &file, const std::string &text, std::string *error) {
    const size_t stop = NestingScan().Run(text);
    if (stop < text.size()) {
        *error = file + ":" + std::to_string(LineOf(text, stop)) + ": nested more than " +
                 std::to_string(kMaxMachineNesting) +
                 " levels deep (dotted keys, tables or arrays)";
        return false;
    }
    size_t lineStart = 0;
    for (size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != '\n') {
            continue;
        }
        if (at - lineStart > kMaxMachineLine) {
            *error = file + ":" + std::to_string(LineOf(text, at)) + ": a line longer than " +
                     std::to_string(kMaxMachineLine) + " characters";
            return false;
        }
        lineStart = at + 1;
    }
    return true;
}

} // namespace tkemu

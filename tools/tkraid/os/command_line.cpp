#include "command_line.h"

namespace tkraid {

namespace {

std::string Quoted(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped; others stay.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\'); // before the closing quote
    return out + "\"";
}

} // namespace

std::string WindowsCommandLine(const std::vector<std::string> &arguments) {
    std::string line;
    for (const std::string &a : arguments) {
        line += (line.empty() ? "" : " ") + Quoted(a);
    }
    return line;
}

} // namespace tkraid

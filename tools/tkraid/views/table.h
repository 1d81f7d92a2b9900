// Aligned text tables that fit a terminal line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tkraid {

struct Table {
    std::vector<std::string> headers;
    std::vector<bool> rightAligned; // per column; missing entries: left
    std::vector<std::vector<std::string>> rows;
    // Column whose cells are cut short (ending in "~") when a line would
    // exceed the width; -1: none.
    int shrinkColumn = -1;

    // The table as lines of at most `width` characters where the shrinkable
    // column allows, columns two spaces apart, each line ending in '\n'.
    std::string Render(std::size_t width = kTerminalWidth) const;

    static constexpr std::size_t kTerminalWidth = 80;
    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
};

} // namespace tkraid

/*
 * Lays text out in columns for a terminal. Rendering measures the columns over headers and rows,
 * narrows at most one of them, then writes the header and the rows with the same widths. Widths
 * count UTF-8 characters throughout, so accented names stay aligned.
 */
#include "table.h"

#include <algorithm>

namespace tkraid {

namespace {

constexpr std::size_t kGap = 2;

// Characters, not bytes: names decoded from the disks may hold UTF-8.
std::size_t TextWidth(const std::string &text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first `n` characters of the text.
std::string FirstCharacters(const std::string &text, std::size_t n) {
    // Stops at the lead byte of the character after the last one kept, so no multi-byte character
    // is split: two characters of "aéb" are its first three bytes.
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == n) {
            break;
        }
    }
    return text.substr(0, end);
}

// The headers fix the number of columns; cells beyond them are neither measured nor printed.
std::vector<std::size_t> ColumnWidths(const Table &t) {
    std::vector<std::size_t> widths(t.headers.size(), 0);
    for (std::size_t c = 0; c < t.headers.size(); ++c) {
        widths[c] = TextWidth(t.headers[c]);
    }
    for (const auto &row : t.rows) {
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], TextWidth(row[c]));
        }
    }
    return widths;
}

void Shrink(const Table &t, std::vector<std::size_t> &widths, std::size_t width) {
    if (t.shrinkColumn < 0 || static_cast<std::size_t>(t.shrinkColumn) >= widths.size()) {
        return;
    }
    std::size_t total = 0;
    for (std::size_t w : widths) {
        total += w;
    }
    total += kGap * (widths.empty() ? 0 : widths.size() - 1);
    if (total <= width) {
        return;
    }
    std::size_t &w = widths[static_cast<std::size_t>(t.shrinkColumn)];
    // The column keeps at least its header's length or 6, whichever is larger, even if the line
    // then stays too long.
    const std::size_t floor =
        std::max<std::size_t>(t.headers[static_cast<std::size_t>(t.shrinkColumn)].size(), 6);
    const std::size_t excess = total - width;
    // Total 90 for width 80 cuts a column of 30 to 20; one of 12 with floor 6 stops at 6. Adding
    // before comparing avoids unsigned wrap-around, and the minimum never widens a narrow column.
    w = w > floor + excess ? w - excess : std::min(w, floor);
}

std::string Cell(const std::string &text, std::size_t w, bool right, bool last) {
    std::string s = text;
    if (TextWidth(s) > w) {
        // The "~" takes one of the cell's own characters.
        s = FirstCharacters(s, w == 0 ? 0 : w - 1) + "~";
    }
    const std::string pad(w - TextWidth(s), ' ');
    if (right) {
        return pad + s;
    }
    return last ? s : s + pad;
}

std::string Line(const Table &t, const std::vector<std::string> &cells,
                 const std::vector<std::size_t> &widths) {
    std::string out;
    for (std::size_t c = 0; c < widths.size(); ++c) {
        const bool right = c < t.rightAligned.size() && t.rightAligned[c];
        const std::string text = c < cells.size() ? cells[c] : std::string();
        if (c > 0) {
            out.append(kGap, ' ');
        }
        out += Cell(text, widths[c], right, c + 1 == widths.size());
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out + "\n";
}

} // namespace

std::string Table::Render(std::size_t width) const {
    std::vector<std::size_t> widths = ColumnWidths(*this);
    Shrink(*this, widths, width);
    std::string out = Line(*this, headers, widths);
    for (const auto &row : rows) {
        out += Line(*this, row, widths);
    }
    return out;
}

} // namespace tkraid

// The console's files, embedded at build time (embed.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace tkraid::serve {

struct ConsoleAsset {
    std::string_view name; // file name; console.html is served at /
    std::string_view type; // content type
    std::string_view content;
};

const std::vector<ConsoleAsset> &ConsoleAssets();

} // namespace tkraid::serve

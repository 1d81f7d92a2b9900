// A program's arguments as one Windows command line, quoted so that the C
// runtime's parser gives the program exactly these arguments back: no text
// of an argument can add, split or join arguments.
#pragma once

#include <string>
#include <vector>

namespace tkraid {

std::string WindowsCommandLine(const std::vector<std::string> &arguments);

} // namespace tkraid

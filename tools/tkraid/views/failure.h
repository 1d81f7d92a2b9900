// How the tool reports a refusal or a failure.
#pragma once

#include <stdexcept>

namespace tkraid {

// A refusal or a failure: the sentence for standard error, exit code 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace tkraid

// The compare of a secret token that a request carries with the server's own,
// shared by every server of the tool (`tkraid serve`, the monitor's /metrics).
#pragma once

#include <cstddef>
#include <string_view>

namespace tkraid {

// Whether `given` is the non-empty `secret`, in time independent of where
// the texts differ: every byte of `given` is read and compared, with no exit
// at the first difference, so that the answer's timing tells a guesser
// nothing of how much of a guess was right. `byteAt(text, i)` reads one
// byte; it is a parameter so that a test can count the reads and keep the
// compare from ever being turned into one that stops early.
template <class ByteAt>
bool SameSecretReading(std::string_view given, std::string_view secret, ByteAt byteAt) {
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    const std::size_t wrap = secret.empty() ? 1 : secret.size();
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto g = static_cast<unsigned char>(byteAt(given, i));
        const auto s = static_cast<unsigned char>(secret.empty() ? 0 : byteAt(secret, i % wrap));
        diff |= static_cast<unsigned char>(g ^ s);
    }
    return diff == 0 && !secret.empty();
}

// SameSecretReading over the texts' own bytes.
inline bool SameSecret(std::string_view given, std::string_view secret) {
    return SameSecretReading(given, secret,
                             [](std::string_view text, std::size_t i) { return text[i]; });
}

} // namespace tkraid

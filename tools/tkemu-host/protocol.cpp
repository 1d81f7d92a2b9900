#include "protocol.h"

#include <charconv>

namespace tkhost {
bool ParseHexToken(const std::string &text, std::vector<uint8_t> *token) {
    std::string digits = text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) {
        digits.pop_back();
    }
    if (digits.size() % 2 != 0 || digits.size() < 32 || digits.size() > 2 * kMaxToken) {
        return false;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t byte = 0;
        const char *pair = digits.data() + i;
        if (std::from_chars(pair, pair + 2, byte, 16).ptr != pair + 2) {
            return false;
        }
        bytes.push_back(byte);
    }
    *token = std::move(bytes);
    return true;
}

bool SameToken(const std::vector<uint8_t> &a, const uint8_t *b, size_t length) {
    if (a.size() != length) {
        return false;
    }
    // Differences from all bytes are gathered without an early exit, so the loop does not stop at
    // the first mismatch and reveal its position by timing.
    uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference |= uint8_t(a[i] ^ b[i]);
    }
    return difference == 0;
}

bool RequestFits(const Request &request) {
    // The input may not exceed the output length, which also keeps it within kMaxBuffer.
    return request.outLength <= kMaxBuffer && request.inLength <= request.outLength;
}

} // namespace tkhost

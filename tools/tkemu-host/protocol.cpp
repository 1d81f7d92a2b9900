/*
 * Turns a token from hex text into bytes, compares a token with the bytes presented, and checks
 * that a request's lengths fit one command buffer.
 */
#include "protocol.h"

namespace tkhost {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool ParseHexToken(const std::string &text, std::vector<uint8_t> *token) {
    std::string digits = text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) {
        digits.pop_back();
    }
    // 32 digits are 16 bytes, the shortest token accepted.
    if (digits.size() % 2 != 0 || digits.size() < 32 || digits.size() > 2 * kMaxToken) {
        return false;
    }
    // Collected apart, so a bad digit leaves the caller's token unchanged.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigit(digits[i]);
        const int low = HexDigit(digits[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(uint8_t(high << 4 | low));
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

// The wire protocol between the Wine test driver and tkemu-host. All numbers
// are little-endian u32.
//
//   hello    (driver -> host): "TKEH", version 1, port, token length, token
//   welcome  (host -> driver): status 0 = port opened, 2 = no controller there
//   request  (driver -> host): ioctl, input length, output length, input bytes
//   reply    (host -> driver): result 1 or 0, length, length bytes (0 on failure)
//
// A peer whose hello is malformed or whose token differs is dropped without
// an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tkhost {

constexpr uint32_t kMagic = 0x4845'4B54; // "TKEH"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxToken = 256;
constexpr uint32_t kMaxBuffer = 65820; // the command buffer: nothing larger is carried
constexpr uint32_t kWelcomeOpened = 0;
constexpr uint32_t kWelcomeNoController = 2;

// Parses a token written as hex digits (16 to 256 bytes' worth). False on
// anything else.
bool ParseHexToken(const std::string &text, std::vector<uint8_t> *token);

// Compares in time that does not depend on where the first difference is.
bool SameToken(const std::vector<uint8_t> &a, const uint8_t *b, size_t length);

struct Request {
    uint32_t ioctl = 0;
    uint32_t inLength = 0;
    uint32_t outLength = 0;
};

// A request header the host will serve: the output holds the input and fits
// one command buffer.
bool RequestFits(const Request &request);

inline uint32_t Get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace tkhost

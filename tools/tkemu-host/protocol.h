// The wire protocol between the Wine test driver and tkemu-host
// (host_protocol.h): its numbers, and the checks the host makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_protocol.h"

namespace tkhost {

constexpr uint32_t kMagic = TKEMU_HOST_MAGIC;
constexpr uint32_t kVersion = TKEMU_HOST_VERSION;
constexpr uint32_t kMaxToken = TKEMU_HOST_MAX_TOKEN;
constexpr uint32_t kMaxPorts = TKEMU_HOST_MAX_PORTS;
constexpr uint32_t kMaxBuffer = TKEMU_HOST_MAX_BUFFER;
constexpr uint32_t kWelcomeOpened = TKEMU_HOST_WELCOME_OPENED;
constexpr uint32_t kWelcomeNoController = TKEMU_HOST_WELCOME_NO_CONTROLLER;
constexpr uint32_t kReplyDone = TKEMU_HOST_REPLY_DONE;
constexpr size_t kHelloBytes = TKEMU_HOST_HELLO_BYTES;
constexpr size_t kRequestBytes = TKEMU_HOST_REQUEST_BYTES;
constexpr size_t kReplyBytes = TKEMU_HOST_REPLY_BYTES;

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

// tkemu-host, the Linux end of the Wine test driver: only a peer with the
// run's token is served, and each request reaches the emulated controller.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "channel/commands.h"
#include "protocol.h"
#include "server.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {
namespace {

using tkhost::Get32;
using tkhost::Put32;

// The server and the well-behaved peers share this token. Its 32 bytes lie within the 16 to 256
// that a token may have.
const std::vector<uint8_t> kToken(32, 0x5A);

// Each test gets its own emulated machine and a host serving it from a second thread, while the
// test body plays the driver's part over a real TCP connection.
class HostTest : public ::testing::Test {
protected:
    // Two disks, and the value 0x0C that the controller status test expects back as the first word
    // after the command header.
    HostTest() : machine({tkraid::testing::FixtureDisk{}, tkraid::testing::FixtureDisk{}}, 0x0C) {}
    void SetUp() override {
        ASSERT_EQ(0, pipe(stop));
        server = std::make_unique<tkhost::Server>(tkhost::ServerOptions{machine.Dir(), kToken});
        std::string error;
        // Listening starts before the thread does, so the port number is known and a test can
        // connect even if Run has not yet been scheduled. A failure is also reported here, on the
        // test's own thread.
        ASSERT_TRUE(server->Listen(&error)) << error;
        thread = std::thread([this] { server->Run(stop[0]); });
    }
    void TearDown() override {
        const char byte = 1;
        // The byte in the pipe tells Run to return. The pipe may be closed only after the join,
        // because the thread uses its read end until then.
        EXPECT_EQ(1, write(stop[1], &byte, 1));
        thread.join();
        close(stop[0]);
        close(stop[1]);
    }

    int Connect() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server->PortNumber());
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
        // A host that never answers makes recv fail after ten seconds, so the test goes on instead
        // of hanging.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    static void Send(int fd, const std::vector<uint8_t> &bytes) {
        // The host may hang up while a refused peer is still sending. Without MSG_NOSIGNAL that
        // would raise SIGPIPE and end the whole test program.
        ASSERT_EQ(ssize_t(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    static std::vector<uint8_t> Hello(uint32_t magic, uint32_t version, uint32_t port,
                                      const std::vector<uint8_t> &token) {
        std::vector<uint8_t> hello(tkhost::kHelloBytes);
        Put32(&hello[0], magic);
        Put32(&hello[4], version);
        Put32(&hello[8], port);
        // The length is taken from the token passed in, so a short or long token is declared
        // truthfully and has to be refused on its own account.
        Put32(&hello[12], uint32_t(token.size()));
        hello.insert(hello.end(), token.begin(), token.end());
        return hello;
    }
    // Reads exactly `length` bytes; fewer when the host closed the connection.
    static std::vector<uint8_t> Receive(int fd, size_t length) {
        std::vector<uint8_t> bytes(length);
        size_t got = 0;
        // TCP may deliver an answer in pieces, so one recv is not enough for a full command
        // buffer.
        while (got < length) {
            const ssize_t n = recv(fd, bytes.data() + got, length - got, 0);
            if (n <= 0) {
                break;
            }
            got += size_t(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // A connection to port 0 that passed the handshake.
    int Opened() {
        const int fd = Connect();
        Send(fd, Hello(tkhost::kMagic, tkhost::kVersion, 0, kToken));
        const std::vector<uint8_t> welcome = Receive(fd, 4);
        EXPECT_EQ(4u, welcome.size());
        // The size is tested again because EXPECT does not stop the function, and Get32 must not
        // read from a shorter answer. The 99 takes its place in the comparison.
        EXPECT_EQ(tkhost::kWelcomeOpened, welcome.size() == 4 ? Get32(welcome.data()) : 99);
        return fd;
    }
    // Builds the 28-byte header that precedes a miniport command: its own length, the signature, a
    // timeout, the control code, a return code left at zero, and the length of the data behind it.
    // The payload therefore starts at byte 28, where the tests look for results.
    static std::vector<uint8_t> CommandBuffer(uint32_t code) {
        std::vector<uint8_t> buffer(tkhost::kMaxBuffer);
        Put32(&buffer[0], 28);
        std::memcpy(&buffer[4], "SCSIDISK", 8);
        Put32(&buffer[12], 30000);
        Put32(&buffer[16], code);
        Put32(&buffer[24], tkhost::kMaxBuffer - 28);
        return buffer;
    }
    // Sends one request; returns the result word and the reply's bytes.
    static std::pair<uint32_t, std::vector<uint8_t>>
    Exchange(int fd, uint32_t ioctl, const std::vector<uint8_t> &in, uint32_t outLength) {
        std::vector<uint8_t> request(12);
        Put32(&request[0], ioctl);
        Put32(&request[4], uint32_t(in.size()));
        Put32(&request[8], outLength);
        request.insert(request.end(), in.begin(), in.end());
        Send(fd, request);
        const std::vector<uint8_t> reply = Receive(fd, 8);
        // A closed connection is returned as 0xFFFFFFFF with no bytes, which keeps it apart from a
        // refusal, where the host answers with result 0.
        if (reply.size() != 8) {
            return {0xFFFFFFFF, {}};
        }
        // The second word gives the number of bytes that follow. When it is zero, Receive returns
        // at once without touching the socket.
        return {Get32(reply.data()), Receive(fd, Get32(reply.data() + 4))};
    }

    // Members are destroyed in reverse order, so the machine, whose directory the server was
    // given, outlives the server.
    tkraid::testing::MachineFixture machine;
    std::unique_ptr<tkhost::Server> server;
    std::thread thread;
    int stop[2] = {-1, -1};
};

TEST_F(HostTest, PeersWithoutTheTokenOrAWellFormedHelloAreDroppedUnanswered) {
    std::vector<uint8_t> wrong = kToken;
    // Flips one bit of the last byte, 0x5A to 0x5B, so the comparison has to reach the very end of
    // the token to notice.
    wrong.back() ^= 1;
    struct Case {
        const char *what;
        std::vector<uint8_t> hello;
    } const cases[] = {
        {"wrong token", Hello(tkhost::kMagic, tkhost::kVersion, 0, wrong)},
        {"short token",
         Hello(tkhost::kMagic, tkhost::kVersion, 0, {kToken.begin(), kToken.end() - 1})},
        {"no token", Hello(tkhost::kMagic, tkhost::kVersion, 0, {})},
        {"token too long",
         Hello(tkhost::kMagic, tkhost::kVersion, 0, std::vector<uint8_t>(300, 0x5A))},
        {"wrong magic", Hello(0x12345678, tkhost::kVersion, 0, kToken)},
        {"wrong version", Hello(tkhost::kMagic, 2, 0, kToken)},
        {"port out of range", Hello(tkhost::kMagic, tkhost::kVersion, 32, kToken)},
    };
    for (const Case &c : cases) {
        const int fd = Connect();
        Send(fd, c.hello);
        // Every case looks the same to the peer: the connection ends without a single byte.
        EXPECT_TRUE(Receive(fd, 4).empty()) << c.what;
        close(fd);
    }
}

TEST_F(HostTest, APortWithoutAControllerIsRefusedInTheWelcome) {
    const int fd = Connect();
    // The token is right and only the controller is missing, so this peer does get an answer
    // before the host hangs up.
    Send(fd, Hello(tkhost::kMagic, tkhost::kVersion, 5, kToken));
    const std::vector<uint8_t> welcome = Receive(fd, 4);
    ASSERT_EQ(4u, welcome.size());
    EXPECT_EQ(tkhost::kWelcomeNoController, Get32(welcome.data()));
    EXPECT_TRUE(Receive(fd, 1).empty());
    close(fd);
}

TEST_F(HostTest, CommandsReachTheEmulatedControllerAndRefusalsKeepTheConnection) {
    const int fd = Opened();
    auto [result, reply] =
        Exchange(fd, tkraid::kIoctlScsiMiniport, CommandBuffer(tkraid::kCodeGetControllerStatus),
                 tkhost::kMaxBuffer);
    EXPECT_EQ(1u, result);
    ASSERT_EQ(tkhost::kMaxBuffer, reply.size());
    // This is the fixture's 0x0C, which shows that the answer came from the emulated machine and
    // is not an echo of the zeroed payload.
    EXPECT_EQ(0x0Cu, Get32(&reply[28]));

    // A wrong control code is refused with no data; the next command works.
    std::tie(result, reply) =
        Exchange(fd, 0x4D00C, CommandBuffer(tkraid::kCodeGetControllerStatus), tkhost::kMaxBuffer);
    // The refusal is a complete reply with result 0 and length 0, so the stream stays in step and
    // the same connection serves the next request.
    EXPECT_EQ(0u, result);
    EXPECT_TRUE(reply.empty());

    // Only the header is sent in: the rest of the output starts zeroed.
    std::vector<uint8_t> header = CommandBuffer(tkraid::kCodeGetAllPhysicalDiskInfo);
    // The request now carries 28 bytes in and asks for a full buffer out, while the header's own
    // length word still announces the whole payload.
    header.resize(28);
    std::tie(result, reply) = Exchange(fd, tkraid::kIoctlScsiMiniport, header, tkhost::kMaxBuffer);
    EXPECT_EQ(1u, result);
    ASSERT_EQ(tkhost::kMaxBuffer, reply.size());
    EXPECT_EQ(2, reply[28]); // two disks
    close(fd);
}

TEST_F(HostTest, ARequestLargerThanTheCommandBufferEndsTheConnection) {
    struct Case {
        const char *what;
        uint32_t in, out;
    } const cases[] = {{"output too long", 0, tkhost::kMaxBuffer + 1},
                       {"input longer than output", 100, 50}};
    for (const Case &c : cases) {
        // A new connection for each case, since a request with bad lengths ends the one it came
        // on.
        const int fd = Opened();
        std::vector<uint8_t> request(12);
        Put32(&request[0], tkraid::kIoctlScsiMiniport);
        Put32(&request[4], c.in);
        Put32(&request[8], c.out);
        // Only the 12-byte request header is sent. In the second case the announced 100 bytes
        // never follow, so the host must decide from the lengths before it waits for data.
        Send(fd, request);
        EXPECT_TRUE(Receive(fd, 8).empty()) << c.what;
        close(fd);
    }
}

TEST(HostToken, OnlyHexOfSixteenTo256BytesIsAToken) {
    std::vector<uint8_t> token;
    // Sixty-four digits make 32 bytes, and a trailing newline is allowed.
    EXPECT_TRUE(tkhost::ParseHexToken(std::string(64, 'a') + "\n", &token));
    EXPECT_EQ(std::vector<uint8_t>(32, 0xAA), token);
    // Thirty-two digits give 16 bytes, the shortest token, here in upper case.
    EXPECT_TRUE(tkhost::ParseHexToken(std::string(32, 'F'), &token));
    // In turn: 15 bytes, an odd number of digits, 257 bytes, a character that is not hex, and
    // nothing at all.
    for (const std::string &bad :
         {std::string(30, 'a'), std::string(63, 'a'), std::string(514, 'a'),
          std::string(62, 'a') + "g0", std::string()}) {
        EXPECT_FALSE(tkhost::ParseHexToken(bad, &token)) << bad;
    }
    EXPECT_TRUE(tkhost::SameToken(kToken, kToken.data(), kToken.size()));
    // The first 31 bytes agree, but a prefix of the token is not the token.
    EXPECT_FALSE(tkhost::SameToken(kToken, kToken.data(), kToken.size() - 1));
}

} // namespace

} // namespace tkraid::testing

// TKdUdpSocket on loopback: sending and receiving, port 0 as our own port, time-out, empty and
// oversized datagrams, and the message texts of a socket that cannot be created or bound.
#include "udp/kd_udp_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

std::vector<std::string> gMessages;

class MessageCapture {
 public:
  MessageCapture() {
    gMessages.clear();
    SetMessageBoxHook([](const char* caption, const char* text) {
      gMessages.push_back(std::string(caption) + "|" + text);
    });
  }
  ~MessageCapture() { SetMessageBoxHook(nullptr); }
};

TEST(KdUdpSocket, AddressBytes) {
  uint8_t b[4];
  AddressToInAddr(Ip(192, 168, 0, 7), b);
  EXPECT_EQ(b[0], 192);
  EXPECT_EQ(b[1], 168);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 7);
  EXPECT_EQ(AddressFromInAddr(b), Ip(192, 168, 0, 7));
  EXPECT_EQ(kLoopbackAddress, Ip(127, 0, 0, 1));
}

TEST(KdUdpSocket, SendsAndReceivesOnLoopback) {
  MessageCapture capture;
  TKdUdpSocket a(0);
  TKdUdpSocket b(0, Ip(127, 0, 0, 2));
  ASSERT_TRUE(a.IsOpen());
  ASSERT_TRUE(b.IsOpen());
  EXPECT_NE(a.Port(), 0);

  EXPECT_TRUE(a.SetDestination(Ip(127, 0, 0, 2), b.Port()));
  EXPECT_EQ(a.DestinationAddress(), Ip(127, 0, 0, 2));
  EXPECT_EQ(a.DestinationPort(), b.Port());
  const uint8_t out[] = {'a', 'b', 'c'};
  ASSERT_TRUE(a.Send(out, sizeof out));

  uint8_t in[16] = {};
  size_t length = 99;
  uint32_t source = 0;
  uint16_t sourcePort = 0;
  ASSERT_EQ(b.Receive(in, sizeof in, length, 5000, source, &sourcePort), TUdpReceive::Datagram);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 3), "abc");
  EXPECT_EQ(source, Ip(127, 0, 0, 1));
  EXPECT_EQ(sourcePort, a.Port());
  EXPECT_EQ(b.LastSourceAddress(), Ip(127, 0, 0, 1));

  // And back, without asking for the source port.
  b.SetDestination(source, sourcePort);
  ASSERT_TRUE(b.Send(out, 2));
  ASSERT_EQ(a.Receive(in, sizeof in, length, 5000, source), TUdpReceive::Datagram);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(source, Ip(127, 0, 0, 2));
  EXPECT_TRUE(gMessages.empty());
}

TEST(KdUdpSocket, DestinationPortZeroIsOurOwnPort) {
  TKdUdpSocket a(0);
  ASSERT_TRUE(a.IsOpen());
  a.SetDestination(kLoopbackAddress, 0);
  EXPECT_EQ(a.DestinationPort(), a.Port());
  const uint8_t out[] = {0x42};
  ASSERT_TRUE(a.Send(out, 1));
  uint8_t in[4] = {};
  size_t length = 0;
  uint32_t source = 0;
  uint16_t sourcePort = 0;
  ASSERT_EQ(a.Receive(in, sizeof in, length, 5000, source, &sourcePort), TUdpReceive::Datagram);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(in[0], 0x42);
  EXPECT_EQ(sourcePort, a.Port());
}

TEST(KdUdpSocket, TimeOutReturnsWithLengthZero) {
  TKdUdpSocket a(0);
  ASSERT_TRUE(a.IsOpen());
  uint8_t in[4];
  size_t length = 7;
  uint32_t source = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(a.Receive(in, sizeof in, length, 60, source), TUdpReceive::TimedOut);
  EXPECT_GE(GetTickCount() - start, 60u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(a.Receive(in, sizeof in, length, 0, source), TUdpReceive::TimedOut);
}

TEST(KdUdpSocket, EmptyAndOversizedDatagrams) {
  TKdUdpSocket a(0);
  TKdUdpSocket b(0, Ip(127, 0, 0, 3));
  ASSERT_TRUE(a.IsOpen());
  ASSERT_TRUE(b.IsOpen());
  b.SetDestination(kLoopbackAddress, a.Port());
  std::vector<uint8_t> big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(b.Send(big.data(), 0));
  ASSERT_TRUE(b.Send(big.data(), big.size()));

  uint8_t in[17];
  std::memset(in, 0xEE, sizeof in);
  size_t length = 99;
  uint32_t source = 0;
  // An empty datagram is a datagram, not a time-out.
  ASSERT_EQ(a.Receive(in, 16, length, 5000, source), TUdpReceive::Datagram);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(source, Ip(127, 0, 0, 3));
  // A long one reports its full length and fills no more than the buffer.
  ASSERT_EQ(a.Receive(in, 16, length, 5000, source), TUdpReceive::Datagram);
  EXPECT_EQ(length, 300u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(in[i], i);
  EXPECT_EQ(in[16], 0xEE);
}

struct BindCase {
  const char* what;
  bool portInUse;
  uint32_t address;
  std::string message;
};

TEST(KdUdpSocket, BindFailuresLeaveAClosedSocketAndSayWhy) {
  MessageCapture capture;
  TKdUdpSocket first(0);
  ASSERT_TRUE(first.IsOpen());
  const BindCase cases[] = {
      {"port held by another socket", true, kAnyAddress,
       "TKdUdpSocket Error|My UDP port is already in use.\nAnother instance of this program is running."},
      // 192.0.2.1 (documentation network) is no address of this machine.
      {"address not local", false, Ip(192, 0, 2, 1),
       "TKdUdpSocket Error|bind() failed : " + std::to_string(EADDRNOTAVAIL)},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.what);
    gMessages.clear();
    TKdUdpSocket s(c.portInUse ? first.Port() : 0, c.address);
    EXPECT_FALSE(s.IsOpen());
    ASSERT_EQ(gMessages.size(), 1u);
    EXPECT_EQ(gMessages[0], c.message);
    const uint8_t out[] = {1};
    s.SetDestination(kLoopbackAddress, first.Port());
    EXPECT_FALSE(s.Send(out, 1));
    uint8_t in[4];
    size_t length = 5;
    uint32_t source = 0;
    EXPECT_EQ(s.Receive(in, sizeof in, length, 10, source), TUdpReceive::Failed);
    EXPECT_EQ(length, 0u);
  }
}

TEST(KdUdpSocket, SocketCreationFailureSaysWhy) {
  // In a child whose descriptor limit is used up, socket() fails with EMFILE.
  pid_t child = ForkChild([&] {
    MessageCapture capture;
    // One socket made first: the sanitizer checks an object's dynamic type through a pipe the
    // first time it meets the type, which it could not open once no descriptor is left.
    { TKdUdpSocket warm(0); }
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return 2;
    close(probe);
    rlimit limit{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    TKdUdpSocket s(0);
    if (s.IsOpen()) return 4;
    if (gMessages.size() != 1) return 5;
    return gMessages[0] == "TKdUdpSocket Error|socket() failed : " + std::to_string(EMFILE) ? 0 : 6;
  });
  EXPECT_EQ(WaitChild(child), 0);
}

}  // namespace

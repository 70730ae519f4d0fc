// Module nodes and the routing computer on the wire. A plain UDP socket sends datagrams built by
// hand from the datagram tables and compares the answers byte for byte with answers worked out
// by hand from the same tables and the simulated axis's behaviour:
//   request  00 7A | address = Id + 2 | 01 | type | sequence | request data of the type
//   routing  00 7A | Control Cnc Axis 01 Type Sequence | request data | zeros up to 256
//   answer   echo of the request's block byte 2 | answering axis | type | sequence | answer data
// What a node must not answer is checked by sending a good request after it: datagrams of one
// node leave in the order their requests came, so the first answer seen must be the good one's.
#include "sim/module_node.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/dnc_record.h"
#include "sim/module_bus.h"
#include "sim/routing_node.h"
#include "udp/module_data_base.h"
#include "udp/tests/udp_test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

constexpr uint32_t kNodeIp = Ip(127, 0, 0, 2);
constexpr uint32_t kForeignIp = Ip(127, 1, 0, 2);  // default foreign address of kNodeIp
constexpr uint32_t kClientIp = Ip(127, 0, 0, 1);

// Concatenates the parts in the order given. Here it mostly appends zero padding to heads written
// out by hand.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// The port goes through htons. The address is copied byte by byte with the lowest byte of ip
// first, so the first octet passed to Ip lands first in network order whatever the host's byte
// order.
sockaddr_in Sock(uint32_t ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const uint8_t b[4] = {static_cast<uint8_t>(ip), static_cast<uint8_t>(ip >> 8),
                        static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 24)};
  std::memcpy(&sa.sin_addr.s_addr, b, 4);
  return sa;
}

// Undoes Sock's byte copy, so a sender address can be compared with the Ip() constants.
uint32_t IpOf(const sockaddr_in& sa) {
  uint8_t b[4];
  std::memcpy(b, &sa.sin_addr.s_addr, 4);
  return Ip(b[0], b[1], b[2], b[3]);
}

// from holds the sender in Ip() packing; the fault tests use it to tell the node's address from
// the foreign one.
struct Datagram {
  Bytes bytes;
  uint32_t from = 0;
};

// The server's side of the wire, reduced to a socket.
class UdpClient {
 public:
  // Port 0 lets the kernel choose a port. If bind fails, the socket is closed and mFd stays -1, so
  // Ok() reports false; the tests assert Ok() before sending.
  explicit UdpClient(uint32_t ip = kClientIp, uint16_t port = 0) {
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Sock(ip, port);
    if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(mFd);
      mFd = -1;
    }
  }
  ~UdpClient() {
    if (mFd >= 0) ::close(mFd);
  }
  bool Ok() const { return mFd >= 0; }

  // The ASSERT checks that the whole datagram went out. Inside this helper a failed ASSERT returns
  // only from Send, and the calling test goes on.
  void Send(uint32_t ip, uint16_t port, const Bytes& d) {
    sockaddr_in to = Sock(ip, port);
    ASSERT_EQ(::sendto(mFd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  void Send(const TSimUdpNode& node, const Bytes& d) { Send(node.Address(), node.Port(), d); }

  // The next datagram; none after a generous wait means the node never answered.
  std::optional<Datagram> Receive(int waitMs = 5000) {
    // A timeout or a poll error both return nullopt. The 2048-byte buffer is well above the
    // 256-byte routing datagrams, the largest used here.
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return Datagram{Bytes(buf, buf + n), IpOf(from)};
  }

 private:
  int mFd = -1;
};

// LeseStatus / S_Get_Betriebsart to the module with Id 5 (address byte 7), and its answer from
// axis 3 in operating mode 1: sub-type 0, count 1, the mode, three zero bytes.
Bytes Status5(uint8_t seq) { return {0x00, 0x7A, 0x07, 0x01, 0x04, seq, 0x00, 0x01}; }
// Ten bytes: the four-byte answer head plus the six answer data bytes of type 4 listed in
// DataLengthsOfEveryType. The request has six head bytes plus type 4's two request bytes.
Bytes Status5Answer(uint8_t seq) {
  return {0x07, 0x03, 0x04, seq, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
}
// The same to the module with Id 0 (address byte 2), axis 1 in operating mode 0.
Bytes Status0(uint8_t seq) { return {0x00, 0x7A, 0x02, 0x01, 0x04, seq, 0x00, 0x01}; }
Bytes Status0Answer(uint8_t seq) {
  return {0x02, 0x01, 0x04, seq, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
}

// One node at 127.0.0.2 holding C1A3 as Id 5 and C1A1 as Id 0.
class NodeTest : public ::testing::Test {
 protected:
  // m13 goes to mode 1 while m11 keeps mode 0, so answers from Id 5 and Id 0 differ in their mode
  // byte. Both modules are added before Start.
  void SetUp() override {
    ASSERT_TRUE(client.Ok());
    m13.SetMode(1);
    ASSERT_TRUE(node.AddModule(5, 1, 3));
    ASSERT_TRUE(node.AddModule(0, 1, 1));
    std::string error;
    ASSERT_TRUE(node.Start(error)) << error;
  }

  // The next datagram must be expected, from the node's address.
  void ExpectAnswer(const Bytes& expected, const char* what) {
    // Uses Receive's default wait of 5 s. A failed ASSERT here leaves only ExpectAnswer, not the
    // test.
    auto d = client.Receive();
    ASSERT_TRUE(d.has_value()) << what << ": no answer";
    EXPECT_EQ(d->bytes, expected) << what;
    EXPECT_EQ(d->from, kNodeIp) << what;
  }

  TSimModuleBus bus;
  // bus.Add returns references into bus; bus is declared first, so it exists when these references
  // and node are built.
  TSimAxisModule& m13 = bus.Add(1, 3);
  TSimAxisModule& m11 = bus.Add(1, 1);
  // Port 0 lets the node get a free port; client sends to node.Port().
  TSimModuleNode node{bus, kNodeIp, 0};
  UdpClient client;
};

// ---- answers ------------------------------------------------------------------------------------

struct ExchangeCase {
  const char* what;
  Bytes request;
  Bytes answer;
};

TEST_F(NodeTest, AnswersByteForByte) {
  {
    // The lock is held only while m13 is configured and is released at the closing brace, before
    // any datagram is sent.
    auto lock = bus.Lock();
    m13.config.info.typ = 0x12;
    // Stored little-endian in the LeseInfo answer: version 0x01020304 becomes 04 03 02 01 and date
    // 0x0A0B0C0D becomes 0D 0C 0B 0A, after Typ 0x12 and mode 1.
    m13.config.info.version = 0x01020304;
    m13.config.info.date = 0x0A0B0C0D;
    m13.config.info.name = {'A', 'X', 'I', 'S', '-', '1', '-', '3'};
    const uint8_t param[] = {0x11, 0x22, 0x33, 0x44};
    // LeseDaten's request bytes 01 04 10 00 ask for kind 1, count 4, offset 0x0010. The answer
    // echoes them, then 11 22 33 44, then 124 zeros: 4 + 4 + 124 = 132 data bytes.
    m13.WriteData(D_Param, 0x0010, param);
    // The 32-bit value comes back little-endian as BE BA FE CA. The double 1.5 comes back with its
    // highest 16-bit word, 0x3FF8, first as F8 3F, followed by zeros.
    m13.PresetHandleU32(0x0123, 2, 0xCAFEBABE);
    m13.PresetHandleDouble(0x0005, 0, 1.5);  // 0x3FF8000000000000
  }
  const ExchangeCase cases[] = {
      {"LeseStatus: 8 bytes out, 10 back", Status5(0x21), Status5Answer(0x21)},
      {"LeseStatus to Id 0 at address byte 2", Status0(0x22), Status0Answer(0x22)},
      {"LeseInfo: no request data; Typ, Mode, Ver, Date, Name back",
       {0x00, 0x7A, 0x07, 0x01, 0x00, 0x23},
       {0x07, 0x03, 0x00, 0x23, 0x12, 0x01, 0x04, 0x03, 0x02, 0x01, 0x0D,
        0x0C, 0x0B, 0x0A, 'A',  'X',  'I',  'S',  '-',  '1',  '-',  '3'}},
      {"LeseDaten D_Param, 4 bytes at 0x0010: 132 data bytes back, unread ones zero",
       {0x00, 0x7A, 0x07, 0x01, 0x02, 0x24, 0x01, 0x04, 0x10, 0x00},
       Join(
           {{0x07, 0x03, 0x02, 0x24, 0x01, 0x04, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44}, Zeros(124)})},
      {"LadeDaten: 132 request data bytes, no answer data",
       Join({{0x00, 0x7A, 0x07, 0x01, 0x01, 0x25, 0x02, 0x03, 0x00, 0x01, 0xAA, 0xBB, 0xCC},
             Zeros(125)}),
       {0x07, 0x03, 0x01, 0x25}},
      {"DebugFkt GetHandle 0x0123 index 2, 4-byte value",
       Join({{0x00, 0x7A, 0x07, 0x01, 0x05, 0x26, 0x07, 0x08, 0x23, 0x01, 0x02, 0x00}, Zeros(12)}),
       Join({{0x07, 0x03, 0x05, 0x26, 0x07, 0x08, 0x23, 0x01, 0x02, 0x00, 0xBE, 0xBA, 0xFE, 0xCA},
             Zeros(8)})},
      {"DebugFkt GetHandle 8-byte value: 16-bit words reversed",
       Join({{0x00, 0x7A, 0x07, 0x01, 0x05, 0x27, 0x07, 0x08, 0x05, 0x80, 0x00, 0x00}, Zeros(12)}),
       Join({{0x07, 0x03, 0x05, 0x27, 0x07, 0x08, 0x05, 0x80, 0x00, 0x00, 0xF8, 0x3F}, Zeros(10)})},
      {"LadeBusInData: 16 data bytes in, none back",
       {0x00, 0x7A, 0x07, 0x01, 0x0B, 0x28, 0x01, 0x02, 0x03, 0x04, 0x05,
        0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10},
       {0x07, 0x03, 0x0B, 0x28}},
      {"LeseBusInData: what was loaded, 16 bytes",
       {0x00, 0x7A, 0x07, 0x01, 0x0A, 0x29},
       {0x07, 0x03, 0x0A, 0x29, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
      {"refused command (data kind 11): the head without data",
       {0x00, 0x7A, 0x07, 0x01, 0x02, 0x2A, 0x0B, 0x04, 0x00, 0x00},
       {0x07, 0x03, 0x02, 0x2A}},
  };
  // Each case is answered before the next is sent, so answers cannot be mismatched.
  for (const ExchangeCase& c : cases) {
    client.Send(node, c.request);
    ExpectAnswer(c.answer, c.what);
  }
  // LadeDaten's bytes 02 03 00 01 carried count 3 and offset 0x0100, so AA BB CC must now sit in
  // D_Text at 0x0100.
  auto lock = bus.Lock();
  EXPECT_EQ(m13.ReadData(D_Text, 0x0100, 3), (Bytes{0xAA, 0xBB, 0xCC}));
}

// Request and answer data lengths per DNC type, counted from SubType.
struct LengthCase {
  uint8_t type;
  size_t request;
  size_t answer;
};

// Each row gives the type, its request data length and its answer data length. For example, type 2
// sends 6 + 4 = 10 bytes and gets 4 + 132 = 136 back. Address byte 2 is Id 0, so C1A1 answers with
// axis byte 1.
TEST_F(NodeTest, DataLengthsOfEveryType) {
  const LengthCase cases[] = {
      {0, 0, 18},  {1, 132, 0}, {2, 4, 132}, {3, 6, 0},   {4, 2, 6},   {5, 18, 18}, {6, 134, 0},
      {7, 6, 134}, {8, 136, 8}, {9, 8, 136}, {10, 0, 16}, {11, 16, 0}, {12, 0, 16}, {13, 16, 0},
  };
  for (const LengthCase& c : cases) {
    // 0x40 + type gives each case its own sequence byte, from 0x40 to 0x4D.
    const uint8_t seq = static_cast<uint8_t>(0x40 + c.type);
    // All-zero request data: sub-type 0, count 0, offset 0, which every type accepts.
    client.Send(node, Join({{0x00, 0x7A, 0x02, 0x01, c.type, seq}, Zeros(c.request)}));
    auto d = client.Receive();
    ASSERT_TRUE(d.has_value()) << "type " << int(c.type);
    ASSERT_EQ(d->bytes.size(), c.answer + 4) << "type " << int(c.type);
    EXPECT_EQ(Bytes(d->bytes.begin(), d->bytes.begin() + 4), (Bytes{0x02, 0x01, c.type, seq}))
        << "type " << int(c.type);
  }
}

// ---- what a node leaves unanswered --------------------------------------------------------------

TEST_F(NodeTest, IgnoresWhatIsNotARequestForItsModules) {
  // The answer field is unused here. Lengths must match exactly: 7 and 9 bytes are both dropped
  // for a type that needs 8. Address byte 8 is Id 6, which has no module. Address byte 1 is below
  // the Id 0 address of 2.
  const ExchangeCase cases[] = {
      {"tag bytes swapped", {0x7A, 0x00, 0x07, 0x01, 0x04, 0x50, 0x00, 0x01}, {}},
      {"one byte short", {0x00, 0x7A, 0x07, 0x01, 0x04, 0x51, 0x00}, {}},
      {"one byte long", {0x00, 0x7A, 0x07, 0x01, 0x04, 0x52, 0x00, 0x01, 0x00}, {}},
      {"byte 3 not 1", {0x00, 0x7A, 0x07, 0x00, 0x04, 0x53, 0x00, 0x01}, {}},
      {"type 14 has no lengths", {0x00, 0x7A, 0x07, 0x01, 0x0E, 0x54}, {}},
      {"address of Id 6, no module", {0x00, 0x7A, 0x08, 0x01, 0x04, 0x55, 0x00, 0x01}, {}},
      {"address byte 1 is no Id", {0x00, 0x7A, 0x01, 0x01, 0x04, 0x56, 0x00, 0x01}, {}},
      {"shorter than a head", {0x00, 0x7A, 0x07}, {}},
      {"routing format sent to a node",
       Join({{0x00, 0x7A, 0x00, 0x01, 0x03, 0x01, 0x04, 0x57, 0x00, 0x01}, Zeros(246)}),
       {}},
  };
  uint8_t seq = 0x70;
  for (const ExchangeCase& c : cases) {
    // Read before sending. Because the bad datagram is handled before the good one, its ignored
    // count is already in when the good answer arrives.
    const uint64_t ignored = node.Stats().ignored;
    client.Send(node, c.request);
    client.Send(node, Status5(seq));
    ExpectAnswer(Status5Answer(seq), c.what);
    EXPECT_EQ(node.Stats().ignored, ignored + 1) << c.what;
    ++seq;
  }
}

// setup changes a freshly reset config, so each case describes only its own silence.
struct SilenceCase {
  const char* what;
  void (*setup)(TSimAxisConfig&);
};

TEST_F(NodeTest, SilentModuleSendsNothing) {
  const SilenceCase cases[] = {
      {"axis times out once", [](TSimAxisConfig& c) { c.timeOutNext = 1; }},
      {"axis absent", [](TSimAxisConfig& c) { c.absent = true; }},
  };
  uint8_t seq = 0x10;
  for (const SilenceCase& c : cases) {
    {
      auto lock = bus.Lock();
      // The config is reset to defaults first, so the absent flag of one case cannot leak into the
      // next. Only m13 is changed, and Status0 to m11 serves as the marker that must answer.
      m13.config = TSimAxisConfig{};
      c.setup(m13.config);
    }
    const uint64_t silent = node.Stats().silent;
    client.Send(node, Status5(seq));
    client.Send(node, Status0(static_cast<uint8_t>(seq + 1)));
    ExpectAnswer(Status0Answer(static_cast<uint8_t>(seq + 1)), c.what);
    // Exactly one silent answer is counted per case: the one for Status5.
    EXPECT_EQ(node.Stats().silent, silent + 1) << c.what;
    seq = static_cast<uint8_t>(seq + 2);
  }
}

// ---- faults -------------------------------------------------------------------------------------

struct Expected {
  Bytes bytes;
  // When set, the datagram must come from kForeignIp instead of kNodeIp.
  bool foreign = false;
};

struct FaultCase {
  const char* what;
  TSimNodeFaults faults;
  int requests;       // LeseStatus to Id 5 with sequence 1, 2, ...
  uint32_t executed;  // commands the axis saw
  std::vector<Expected> datagrams;
};

// Captureless lambdas convert to this function pointer, so each case can set its knobs inline on a
// default TSimNodeFaults.
TSimNodeFaults With(void (*set)(TSimNodeFaults&)) {
  TSimNodeFaults f;
  set(f);
  return f;
}

TEST(NodeFaultTest, EachKnob) {
  // The answer to sequence 1 with bit 7 of the sequence byte flipped (0x81), and two more.
  const Bytes wrongSeq1 = {0x07, 0x03, 0x04, 0x81, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
  const Bytes wrongSeq2 = {0x07, 0x03, 0x04, 0x82, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
  // wrongLength without lengthDelta gives a1 minus its last byte, 9 bytes. lengthDelta 2 gives
  // long1, 12 bytes.
  const Bytes short1 = {0x07, 0x03, 0x04, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00};
  // Two bytes long: the block's next bytes, zero here.
  const Bytes long1 = {0x07, 0x03, 0x04, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The type byte 0x04 with bit 7 set becomes 0x84; the rest matches a1.
  const Bytes typeBit7 = {0x07, 0x03, 0x84, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
  // With dropEvery 2 and five requests, requests 2 and 4 never reach the module: 3 are executed
  // and a1, a3, a5 arrive. With dropAnswers, all five are executed and answers 2 and 4 are lost
  // instead. With duplicates 2, each answer arrives three times.
  const Bytes a1 = Status5Answer(1), a2 = Status5Answer(2), a3 = Status5Answer(3),
              a5 = Status5Answer(5);
  // clang-format off
  const std::vector<FaultCase> cases = {
      {"drop next 2: the module never sees them",
       With([](TSimNodeFaults& f) { f.dropNext = 2; }), 3, 1, {{a3}}},
      {"drop every 2nd",
       With([](TSimNodeFaults& f) { f.dropEvery = 2; }), 5, 3, {{a1}, {a3}, {a5}}},
      {"drop every 2nd answer: the module executes all",
       With([](TSimNodeFaults& f) { f.dropEvery = 2; f.dropAnswers = true; }), 5, 5,
       {{a1}, {a3}, {a5}}},
      {"two duplicates",
       With([](TSimNodeFaults& f) { f.duplicates = 2; }), 2, 2,
       {{a1}, {a1}, {a1}, {a2}, {a2}, {a2}}},
      {"wrong sequence once",
       With([](TSimNodeFaults& f) { f.wrongSequence = 1; }), 2, 2, {{wrongSeq1}, {a2}}},
      {"wrong sequence always, as a stray before the right answer",
       With([](TSimNodeFaults& f) { f.wrongSequence = kSimFaultAlways; f.strayFirst = true; }),
       2, 2, {{wrongSeq1}, {a1}, {wrongSeq2}, {a2}}},
      {"one byte short once",
       With([](TSimNodeFaults& f) { f.wrongLength = 1; }), 2, 2, {{short1}, {a2}}},
      {"two bytes long, always",
       With([](TSimNodeFaults& f) { f.wrongLength = kSimFaultAlways; f.lengthDelta = 2; }), 1, 1,
       {{long1}}},
      {"foreign source once",
       With([](TSimNodeFaults& f) { f.foreignSource = 1; }), 2, 2, {{a1, true}, {a2}}},
      {"foreign stray before the right answer",
       With([](TSimNodeFaults& f) { f.foreignSource = 1; f.strayFirst = true; }), 2, 2,
       {{a1, true}, {a1}, {a2}}},
      {"wrong sequence from a foreign address, then the right answer",
       With([](TSimNodeFaults& f) {
         // One stray datagram carries both faults, a flipped sequence byte and the foreign source.
         // The right a1 follows from the node's own address.
         f.wrongSequence = 1; f.foreignSource = 1; f.strayFirst = true;
       }),
       1, 1, {{wrongSeq1, true}, {a1}}},
      {"type with bit 7",
       With([](TSimNodeFaults& f) { f.typeBit7 = true; }), 1, 1, {{typeBit7}}},
  };
  // clang-format on
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    TSimModuleBus bus;
    TSimAxisModule& m = bus.Add(1, 3);
    m.SetMode(1);
    TSimModuleNode node(bus, kNodeIp, 0);
    ASSERT_TRUE(node.AddModule(5, 1, 3));
    node.SetFaults(c.faults);
    std::string error;
    ASSERT_TRUE(node.Start(error)) << error;
    UdpClient client;
    ASSERT_TRUE(client.Ok());
    // All requests are sent before any answer is read, so the drop and stray counts work on a
    // burst.
    for (int i = 1; i <= c.requests; ++i) client.Send(node, Status5(static_cast<uint8_t>(i)));
    for (const Expected& e : c.datagrams) {
      auto d = client.Receive();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->bytes, e.bytes);
      EXPECT_EQ(d->from, e.foreign ? kForeignIp : kNodeIp);
    }
    // Stopping the node first fixes the command count before it is compared with executed.
    node.Stop();
    EXPECT_EQ(m.CommandCount(LeseStatus), c.executed);
  }
}

// Every request meets a random fault; what arrives is sorted by kind. Kinds of the answer to
// sequence s (Status5Answer): right, sequence byte with bit 7 flipped, from the foreign address,
// or its first 10 + d bytes for d in -3..3 without 0.
struct RandomRun {
  std::vector<Datagram> datagrams;
  uint32_t executed = 0;
  // Counts the requests that met a random fault; with randomPercent 100 this must equal the number
  // of requests.
  uint64_t randomFaults = 0;
};

RandomRun RunRandomFaults(uint32_t seed, int requests) {
  RandomRun run;
  TSimModuleBus bus;
  TSimAxisModule& m = bus.Add(1, 3);
  m.SetMode(1);
  TSimModuleNode node(bus, kNodeIp, 0);
  EXPECT_TRUE(node.AddModule(5, 1, 3));
  TSimNodeFaults f;
  f.randomPercent = 100;
  f.randomSeed = seed;
  node.SetFaults(f);
  std::string error;
  EXPECT_TRUE(node.Start(error)) << error;
  UdpClient client;
  for (int i = 1; i <= requests; ++i) client.Send(node, Status5(static_cast<uint8_t>(i)));
  // Lost requests and answers leave gaps: read until the node has been quiet for a while.
  while (auto d = client.Receive(300)) run.datagrams.push_back(*d);
  node.Stop();
  run.executed = m.CommandCount(LeseStatus);
  run.randomFaults = node.Stats().randomFaults;
  return run;
}

TEST(NodeFaultTest, RandomFaultsCoverEveryKindAndRepeatWithTheSeed) {
  constexpr int kRequests = 120;
  const RandomRun run = RunRandomFaults(7, kRequests);
  EXPECT_EQ(run.randomFaults, uint64_t{kRequests});
  int right = 0, copies = 0, wrongSeq = 0, foreign = 0, wrongLength = 0;
  std::set<uint8_t> answered;
  for (const Datagram& d : run.datagrams) {
    ASSERT_GE(d.bytes.size(), 4u);
    const uint8_t seq = d.bytes[3];
    // Sequences 1 to 120 are all below 0x80, so masking with 0x7F recovers the sent sequence even
    // from a datagram whose bit 7 was flipped.
    const Bytes rightBytes = Status5Answer(static_cast<uint8_t>(seq & 0x7F));
    // The order of the checks decides the kind: a foreign source counts first, then bit 7, then
    // length. Only a datagram passing all three counts as right, and a right sequence seen again
    // counts as a copy.
    if (d.from == kForeignIp) {
      EXPECT_EQ(d.bytes, rightBytes);
      ++foreign;
    } else if (seq & 0x80) {
      Bytes flipped = rightBytes;
      flipped[3] = seq;
      EXPECT_EQ(d.bytes, flipped);
      ++wrongSeq;
    } else if (d.bytes.size() != rightBytes.size()) {
      const size_t n = d.bytes.size();
      // 10 + d for d in -3..3 without 0 gives 7 to 13 bytes.
      EXPECT_TRUE(n >= 7 && n <= 13) << n;
      // The block's bytes past the answer are zero here.
      Bytes expected = rightBytes;
      // resize cuts a short answer or pads a long one with zeros, matching the block's bytes past
      // the answer.
      expected.resize(n, 0x00);
      EXPECT_EQ(d.bytes, expected);
      ++wrongLength;
    } else {
      EXPECT_EQ(d.bytes, rightBytes);
      if (!answered.insert(seq).second) ++copies;
      ++right;
    }
  }
  EXPECT_GT(copies, 0);
  EXPECT_GT(wrongSeq, 0);
  EXPECT_GT(foreign, 0);
  EXPECT_GT(wrongLength, 0);
  // Lost requests never reach the axis; lost answers and wrong lengths leave requests unanswered.
  EXPECT_LT(run.executed, uint32_t{kRequests});
  EXPECT_LT(answered.size(), size_t{kRequests});
  EXPECT_GT(right, 0);

  // Seed 7 must give the same datagrams, sender for sender, on a second run; seed 8 must give a
  // different sequence.
  const RandomRun again = RunRandomFaults(7, kRequests);
  const RandomRun other = RunRandomFaults(8, kRequests);
  auto same = [](const RandomRun& a, const RandomRun& b) {
    if (a.datagrams.size() != b.datagrams.size()) return false;
    for (size_t i = 0; i < a.datagrams.size(); ++i)
      if (a.datagrams[i].bytes != b.datagrams[i].bytes || a.datagrams[i].from != b.datagrams[i].from) return false;
    return true;
  };
  EXPECT_TRUE(same(run, again));
  EXPECT_FALSE(same(run, other));
}

TEST(NodeFaultTest, DelayHoldsEveryAnswerBack) {
  TSimModuleBus bus;
  bus.Add(1, 3).SetMode(1);
  TSimModuleNode node(bus, kNodeIp, 0);
  ASSERT_TRUE(node.AddModule(5, 1, 3));
  TSimNodeFaults f;
  // Each of the two answers must arrive at least 150 ms after its request was sent.
  f.delayMs = 150;
  node.SetFaults(f);
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  UdpClient client;
  ASSERT_TRUE(client.Ok());
  for (uint8_t seq = 1; seq <= 2; ++seq) {
    const auto sent = std::chrono::steady_clock::now();
    client.Send(node, Status5(seq));
    auto d = client.Receive();
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, Status5Answer(seq));
    EXPECT_GE(took, std::chrono::milliseconds(150));
  }
}

TEST(NodeFaultTest, ForeignAddressCanBeChosen) {
  TSimModuleBus bus;
  bus.Add(1, 3).SetMode(1);
  TSimModuleNode node(bus, kNodeIp, 0);
  ASSERT_TRUE(node.AddModule(5, 1, 3));
  node.SetForeignAddress(Ip(127, 0, 0, 99));
  TSimNodeFaults f;
  f.foreignSource = kSimFaultAlways;
  node.SetFaults(f);
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  UdpClient client;
  client.Send(node, Status5(9));
  auto d = client.Receive();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->bytes, Status5Answer(9));
  EXPECT_EQ(d->from, Ip(127, 0, 0, 99));
}

struct StartCase {
  const char* what;
  uint32_t address;
  uint32_t foreign;
};

TEST(NodeStartTest, OnlyLoopbackAddresses) {
  // Start refuses a node address or a foreign address outside loopback, reports an error
  // containing "loopback", and leaves the node not running.
  const StartCase cases[] = {
      {"node address not loopback", Ip(192, 168, 0, 7), Ip(127, 1, 0, 7)},
      {"foreign address not loopback", Ip(127, 0, 0, 2), Ip(10, 0, 0, 2)},
  };
  for (const StartCase& c : cases) {
    TSimModuleBus bus;
    TSimModuleNode node(bus, c.address, 0);
    node.SetForeignAddress(c.foreign);
    std::string error;
    EXPECT_FALSE(node.Start(error)) << c.what;
    EXPECT_NE(error.find("loopback"), std::string::npos) << c.what;
    EXPECT_FALSE(node.Running()) << c.what;
  }
}

// The server's socket shares the node port when it is bound to 127.0.0.1 rather than to the
// wildcard address; the node's socket is bound to its own address only, so answers reach it.
// A second node on the same address and port fails to start.
TEST(NodeStartTest, SharesThePortWithAServerOnItsOwnAddress) {
  TSimModuleBus bus;
  bus.Add(1, 3).SetMode(1);
  TSimModuleNode node(bus, kNodeIp, 0);
  ASSERT_TRUE(node.AddModule(5, 1, 3));
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  UdpClient server(kClientIp, node.Port());
  ASSERT_TRUE(server.Ok());
  server.Send(node, Status5(0x33));
  auto d = server.Receive();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->bytes, Status5Answer(0x33));

  // Same address and same port as the running node, so its Start must fail with an error
  // containing "bind".
  TSimModuleNode twin(bus, kNodeIp, node.Port());
  EXPECT_FALSE(twin.Start(error));
  EXPECT_NE(error.find("bind"), std::string::npos) << error;
}

// ---- routing computer ---------------------------------------------------------------------------

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.Ok());
    // C1A3 gets mode 1 and C1A1 keeps mode 0, as with the node fixture.
    bus.Add(1, 3).SetMode(1);
    bus.Add(1, 1);
    std::string error;
    ASSERT_TRUE(router.Start(error)) << error;
  }

  // LeseStatus / S_Get_Betriebsart to C1A3 in the routing format, and its answer.
  static Bytes Status13(uint8_t seq) {
    // Ten head bytes (tag, Control 0, Cnc 1, Axis 3, 01, type, sequence, request data) plus 246
    // zeros make the 256 bytes a routing request needs.
    return Join({{0x00, 0x7A, 0x00, 0x01, 0x03, 0x01, 0x04, seq, 0x00, 0x01}, Zeros(246)});
  }
  static Bytes Status13Answer(uint8_t seq) {
    return {0x03, 0x03, 0x04, seq, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
  }

  TSimModuleBus bus;
  TSimRoutingNode router{bus, 0};
  UdpClient client;
};

TEST_F(RoutingTest, ForwardsByCncAndAxis) {
  // In the second case, Control 1 and axis byte 0x83 still reach axis 3: the answer echoes 0x83
  // first and names axis 3 next. LeseInfo has no request data, so its head is 8 bytes and the
  // padding is 248.
  const ExchangeCase cases[] = {
      {"LeseStatus to C1A3", Status13(0x30), Status13Answer(0x30)},
      {"axis flag bit 7 and Control travel; the client's axis byte comes back",
       Join({{0x00, 0x7A, 0x01, 0x01, 0x83, 0x01, 0x04, 0x31, 0x00, 0x01}, Zeros(246)}),
       {0x83, 0x03, 0x04, 0x31, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
      {"LeseInfo to C1A1: default info, mode 0",
       Join({{0x00, 0x7A, 0x00, 0x01, 0x01, 0x01, 0x00, 0x32}, Zeros(248)}),
       {0x01, 0x01, 0x00, 0x32, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x00, 'S',  'I',  'M',  ' ',  'A',  'X',  'I',  'S'}},
  };
  for (const ExchangeCase& c : cases) {
    client.Send(router, c.request);
    auto d = client.Receive();
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ(d->bytes, c.answer) << c.what;
    EXPECT_EQ(d->from, kClientIp) << c.what;  // the router sits at 127.0.0.1
  }
}

TEST_F(RoutingTest, IgnoresWhatItCannotForward) {
  // Anything but exactly 256 bytes is ignored, which includes the standard 8-byte request. Each
  // case is followed by a good Status13, whose answer must be the first to arrive.
  const ExchangeCase cases[] = {
      {"255 bytes",
       Join({{0x00, 0x7A, 0x00, 0x01, 0x03, 0x01, 0x04, 0x60, 0x00, 0x01}, Zeros(245)}),
       {}},
      {"257 bytes",
       Join({{0x00, 0x7A, 0x00, 0x01, 0x03, 0x01, 0x04, 0x61, 0x00, 0x01}, Zeros(247)}),
       {}},
      {"standard format", {0x00, 0x7A, 0x05, 0x01, 0x04, 0x62, 0x00, 0x01}, {}},
      {"no module C9A9",
       Join({{0x00, 0x7A, 0x00, 0x09, 0x09, 0x01, 0x04, 0x63, 0x00, 0x01}, Zeros(246)}),
       {}},
      {"block byte 3 not 1",
       Join({{0x00, 0x7A, 0x00, 0x01, 0x03, 0x00, 0x04, 0x64, 0x00, 0x01}, Zeros(246)}),
       {}},
      {"type 14", Join({{0x00, 0x7A, 0x00, 0x01, 0x03, 0x01, 0x0E, 0x65}, Zeros(248)}), {}},
      {"tag bytes swapped",
       Join({{0x7A, 0x00, 0x00, 0x01, 0x03, 0x01, 0x04, 0x66, 0x00, 0x01}, Zeros(246)}),
       {}},
  };
  uint8_t seq = 0x80;
  for (const ExchangeCase& c : cases) {
    const uint64_t ignored = router.Stats().ignored;
    client.Send(router, c.request);
    client.Send(router, Status13(seq));
    auto d = client.Receive();
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ(d->bytes, Status13Answer(seq)) << c.what;
    EXPECT_EQ(router.Stats().ignored, ignored + 1) << c.what;
    ++seq;
  }
}

TEST_F(RoutingTest, FaultsApplyToTheRouterToo) {
  TSimNodeFaults f;
  // The stray comes first with sequence 0x05 flipped to 0x85, then the right answer.
  f.wrongSequence = 1;
  f.strayFirst = true;
  router.SetFaults(f);
  client.Send(router, Status13(0x05));
  const Bytes expected[] = {{0x03, 0x03, 0x04, 0x85, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00},
                            Status13Answer(0x05)};
  for (const Bytes& e : expected) {
    auto d = client.Receive();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, e);
  }
}

// ---- configuration from the host file -----------------------------------------------------------

TEST(HostPlanTest, NodesFromTheHostFile) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // 257 is C1A1 again (listed before), C4A1 wants Id 1 at 127.0.0.2, which C1A2 holds.
  const std::string path = dir.Write("KD_HOSTS.INI",
                                     "[C1A1]\nId=0\nIp=127.0.0.2\n"
                                     "[C1A2]\nId=1\nIp=127.0.0.2\n"
                                     "[C2A5]\nId=0\nIp=127.0.0.3\n"
                                     "[C3A1]\nId=0\nIp=192.168.0.7\n"
                                     "[257]\nId=4\nIp=127.0.0.3\n"
                                     "[C4A1]\nId=1\nIp=127.0.0.2\n");
  int result = -1;
  TModuleDataBase list(path.c_str(), result);
  ASSERT_EQ(result, LOAD_OK);

  const TSimHostPlan plan = PlanHostList(list);
  // Module numbers hold the cnc in the high byte and the axis in the low byte; each module appears
  // once, in file order.
  EXPECT_EQ(plan.modules, (std::vector<uint16_t>{0x0101, 0x0102, 0x0205, 0x0301, 0x0401}));
  ASSERT_EQ(plan.nodes.size(), 2u);
  EXPECT_EQ(plan.nodes[0].address, Ip(127, 0, 0, 2));
  ASSERT_EQ(plan.nodes[0].modules.size(), 2u);
  EXPECT_EQ(plan.nodes[0].modules[0].id, 0);
  EXPECT_EQ(plan.nodes[0].modules[0].axis, 1);
  EXPECT_EQ(plan.nodes[0].modules[1].id, 1);
  EXPECT_EQ(plan.nodes[0].modules[1].axis, 2);
  EXPECT_EQ(plan.nodes[1].address, Ip(127, 0, 0, 3));
  ASSERT_EQ(plan.nodes[1].modules.size(), 1u);
  EXPECT_EQ(plan.nodes[1].modules[0].cnc, 2);
  EXPECT_EQ(plan.nodes[1].modules[0].axis, 5);
  ASSERT_EQ(plan.notLoopback.size(), 1u);
  EXPECT_EQ(plan.notLoopback[0].ModuleNumber, 0x0301);
  ASSERT_EQ(plan.shadowed.size(), 2u);
  EXPECT_EQ(plan.shadowed[0].ModuleNumber, 0x0101);
  EXPECT_EQ(plan.shadowed[0].Id, 4);
  EXPECT_EQ(plan.shadowed[1].ModuleNumber, 0x0401);

  TSimModuleBus bus;
  // One node per planned address. The bus receives every planned module, including the
  // not-loopback and shadowed ones, which is why the router can still reach C3A1 and C4A1.
  auto nodes = CreateModuleNodes(plan, bus, 0);
  ASSERT_EQ(nodes.size(), 2u);
  for (uint16_t n : plan.modules) ASSERT_NE(bus.Find(uint8_t(n >> 8), uint8_t(n & 0x7F)), nullptr);
  // Operating modes tell the modules apart in the answers.
  bus.Find(1, 1)->SetMode(1);
  // The answers' mode byte (index 6) then shows which module replied; C4A1 keeps mode 0.
  bus.Find(1, 2)->SetMode(2);
  bus.Find(2, 5)->SetMode(4);
  bus.Find(3, 1)->SetMode(3);
  TSimRoutingNode router(bus, 0);
  std::string error;
  for (auto& n : nodes) ASSERT_TRUE(n->Start(error)) << error;
  ASSERT_TRUE(router.Start(error)) << error;

  struct Route {
    const char* what;
    const TSimUdpNode* to;
    Bytes request;
    Bytes answer;
  };
  const Route routes[] = {
      {"C1A1 as Id 0 at 127.0.0.2",
       nodes[0].get(),
       {0x00, 0x7A, 0x02, 0x01, 0x04, 0x01, 0x00, 0x01},
       {0x02, 0x01, 0x04, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
      {"C1A2 as Id 1 at 127.0.0.2",
       nodes[0].get(),
       {0x00, 0x7A, 0x03, 0x01, 0x04, 0x02, 0x00, 0x01},
       {0x03, 0x02, 0x04, 0x02, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00}},
      {"C2A5 as Id 0 at 127.0.0.3",
       nodes[1].get(),
       {0x00, 0x7A, 0x02, 0x01, 0x04, 0x03, 0x00, 0x01},
       {0x02, 0x05, 0x04, 0x03, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00}},
      {"C3A1 of a non-loopback node, by routing",
       &router,
       Join({{0x00, 0x7A, 0x00, 0x03, 0x01, 0x01, 0x04, 0x04, 0x00, 0x01}, Zeros(246)}),
       {0x01, 0x01, 0x04, 0x04, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}},
      {"C4A1, shadowed at its node, by routing",
       &router,
       Join({{0x00, 0x7A, 0x00, 0x04, 0x01, 0x01, 0x04, 0x05, 0x00, 0x01}, Zeros(246)}),
       {0x01, 0x01, 0x04, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
  };
  UdpClient client;
  ASSERT_TRUE(client.Ok());
  // Each route is answered before the next is sent, and the answer must come from the address the
  // request went to.
  for (const Route& r : routes) {
    client.Send(*r.to, r.request);
    auto d = client.Receive();
    ASSERT_TRUE(d.has_value()) << r.what;
    EXPECT_EQ(d->bytes, r.answer) << r.what;
    EXPECT_EQ(d->from, r.to->Address()) << r.what;
  }
}

}  // namespace

// DNC_Command against a test node on loopback that answers as a module node would, or fails to:
// the datagrams byte for byte in standard and routing mode, the answer check, repeats with their
// deadline, stray datagrams, the statistics, the sequence number and the datagram trace lines.
#include "udp/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "udp/tests/udp_test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

// The server reads its settings under this key. PutString and PutDword write the values each test
// needs under it.
constexpr const char* kKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
constexpr uint32_t kTimeOut = 100;  // DncTimeOut of these tests, ms
constexpr int kGuardMs = 5000;      // only against a hanging test

// The address is copied byte by byte, lowest field first, so no htonl is needed.
sockaddr_in SockAddr(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const uint8_t b[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
  std::memcpy(&a.sin_addr, b, 4);
  return a;
}

// A plain UDP socket on a loopback address: a module node, a routing computer or a stranger.
class TestNode {
 public:
  // Port 0 lets the system choose a free port, and getsockname reads it back. If socket or bind
  // fails, mPort stays 0 and Ok() reports false.
  explicit TestNode(uint32_t address, uint16_t port = 0) : mAddress(address) {
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = SockAddr(address, port);
    if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
      mPort = ntohs(a.sin_port);
    }
  }
  ~TestNode() {
    if (mFd >= 0) ::close(mFd);
  }
  bool Ok() const { return mPort != 0; }
  uint16_t Port() const { return mPort; }

  // The next datagram; false if none comes within waitMs. Remembers its source for Reply.
  bool Receive(Bytes& data, int waitMs = kGuardMs) {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    // 2048 bytes exceeds the largest datagram these tests send (300), so nothing is cut.
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    data.assign(buf, buf + n);
    // Reply answers to this address, so a node must Receive before it can Reply.
    mLastFrom = from;
    return true;
  }
  // True if no datagram is waiting. Loopback delivers within sendto, so once DNC_Command has
  // returned, whatever it sent is already here.
  bool Quiet() {
    pollfd p{mFd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Until a Receive has filled mLastFrom, it is all zeros.
  void Reply(const Bytes& data) {
    ::sendto(mFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&mLastFrom), sizeof mLastFrom);
  }
  // Sends to where the last datagram came from, i.e. to the server.
  void SendToServer(const Bytes& data, const TestNode& server) {
    ::sendto(mFd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&server.mLastFrom),
             sizeof server.mLastFrom);
  }

 private:
  int mFd = -1;
  uint32_t mAddress;
  uint16_t mPort = 0;
  sockaddr_in mLastFrom{};
};

// The size includes the terminating NUL. The ASSERT only returns from this helper on failure, so
// the calling test keeps running.
void PutString(const char* name, const std::string& text) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kKey, &h), ERROR_SUCCESS);
  RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(h);
}

// REG_DWORD data are written as four bytes, lowest first.
void PutDword(const char* name, uint32_t value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kKey, &h), ERROR_SUCCESS);
  const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  RegSetValueExA(h, name, 0, REG_DWORD, data, 4);
  RegCloseKey(h);
}

// Half-open range [from, to) of the block's raw bytes.
Bytes BlockBytes(const TJ5_DRV_DNC_PARAMS& p, size_t from, size_t to) {
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return Bytes(b + from, b + to);
}

// Matches the trace's dump format: two lowercase hex digits and a space per byte, trailing space
// included.
std::string Hex(const Bytes& d) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
    s += ' ';
  }
  return s;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A LeseStatus / S_Get_Betriebsart command for CNC 1, axis 3 (module Id 5 in the host file).
TJ5_DRV_DNC_PARAMS LeseStatus(uint8_t control = 0, uint8_t cnc = 1, uint8_t axis = 3) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Control = control;
  p.Cnc = cnc;
  p.Axis = axis;
  p.Type = 4;
  p.SubType = 0;
  p.Count = 1;
  return p;
}

// Request for LeseStatus to module Id 5 (address 7) and its answer: mode 3.
Bytes LeseStatusRequest(uint8_t seq) { return {0x00, 0x7A, 0x07, 0x01, 0x04, seq, 0x00, 0x01}; }
// 4 head bytes plus the 6 answer data bytes of type 4 give the exact 10 bytes the server expects.
Bytes LeseStatusAnswer(uint8_t seq) { return {0x07, 0x03, 0x04, seq, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}; }

class ExchangeTest : public ::testing::Test {
 protected:
  // In these tests the address byte sent is Id + 2: C1A3 (Id 5) gives 7, C2A1 (Id 0) gives 2, and
  // C4A4 (Id 1) gives 3. The first two share the test node's address 127.0.0.2.
  void SetUp() override {
    ASSERT_TRUE(mDir.Ok());
    ASSERT_TRUE(mNode.Ok());
    ASSERT_TRUE(mStranger.Ok());
    mDir.Write("KD_HOSTS.INI",
               "[C1A3]\nId=5\nIp=127.0.0.2\n"
               "[C2A1]\nId=0\nIp=127.0.0.2\n"
               "[C4A4]\nId=1\nIp=127.0.0.3\n");
    // A 100 ms timeout keeps a three-attempt failure near 300 ms.
    PutDword("DncTimeOut", kTimeOut);
  }

  // The default ports are replaced. The local port becomes 0 so the system picks one, and the
  // module port becomes the test node's, so every request reaches mNode.
  void Start(TUdpLinkOptions link = TUdpLinkOptions()) {
    if (link.LocalPort == kDncUdpPort) link.LocalPort = 0;
    if (link.ModulePort == kDncUdpPort) link.ModulePort = mNode.Port();
    mServer = std::make_unique<TUdpServer>(mDir.Path("dncudp").c_str(), kKey, nullptr, link);
  }

  // DNC_Command blocks until an answer or its last timeout, so it runs on another thread while the
  // test thread plays the node. p is taken by reference and must outlive the future's get().
  std::future<uint8_t> Run(TJ5_DRV_DNC_PARAMS& p) {
    return std::async(std::launch::async, [this, &p] { return mServer->DNC_Command(p); });
  }

  KD_DNC_STAT_PARS Stats() {
    KD_DNC_STAT_PARS s;
    mServer->GetStatistic(s);
    return s;
  }

  // The lines of the datagram trace, each split into cycle counter and text after the time stamp.
  std::vector<std::pair<unsigned, std::string>> TraceLines() {
    std::vector<std::pair<unsigned, std::string>> lines;
    const std::string text = ReadFile(mDir.Path("TRACELOG.TXT"));
    // One or more digits, a dot and two digits form the stamp; the cycle counter and the rest of
    // the line are captured.
    const std::regex stamp("^ *[0-9]{1,}\\.[0-9]{2} ([0-9]+): (.*)$");
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      // A last line without '\n', like the one TimeStamp or PrintBytes leave, fails the test.
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated line: " << text.substr(start);
        break;
      }
      const std::string line = text.substr(start, end - start);
      std::smatch m;
      if (std::regex_match(line, m, stamp)) {
        lines.emplace_back(static_cast<unsigned>(std::stoul(m[1])), m[2]);
      } else {
        ADD_FAILURE() << "no time stamp: " << line;
      }
      start = end + 1;
    }
    return lines;
  }

  // mServer is declared last, so it is destroyed first, before the nodes and the directory it
  // uses.
  ScopedTestNamespace mNs;
  TempDir mDir;
  TestNode mNode{Ip(127, 0, 0, 2)};
  TestNode mStranger{Ip(127, 0, 0, 9)};
  std::unique_ptr<TUdpServer> mServer;
};

// ---- standard mode -------------------------------------------------------------------------------

TEST_F(ExchangeTest, LeseStatusToModuleId5) {
  Start();
  // The value read before a command is the one that command sends. Each command that reaches a
  // send advances it by one.
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));
  EXPECT_EQ(request, LeseStatusRequest(seq));
  mNode.Reply(LeseStatusAnswer(seq));
  EXPECT_EQ(result.get(), ST_OK);

  // The answer lands from block byte 2 on; the module address, 1 and the sequence number were
  // written into bytes 2, 3 and 5 before sending.
  EXPECT_EQ(BlockBytes(p, 0, 12), (Bytes{0x00, 0x01, 0x07, 0x03, 0x04, seq, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}));
  const KD_DNC_STAT_PARS s = Stats();
  EXPECT_EQ(s.Commands, 1u);
  EXPECT_EQ(s.Repeats, 0u);
  EXPECT_EQ(s.Errors, 0u);
  EXPECT_EQ(TUdpServer::SequenceNumber(), static_cast<uint8_t>(seq + 1));
  EXPECT_TRUE(mNode.Quiet());
}

struct TypeCase {
  uint8_t type;
  size_t requestData;
  size_t answerData;
};

// Telegram data lengths by DNC type, request and answer.
const TypeCase kTypes[] = {
    {0, 0, 18},   {1, 132, 0},  {2, 4, 132},  {3, 6, 0},    {4, 2, 6},
    {5, 18, 18},  {6, 134, 0},  {7, 6, 134},  {8, 136, 8},  {9, 8, 136},
    {10, 0, 16},  {11, 16, 0},  {12, 0, 16},  {13, 16, 0},
};

// The block is filled with 0x30 + i, so request data byte i is 0x30 + 6 + i. The answer's type
// byte carries 0x80 and the answer is still taken. Types with no answer data answer with the
// 4-byte head alone.
TEST_F(ExchangeTest, EveryTypeCarriesItsRequestAndAnswerLength) {
  Start();
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(int(c.type));
    TJ5_DRV_DNC_PARAMS p;
    auto* b = reinterpret_cast<uint8_t*>(&p);
    for (size_t i = 0; i < sizeof p; ++i) b[i] = static_cast<uint8_t>(0x30 + i);
    p.Control = 0;
    p.Cnc = 2;
    p.Axis = 1;  // C2A1: Id 0, module address 2
    p.Type = c.type;
    const uint8_t seq = TUdpServer::SequenceNumber();
    auto result = Run(p);

    Bytes expected{0x00, 0x7A, 0x02, 0x01, c.type, seq};
    for (size_t i = 0; i < c.requestData; ++i) expected.push_back(static_cast<uint8_t>(0x30 + 6 + i));
    Bytes request;
    ASSERT_TRUE(mNode.Receive(request));
    EXPECT_EQ(request, expected);

    Bytes answer{0x02, 0x01, static_cast<uint8_t>(c.type | 0x80), seq};
    for (size_t i = 0; i < c.answerData; ++i) answer.push_back(static_cast<uint8_t>(0xA0 + i));
    mNode.Reply(answer);
    ASSERT_EQ(result.get(), ST_OK);
    EXPECT_EQ(BlockBytes(p, 2, 2 + answer.size()), answer);
    // Block bytes after the answer keep what the client had there.
    const size_t after = 2 + answer.size();
    // The largest answer is 140 bytes, so the byte checked after it is at most offset 142 and lies
    // inside the block.
    EXPECT_EQ(b[after], static_cast<uint8_t>(0x30 + after));
  }
  EXPECT_EQ(Stats().Commands, 14u);
  EXPECT_EQ(Stats().Errors, 0u);
}

// Axis 0x83 yields the same request as axis 3, so the top bit is dropped before the host list
// lookup.
TEST_F(ExchangeTest, AxisFlagBitIsNotPartOfTheModuleNumber) {
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus(0, 1, 0x83);
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));
  EXPECT_EQ(request, LeseStatusRequest(seq));
  mNode.Reply(LeseStatusAnswer(seq));
  EXPECT_EQ(result.get(), ST_OK);
}

struct LengthCase {
  size_t length;
  uint8_t status;
};

// Only 10 bytes are accepted. A wrong length ends that attempt, and the same datagram is sent
// again up to three times in all, giving 2 repeats and 1 error. The block holds the last answer as
// received, whether shorter or longer.
TEST_F(ExchangeTest, AnswerLengthMustBeExact) {
  Start();
  const LengthCase cases[] = {{10, ST_OK}, {9, ST_ILL_LEN}, {11, ST_ILL_LEN}, {4, ST_ILL_LEN}, {136, ST_ILL_LEN}};
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.length);
    const KD_DNC_STAT_PARS before = Stats();
    const uint8_t seq = TUdpServer::SequenceNumber();
    TJ5_DRV_DNC_PARAMS p = LeseStatus();
    auto result = Run(p);
    Bytes answer = LeseStatusAnswer(seq);
    answer.resize(c.length, 0x5A);
    // Three sends for a failure: the first attempt and two repeats.
    const int sends = c.status == ST_OK ? 1 : 3;
    for (int i = 0; i < sends; ++i) {
      Bytes request;
      ASSERT_TRUE(mNode.Receive(request));
      EXPECT_EQ(request, LeseStatusRequest(seq)) << "every attempt sends the same datagram";
      mNode.Reply(answer);
    }
    EXPECT_EQ(result.get(), c.status);
    EXPECT_TRUE(mNode.Quiet());
    const KD_DNC_STAT_PARS s = Stats();
    EXPECT_EQ(s.Commands - before.Commands, 1u);
    EXPECT_EQ(s.Repeats - before.Repeats, c.status == ST_OK ? 0u : 2u);
    EXPECT_EQ(s.Errors - before.Errors, c.status == ST_OK ? 0u : 1u);
    EXPECT_EQ(BlockBytes(p, 2, 2 + c.length), answer) << "the answer is handed back as received";
  }
}

// Control 1 limits standard mode to one attempt, so a wrong length fails at once.
TEST_F(ExchangeTest, ControlByteOneSendsOnceInStandardMode) {
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus(1);
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));
  EXPECT_EQ(request, LeseStatusRequest(seq));
  Bytes shortAnswer = LeseStatusAnswer(seq);
  shortAnswer.pop_back();
  mNode.Reply(shortAnswer);
  EXPECT_EQ(result.get(), ST_ILL_LEN);
  EXPECT_TRUE(mNode.Quiet());
  EXPECT_EQ(Stats().Repeats, 0u);
  EXPECT_EQ(Stats().Errors, 1u);
}

// This runs on the test thread, so all three requests are already queued when DNC_Command returns,
// and Receive with 0 ms reads them.
TEST_F(ExchangeTest, NoAnswerTimesOutAfterThreeAttempts) {
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  const DWORD start = GetTickCount();
  EXPECT_EQ(mServer->DNC_Command(p), ST_TIME_OUT);
  // The subtraction is unsigned, so it stays right if the tick counter wraps during the test.
  EXPECT_GE(GetTickCount() - start, 3 * kTimeOut) << "each attempt waits the full DncTimeOut";
  for (int i = 0; i < 3; ++i) {
    Bytes request;
    ASSERT_TRUE(mNode.Receive(request, 0));
    EXPECT_EQ(request, LeseStatusRequest(seq));
  }
  EXPECT_TRUE(mNode.Quiet());
  const KD_DNC_STAT_PARS s = Stats();
  EXPECT_EQ(s.Commands, 1u);
  EXPECT_EQ(s.Repeats, 2u);
  EXPECT_EQ(s.Errors, 1u);
  EXPECT_EQ(TUdpServer::SequenceNumber(), static_cast<uint8_t>(seq + 1));
}

TEST_F(ExchangeTest, NoAnswerWithControlOneWaitsOnce) {
  Start();
  TJ5_DRV_DNC_PARAMS p = LeseStatus(1);
  const DWORD start = GetTickCount();
  EXPECT_EQ(mServer->DNC_Command(p), ST_TIME_OUT);
  EXPECT_GE(GetTickCount() - start, kTimeOut);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request, 0));
  EXPECT_TRUE(mNode.Quiet());
  EXPECT_EQ(Stats().Repeats, 0u);
  EXPECT_EQ(Stats().Errors, 1u);
}

// The second Receive waits through the first attempt's 100 ms timeout until the repeat arrives.
TEST_F(ExchangeTest, SecondAttemptSucceeds) {
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));  // first attempt: no answer
  ASSERT_TRUE(mNode.Receive(request));
  EXPECT_EQ(request, LeseStatusRequest(seq));
  mNode.Reply(LeseStatusAnswer(seq));
  EXPECT_EQ(result.get(), ST_OK);
  EXPECT_EQ(Stats().Repeats, 1u);
  EXPECT_EQ(Stats().Errors, 0u);
}

// ---- stray datagrams -----------------------------------------------------------------------------

TEST_F(ExchangeTest, StrayDatagramsAreSkippedAndLeaveTheBlockAlone) {
  // Each stray fails one rule. fromStranger has the right length and sequence but the wrong
  // source, and huge has the right sequence but 300 bytes from the stranger. wrongSequence comes
  // from the node, tooShort has no sequence byte, and empty has none at all. None ends the attempt
  // or writes the block; each is traced as an unexpected packet.
  Start();
  ASSERT_TRUE(mServer->StartUdpTrace());
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));

  const Bytes fromStranger{0xEE, 0xEE, 0xEE, seq, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};  // right length
  const Bytes wrongSequence{0xEE, 0xEE, 0xEE, static_cast<uint8_t>(seq + 1), 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const Bytes tooShort{0xEE, 0xEE, 0xEE};
  const Bytes empty;
  Bytes huge(300, 0xEE);
  huge[3] = seq;
  mStranger.SendToServer(fromStranger, mNode);
  mStranger.SendToServer(huge, mNode);
  mNode.Reply(wrongSequence);
  mNode.Reply(tooShort);
  mNode.Reply(empty);
  mNode.Reply(LeseStatusAnswer(seq));
  EXPECT_EQ(result.get(), ST_OK);
  mServer->StopUdpTrace();

  EXPECT_TRUE(mNode.Quiet()) << "strays do not end the attempt";
  EXPECT_EQ(BlockBytes(p, 2, 12), LeseStatusAnswer(seq));
  // These bytes were zero before and stay zero after the 10-byte answer, so no stray wrote there.
  EXPECT_EQ(BlockBytes(p, 12, 16), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Stats().Repeats, 0u);

  const std::string hugeHex = Hex(Bytes(huge.begin(), huge.begin() + 256));
  const std::vector<std::pair<unsigned, std::string>> expected = {
      {1, "Dnc-Kommando : IP=127.0.0.2 ; Anz=8 ; Daten = " + Hex(LeseStatusRequest(seq))},
      {1, "Unerwartetet UDP Packet empfangen : IP=127.0.0.9 ; Anz=10 ; Daten = " + Hex(fromStranger)},
      {1, "Unerwartetet UDP Packet empfangen : IP=127.0.0.9 ; Anz=300 ; Daten = " + hugeHex},
      {1, "Unerwartetet UDP Packet empfangen : IP=127.0.0.2 ; Anz=10 ; Daten = " + Hex(wrongSequence)},
      {1, "Unerwartetet UDP Packet empfangen : IP=127.0.0.2 ; Anz=3 ; Daten = ee ee ee "},
      {1, "Unerwartetet UDP Packet empfangen : IP=127.0.0.2 ; Anz=0 ; Daten = "},
      {1, "DNC Antwort empfangen : IP=127.0.0.2 ; Anz=10 ; Daten = " + Hex(LeseStatusAnswer(seq))},
  };
  EXPECT_EQ(TraceLines(), expected);
}

// The flood copies the real answer's length and sequence but comes from the stranger's address.
// Every attempt still ends at its own timeout, giving 2 repeats.
TEST_F(ExchangeTest, StraysDoNotExtendTheDeadline) {
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  Bytes request;
  auto result = Run(p);
  ASSERT_TRUE(mNode.Receive(request));
  // A stranger keeps sending until the command ends; every attempt still ends at its deadline.
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const Bytes stray{0x07, 0x03, 0x04, seq, 0, 1, 3, 0, 0, 0};
    while (!done.load()) {
      mStranger.SendToServer(stray, mNode);
      usleep(10000);
    }
  });
  EXPECT_EQ(result.get(), ST_TIME_OUT);
  done.store(true);
  flood.join();
  // The first request was already received, so two more remain: the repeats.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(mNode.Receive(request, 0));
  EXPECT_TRUE(mNode.Quiet());
  EXPECT_EQ(Stats().Repeats, 2u);
}

// With the right source and sequence, a 300-byte answer is not stray but a wrong length. Control 1
// allows one attempt. The trace shows only the command and the wrong-length line, dumped to 256
// bytes.
TEST_F(ExchangeTest, OversizedAnswerFromTheNodeIsAWrongLength) {
  Start();
  ASSERT_TRUE(mServer->StartUdpTrace());
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p;
  auto* b = reinterpret_cast<uint8_t*>(&p);
  std::memset(b, 0x11, sizeof p);
  p.Control = 1;  // once
  p.Cnc = 1;
  p.Axis = 3;
  p.Type = 4;
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));
  Bytes huge(300);
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<uint8_t>(i);
  huge[3] = seq;
  mNode.Reply(huge);
  EXPECT_EQ(result.get(), ST_ILL_LEN);
  mServer->StopUdpTrace();
  // 252 bytes fit the block from byte 2 on; the rest of the block is untouched.
  EXPECT_EQ(BlockBytes(p, 2, 254), Bytes(huge.begin(), huge.begin() + 252));
  EXPECT_EQ(BlockBytes(p, 254, kDncParamsSize), Bytes(kDncParamsSize - 254, 0x11));
  const auto lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].second, "Antwort mit falscher L\xC3\xA4nge ! IP=127.0.0.2 ; Anz=300 ; Daten = " +
                                 Hex(Bytes(huge.begin(), huge.begin() + 256)));
}

TEST_F(ExchangeTest, LateAnswerToAnEarlierCommandIsSkipped) {
  Start();
  const uint8_t first = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus(1);
  EXPECT_EQ(mServer->DNC_Command(p), ST_TIME_OUT);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request, 0));

  const uint8_t second = TUdpServer::SequenceNumber();
  ASSERT_EQ(second, static_cast<uint8_t>(first + 1));
  TJ5_DRV_DNC_PARAMS q = LeseStatus();
  auto result = Run(q);
  ASSERT_TRUE(mNode.Receive(request));
  EXPECT_EQ(request, LeseStatusRequest(second));
  // This answer has the right source, layout and length but the first command's sequence. It is
  // skipped, and the changed mode byte proves which answer landed in the block.
  Bytes late = LeseStatusAnswer(first);
  late[6] = 0x04;  // an answer the second command must not take
  mNode.Reply(late);
  mNode.Reply(LeseStatusAnswer(second));
  EXPECT_EQ(result.get(), ST_OK);
  EXPECT_EQ(BlockBytes(q, 2, 12), LeseStatusAnswer(second));
}

TEST_F(ExchangeTest, AnswerFromAnotherNodeIsStray) {
  // C4A4 lives on 127.0.0.3; the answer from 127.0.0.2 is not its own.
  TestNode other(Ip(127, 0, 0, 3), mNode.Port());
  ASSERT_TRUE(other.Ok());
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus(0, 4, 4);
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(other.Receive(request));
  EXPECT_EQ(request, (Bytes{0x00, 0x7A, 0x03, 0x01, 0x04, seq, 0x00, 0x01}));
  Bytes answer{0x03, 0x04, 0x04, seq, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
  mNode.SendToServer(answer, other);
  answer[6] = 0x02;
  other.Reply(answer);
  EXPECT_EQ(result.get(), ST_OK);
  EXPECT_EQ(p.Data[0], 0x02);
  EXPECT_TRUE(mNode.Quiet());
}

// ---- routing mode --------------------------------------------------------------------------------

TEST_F(ExchangeTest, RoutingRequestIs256BytesWithTheClientsBytes) {
  // Routing settings are in the registry before Start, so the server reads them on construction.
  PutDword("EnableRoutingMode", 1);
  PutString("RoutingDestIp", "127.0.0.2");
  PutDword("RoutingDestPort", mNode.Port());
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p{};
  p.Control = 0x01;  // in routing mode this does not stop the repeats
  p.Cnc = 0x07;
  p.Axis = 0x83;     // not in the host list, flag bit set: travels as it is
  p.AnswerAxis = 0x55;
  p.Type = 4;
  p.Reserved5 = 0x66;
  p.SubType = 2;
  p.Count = 1;
  p.Data[0] = 0x99;  // beyond the request data
  auto result = Run(p);

  // AnswerAxis (0x55) and Reserved5 (0x66) are replaced by the forced 1 and the sequence number.
  // Data[0] lies beyond type 4's 2 request data bytes, so zeros follow.
  Bytes expected{0x00, 0x7A, 0x01, 0x07, 0x83, 0x01, 0x04, seq, 0x02, 0x01};
  expected.resize(256, 0x00);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));  // first attempt unanswered
  EXPECT_EQ(request, expected);
  ASSERT_TRUE(mNode.Receive(request));
  EXPECT_EQ(request, expected);
  const Bytes answer{0x83, 0x03, 0x04, seq, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00};
  mNode.Reply(answer);
  EXPECT_EQ(result.get(), ST_OK);
  // The answer lands from block byte 2, while bytes 0 and 1 keep the client's Control and Cnc.
  EXPECT_EQ(BlockBytes(p, 0, 12), Concat({0x01, 0x07}, answer));
  EXPECT_EQ(Stats().Repeats, 1u);
}

// In routing mode Control 1 still gets three 256-byte attempts: 2 repeats and 1 error.
TEST_F(ExchangeTest, RoutingModeRepeatsDespiteControlOne) {
  PutDword("EnableRoutingMode", 1);
  PutString("RoutingDestIp", "127.0.0.2");
  PutDword("RoutingDestPort", mNode.Port());
  Start();
  TJ5_DRV_DNC_PARAMS p = LeseStatus(1);
  EXPECT_EQ(mServer->DNC_Command(p), ST_TIME_OUT);
  Bytes request;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mNode.Receive(request, 0));
    EXPECT_EQ(request.size(), 256u);
  }
  EXPECT_TRUE(mNode.Quiet());
  EXPECT_EQ(Stats().Repeats, 2u);
  EXPECT_EQ(Stats().Errors, 1u);
}

TEST_F(ExchangeTest, RoutingPortZeroIsOurOwnPort) {
  TUdpLinkOptions link;
  link.LocalAddress = Ip(127, 0, 0, 1);  // leaves 127.0.0.4 free for the router on the same port
  link.LocalPort = 0;
  Start(link);
  const uint16_t ownPort = mServer->GetSocket()->Port();
  TestNode router(Ip(127, 0, 0, 4), ownPort);
  ASSERT_TRUE(router.Ok());
  // The router needs our port before the settings can name it, so they go in live.
  ASSERT_TRUE(mServer->ApplySettings(mDir.Path("KD_HOSTS.INI").c_str(), true, "127.0.0.4", 0));
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(router.Receive(request));
  EXPECT_EQ(request.size(), 256u);
  router.Reply({0x03, 0x03, 0x04, seq, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(result.get(), ST_OK);
  EXPECT_TRUE(mNode.Quiet());
}

// ---- commands that send nothing ------------------------------------------------------------------

struct SilentCase {
  const char* what;
  uint8_t cnc, axis, type, subType;
  uint8_t status;
  uint32_t commands;    // counted
  const char* trace;  // line in the datagram trace, or null
};

// None of these sends anything, advances the sequence number or touches the block. Types above 13
// and unknown modules are counted as commands. The module number is CNC * 256 + axis, so CNC 9 and
// axis 9 give 2313, and 0 and 0 give 0. The terminal mode switch returns OK without being counted.
TEST_F(ExchangeTest, CommandsThatSendNothing) {
  Start();
  const SilentCase cases[] = {
      {"terminal mode switch", 1, 3, 3, 3, ST_OK, 0, nullptr},
      {"type above 13", 1, 3, 14, 0, ST_ILL_CMD, 1,
       "Interner Fehler : Kommando ist nicht bekannt !"},
      {"type 255", 1, 3, 255, 0, ST_ILL_CMD, 1, "Interner Fehler : Kommando ist nicht bekannt !"},
      {"module not in the host list", 9, 9, 4, 0, ST_ILL_AXIS, 1,
       "Das Modul mit der Nummer 2313 ist nicht in der Hostliste eingetragen !"},
      {"CNC 0 axis 0", 0, 0, 4, 0, ST_ILL_AXIS, 1,
       "Das Modul mit der Nummer 0 ist nicht in der Hostliste eingetragen !"},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each start truncates the file, so TraceLines sees only this case.
    ASSERT_TRUE(mServer->StartUdpTrace());
    const KD_DNC_STAT_PARS before = Stats();
    const uint8_t seq = TUdpServer::SequenceNumber();
    TJ5_DRV_DNC_PARAMS p{};
    p.Cnc = c.cnc;
    p.Axis = c.axis;
    p.Type = c.type;
    p.SubType = c.subType;
    p.Count = 1;
    const TJ5_DRV_DNC_PARAMS unchanged = p;
    EXPECT_EQ(mServer->DNC_Command(p), c.status);
    mServer->StopUdpTrace();
    EXPECT_TRUE(mNode.Quiet());
    EXPECT_EQ(std::memcmp(&p, &unchanged, sizeof p), 0) << "the block is untouched";
    EXPECT_EQ(TUdpServer::SequenceNumber(), seq);
    const KD_DNC_STAT_PARS s = Stats();
    EXPECT_EQ(s.Commands - before.Commands, c.commands);
    EXPECT_EQ(s.Repeats, before.Repeats);
    EXPECT_EQ(s.Errors, before.Errors);
    std::vector<std::pair<unsigned, std::string>> expected;
    // Cycle 0: none of these commands advances the trace's cycle counter.
    if (c.trace) expected.emplace_back(0, c.trace);
    EXPECT_EQ(TraceLines(), expected);
  }
}

// Type 3 with another SubType is sent as usual. The request is 6 + 6 bytes: SubType, Count and
// four zero data bytes. The answer is the 4-byte head alone.
TEST_F(ExchangeTest, OtherFunctionsOfLadeFunktionAreSent) {
  Start();
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  p.Type = 3;     // LadeFunktion
  p.SubType = 2;  // F_Set_Flash
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));
  EXPECT_EQ(request, (Bytes{0x00, 0x7A, 0x07, 0x01, 0x03, seq, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));
  mNode.Reply({0x07, 0x03, 0x03, seq});
  EXPECT_EQ(result.get(), ST_OK);
}

// The hook lambda captures nothing, so it records into this global.
std::vector<std::string> gMessages;

// Binding an address that is not local fails with one message box, and the server is left with a
// closed socket. Commands still count and trace, but each of the three sends logs an error, so the
// command ends in a timeout.
TEST_F(ExchangeTest, ClosedSocketFailsEverySend) {
  gMessages.clear();
  SetMessageBoxHook([](const char* caption, const char* text) {
    gMessages.push_back(std::string(caption) + "|" + text);
  });
  TUdpLinkOptions link;
  link.LocalAddress = Ip(192, 0, 2, 1);  // not ours: bind fails
  Start(link);
  SetMessageBoxHook(nullptr);
  ASSERT_EQ(gMessages.size(), 1u);
  // rfind with position 0 is 0 only when the message starts with the prefix.
  EXPECT_EQ(gMessages[0].rfind("TKdUdpSocket Error|bind() failed : ", 0), 0u);
  ASSERT_FALSE(mServer->GetSocket()->IsOpen());

  ASSERT_TRUE(mServer->StartUdpTrace());
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  EXPECT_EQ(mServer->DNC_Command(p), ST_TIME_OUT);
  mServer->StopUdpTrace();
  EXPECT_TRUE(mNode.Quiet());
  const KD_DNC_STAT_PARS s = Stats();
  EXPECT_EQ(s.Commands, 1u);
  EXPECT_EQ(s.Repeats, 2u);
  EXPECT_EQ(s.Errors, 1u);
  EXPECT_EQ(TUdpServer::SequenceNumber(), static_cast<uint8_t>(seq + 1));
  const std::string kommando = "Dnc-Kommando : IP=127.0.0.2 ; Anz=8 ; Daten = " + Hex(LeseStatusRequest(seq));
  const std::vector<std::pair<unsigned, std::string>> expected = {
      {1, kommando}, {1, "Error Daten senden !"}, {1, kommando},
      {1, "Error Daten senden !"}, {1, kommando}, {1, "Error Daten senden !"},
  };
  EXPECT_EQ(TraceLines(), expected);
}

// ---- trace, statistics and sequence number -------------------------------------------------------

TEST_F(ExchangeTest, TraceOfAnAnswerAndATimeOut) {
  // The first command traces at cycle 1 and the second at cycle 2. The third runs after StopTrace
  // and adds no line.
  Start();
  ASSERT_TRUE(mServer->StartUdpTrace());
  EXPECT_TRUE(mServer->UdpTraceActive());
  const uint8_t seq = TUdpServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = LeseStatus();
  auto result = Run(p);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request));
  mNode.Reply(LeseStatusAnswer(seq));
  ASSERT_EQ(result.get(), ST_OK);

  TJ5_DRV_DNC_PARAMS q = LeseStatus(1);
  EXPECT_EQ(mServer->DNC_Command(q), ST_TIME_OUT);
  mServer->StopUdpTrace();
  EXPECT_FALSE(mServer->UdpTraceActive());

  // Nothing more once stopped.
  TJ5_DRV_DNC_PARAMS r = LeseStatus(1);
  EXPECT_EQ(mServer->DNC_Command(r), ST_TIME_OUT);

  const uint8_t next = static_cast<uint8_t>(seq + 1);
  const std::vector<std::pair<unsigned, std::string>> expected = {
      {1, "Dnc-Kommando : IP=127.0.0.2 ; Anz=8 ; Daten = " + Hex(LeseStatusRequest(seq))},
      {1, "DNC Antwort empfangen : IP=127.0.0.2 ; Anz=10 ; Daten = " + Hex(LeseStatusAnswer(seq))},
      {2, "Dnc-Kommando : IP=127.0.0.2 ; Anz=8 ; Daten = " + Hex(LeseStatusRequest(next))},
      {2, "TimeOut : UDP Antwort nicht erhalten !"},
  };
  EXPECT_EQ(TraceLines(), expected);
}

// 257 commands pass the sequence number through 255 to 0. The final value is first + 257, which
// modulo 256 is first + 1.
TEST_F(ExchangeTest, SequenceNumberWrapsAfter255) {
  Start();
  const uint8_t first = TUdpServer::SequenceNumber();
  bool sawWrap = false;
  for (int i = 0; i < 257; ++i) {
    const uint8_t seq = static_cast<uint8_t>(first + i);
    TJ5_DRV_DNC_PARAMS p = LeseStatus();
    auto result = Run(p);
    Bytes request;
    ASSERT_TRUE(mNode.Receive(request));
    ASSERT_EQ(request, LeseStatusRequest(seq)) << i;
    mNode.Reply(LeseStatusAnswer(seq));
    ASSERT_EQ(result.get(), ST_OK) << i;
    if (seq == 0 && i > 0) {
      sawWrap = true;
      EXPECT_EQ(static_cast<uint8_t>(seq - 1), 255);
    }
  }
  EXPECT_TRUE(sawWrap);
  EXPECT_EQ(TUdpServer::SequenceNumber(), static_cast<uint8_t>(first + 1)) << "257 commands later";
  EXPECT_EQ(Stats().Commands, 257u);
}

// The number is process-wide. The threadsafe death test style runs the child from a fresh start of
// the test binary, where no command has been sent and the value must be 1.
TEST(UdpSequence, StartsAtOne) {
  // A fresh process: the number belongs to the program run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(TUdpServer::SequenceNumber() == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The number survives destroying the server. The new server's command sends next, and the second
// Receive reads that request after the first server's.
TEST_F(ExchangeTest, SequenceNumberRunsOnIntoANewServer) {
  Start();
  TJ5_DRV_DNC_PARAMS p = LeseStatus(1);
  EXPECT_EQ(mServer->DNC_Command(p), ST_TIME_OUT);
  const uint8_t next = TUdpServer::SequenceNumber();
  mServer.reset();
  Start();
  TJ5_DRV_DNC_PARAMS q = LeseStatus(1);
  EXPECT_EQ(mServer->DNC_Command(q), ST_TIME_OUT);
  Bytes request;
  ASSERT_TRUE(mNode.Receive(request, 0));
  ASSERT_TRUE(mNode.Receive(request, 0));
  EXPECT_EQ(request, LeseStatusRequest(next));
}

}  // namespace

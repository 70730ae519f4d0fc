// The UDP service for remote terminals on loopback: a test client sends datagrams whose bytes are
// written out by hand from the service's layout (little-endian: reply port u16 at 0, MsgType i32
// at 2, OkCnt u32 at 6, command i32 at 10; a terminal message's parameter i32 at 14, stream port
// u16 or write count u8 at 18, characters from 19) and checks the answers byte for byte, the log
// lines and what reached the converter. A malformed datagram is shown to stay unanswered by the
// next well-formed request's answer being the first datagram that comes back.

#include <gtest/gtest.h>
#include <usb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/temp_dir.h"
#include "platform/udp_socket.h"
#include "usb/tests/log_lines.h"
#include "usb/tests/recording_sender.h"
#include "usb/tests/terminal_link.h"
#include "usb/udp_server_thread.h"
#include "usb/usb_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first field in the lowest byte
constexpr int kAnswerWaitMs = 5000;         // only a lost answer reaches it
constexpr const char* kIdentity = "DNC Server USB test 1.2.3";

// header(...) + the rest, zero-padded to size.
Bytes Datagram(uint16_t replyPort, std::initializer_list<uint8_t> fromOffset2, size_t size) {
  Bytes d = {static_cast<uint8_t>(replyPort), static_cast<uint8_t>(replyPort >> 8)};
  d.insert(d.end(), fromOffset2);
  d.resize(size, 0);
  return d;
}

class UdpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    log = std::make_unique<CSingleLogFile>(dir.Path("usb.log").c_str(), false);
    log->setNewMode(CLofileBase::cLogInitExit | CLofileBase::cLogClientServerComm);
    server = std::make_unique<TUsbServer>("/nonexistent/dncusb", dir.Path("trace").c_str(), *log,
                                          [this](struct usb_device*, CLofileBase&) {
                                            return std::make_unique<TTerminalLink>(script);
                                          });
    ASSERT_EQ(client.Open(kLoopback, 0), 0);
  }
  void TearDown() override {
    service.reset();
    server.reset();
  }
  void StartService(TUdpServiceNetworks networks = {}) {
    service = std::make_unique<CUdpServerThread>(0, kIdentity, *server, log.get(), kLoopback, std::move(networks));
    ASSERT_TRUE(service->Running());
    ASSERT_NE(service->GetPort(), 0);
  }
  void Attach() {
    struct usb_device device {};
    server->AttachDevice(&device);
  }
  uint16_t Port() const { return client.LocalPort(); }
  void Send(const Bytes& d) { ASSERT_EQ(client.SendTo(d.data(), d.size(), kLoopback, service->GetPort()), 0); }
  // The next datagram for the client; empty when none came.
  Bytes Receive(TUdpSocket& socket) {
    uint8_t buffer[2048];
    size_t length = 0;
    uint32_t from = 0;
    uint16_t port = 0;
    if (!socket.WaitReadable(kAnswerWaitMs)) return {};
    if (socket.ReceiveFrom(buffer, sizeof buffer, length, from, port) != 0) return {};
    EXPECT_EQ(port, service->GetPort()) << "answers come from the service's port";
    return Bytes(buffer, buffer + std::min(length, sizeof buffer));
  }
  Bytes Receive() { return Receive(client); }
  Bytes Exchange(const Bytes& d) {
    Send(d);
    return Receive();
  }
  // Log lines are written in mode 0x14: ": " and the message.
  bool LogShows(const std::string& message) {
    const std::string line = ": IP 127.0.0.1   : " + message;
    for (int i = 0; i < 500; ++i) {
      if (HasLine(dir.Path("usb.log"), line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Bytes Ping(uint8_t okLow) { return Datagram(Port(), {2, 0, 0, 0, okLow, 0, 0, 0, 127, 0, 0, 0}, 142); }
  // After a datagram that must stay unanswered: a ping's answer is the next thing that arrives.
  void ExpectNoAnswerBeforePing() {
    const Bytes answer = Exchange(Ping(0x55));
    ASSERT_EQ(answer.size(), 142u);
    EXPECT_EQ(answer[6], 0x55) << "an answer to the malformed datagram came first";
  }

  TempDir dir;
  TTerminalScript script;
  std::unique_ptr<CSingleLogFile> log;
  std::unique_ptr<TUsbServer> server;
  std::unique_ptr<CUdpServerThread> service;
  TUdpSocket client;
};

TEST_F(UdpServiceTest, PingAnswersTheIdentityAndEchoesTheHeader) {
  StartService();
  const Bytes request = Datagram(Port(), {2, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 127, 0, 0, 0}, 142);
  const Bytes answer = Exchange(request);
  ASSERT_EQ(answer.size(), 142u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 14), Bytes(request.begin(), request.begin() + 14));
  Bytes identity(128, 0);
  std::memcpy(identity.data(), kIdentity, std::strlen(kIdentity));
  EXPECT_EQ(Bytes(answer.begin() + 14, answer.end()), identity);
  EXPECT_TRUE(LogShows("Server Kommando E_SERVERCMD_PING empfangen. OkCnt = 305419896."));
  EXPECT_TRUE(LogShows("Server Antwort an Port 0x" + [&] {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", Port());
    return std::string(hex);
  }() + " gesendet."));
}

TEST_F(UdpServiceTest, LoginAndLogoutAreAnsweredWithTheirHeaderAndNoIdentity) {
  StartService();
  Exchange(Ping(1));  // an identity in the answer buffer must not show through later answers
  for (uint8_t command : {1, 2}) {
    const Bytes request = Datagram(Port(), {2, 0, 0, 0, 9, 0, 0, 0, command, 0, 0, 0}, 142);
    const Bytes answer = Exchange(request);
    ASSERT_EQ(answer.size(), 142u) << int(command);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 14), Bytes(request.begin(), request.begin() + 14));
    EXPECT_EQ(Bytes(answer.begin() + 14, answer.end()), Bytes(128, 0));
  }
  char line[96];
  std::snprintf(line, sizeof line, "Server Kommando LOGIN von Port 0x%04x empfangen. OkCnt = 9.", Port());
  EXPECT_TRUE(LogShows(line));
  std::snprintf(line, sizeof line, "Server Kommando LOGOUT von Port 0x%04x empfangen. OkCnt = 9.", Port());
  EXPECT_TRUE(LogShows(line));
}

// Malformed datagrams: each is logged with its sender and gets no answer.
TEST_F(UdpServiceTest, MalformedDatagramsAreLoggedAndNeverAnswered) {
  StartService();
  char p[8];
  std::snprintf(p, sizeof p, "%04x", Port());
  const std::string port = p;
  const struct {
    Bytes datagram;
    std::string line;
  } cases[] = {
      {Datagram(Port(), {2, 0, 0, 0, 1, 0, 0}, 9), "UDP-Telegramm mit falscher Länge 9 von Port 0x" + port + " empfangen."},
      {Datagram(Port(), {2, 0, 0, 0, 1, 0, 0, 0, 127, 0, 0, 0}, 141),
       "Server Kommando mit falscher Länge 141 von Port 0x" + port + " empfangen."},
      {Datagram(Port(), {2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}, 142),
       "Server Kommando vom falschen Typ 3 von Port 0x" + port + " empfangen."},
      {Datagram(Port(), {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 260),
       "Terminal Kommando mit falscher Länge 260 von Port 0x" + port + " empfangen."},
      {Datagram(Port(), {1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}, 259),
       "Server Kommando vom falschen Typ 4 von Port 0x" + port + " empfangen."},
      {Datagram(Port(), {3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 142),
       "UDP-Telegramm mit falschem MsgType 3 von Port 0x" + port + " empfangen."},
      {Datagram(Port(), {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, 10),
       "UDP-Telegramm mit falschem MsgType -1 von Port 0x" + port + " empfangen."},
  };
  for (const auto& c : cases) {
    Send(c.datagram);
    EXPECT_TRUE(LogShows(c.line)) << c.line;
    ExpectNoAnswerBeforePing();
  }
}

// A terminal message: header, parameter 0x0A0B0C0D, and from offset 18 what the command carries.
Bytes Terminal(uint16_t replyPort, uint8_t command, std::initializer_list<uint8_t> from18) {
  Bytes d = Datagram(replyPort, {1, 0, 0, 0, 0x21, 0x43, 0, 0, command, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}, 18);
  d.insert(d.end(), from18);
  d.resize(259, 0);
  return d;
}

struct TTerminalAnswerCheck {
  const char* what;
  bool attached;
  bool open;
  uint8_t command;
  uint8_t result;
};

TEST_F(UdpServiceTest, TerminalResultsFollowTheConverter) {
  const TTerminalAnswerCheck cases[] = {
      {"start without a converter", false, false, 0, 7},
      {"start with a converter", true, true, 0, 0},
      {"stop without a converter", false, false, 1, 0},
      {"read with the converter open", true, true, 2, 0},
      {"read with the converter not open", true, false, 2, 7},
      {"read without a converter", false, false, 2, 7},
  };
  StartService();
  for (const auto& c : cases) {
    server->DetachDevice();
    script = TTerminalScript{};
    script.open = c.open;
    if (c.attached) Attach();
    const Bytes answer = Exchange(Terminal(Port(), c.command, {0x34, 0x12}));
    ASSERT_EQ(answer.size(), 260u) << c.what;
    const Bytes head = {static_cast<uint8_t>(Port()), static_cast<uint8_t>(Port() >> 8), 1, 0, 0, 0, 0x21, 0x43, 0, 0,
                        c.command, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 18), head) << c.what;
    EXPECT_EQ(answer[18], c.result) << c.what;
    EXPECT_EQ(answer[19], 0) << c.what << ": a read never returns characters";
    EXPECT_EQ(Bytes(answer.begin() + 20, answer.end()), Bytes(240, 0)) << c.what;
  }
}

TEST_F(UdpServiceTest, StartSendsTheStreamToTheSendersStreamPortAndStopEndsIt) {
  StartService();
  Attach();
  TUdpSocket stream;
  ASSERT_EQ(stream.Open(kLoopback, 0), 0);
  const uint16_t sp = stream.LocalPort();
  const Bytes answer = Exchange(Terminal(Port(), 0, {static_cast<uint8_t>(sp), static_cast<uint8_t>(sp >> 8)}));
  ASSERT_EQ(answer.size(), 260u);
  EXPECT_EQ(answer[18], 0);
  EXPECT_EQ(script.address, kLoopback);
  EXPECT_EQ(script.port, sp);
  ASSERT_NE(script.sender, nullptr);
  char line[96];
  std::snprintf(line, sizeof line, "Terminal Start Kommando empfangen. Stream Port = 0x%04x, OkCnt = 17185.", sp);
  EXPECT_TRUE(LogShows(line));

  // The reader hands a raw block to the sender: it arrives as it is, without a header.
  const Bytes block = {'X', '=', '1', '\r', '\n', 0x00, 0xFF};
  ASSERT_TRUE(script.sender->SendData(block.data(), static_cast<uint16_t>(block.size()), sp, kLoopback));
  EXPECT_EQ(Receive(stream), block);

  EXPECT_EQ(Exchange(Terminal(Port(), 1, {})).at(18), 0);
  EXPECT_EQ(script.address, 0u);
  EXPECT_EQ(script.port, 0);
  EXPECT_EQ(script.sender, nullptr);
  EXPECT_TRUE(LogShows("Terminal Stop Kommando empfangen. OkCnt = 17185."));
}

TEST_F(UdpServiceTest, WritesReachTheConverterAsTheyCame) {
  StartService();
  Attach();
  EXPECT_EQ(Exchange(Terminal(Port(), 3, {3, 'G', '0', '1'})).at(18), 0);
  EXPECT_EQ(Exchange(Terminal(Port(), 3, {0})).at(18), 0);
  // The count byte says more than the message carries: refused, nothing is written.
  EXPECT_EQ(Exchange(Terminal(Port(), 3, {241, 'A'})).at(18), 2);
  script.writeWorks = false;
  EXPECT_EQ(Exchange(Terminal(Port(), 3, {1, 'Z'})).at(18), 2);
  ASSERT_EQ(script.writes.size(), 3u);
  EXPECT_EQ(script.writes[0], (Bytes{'G', '0', '1'}));
  EXPECT_EQ(script.writes[1], Bytes{}) << "0 characters: an empty bulk write";
  EXPECT_EQ(script.writes[2], Bytes{'Z'});
  EXPECT_TRUE(LogShows("Terminal Write Kommando mit 0 Zeichen empfangen. OkCnt = 17185."));
  EXPECT_TRUE(LogShows("Terminal Write Kommando mit 241 Zeichen empfangen. OkCnt = 17185."));

  // No converter: the write fails.
  server->DetachDevice();
  EXPECT_EQ(Exchange(Terminal(Port(), 3, {1, 'Y'})).at(18), 2);
}

TEST_F(UdpServiceTest, SendersOutsideTheServedNetworksAreDropped) {
  TUdpServiceNetworks networks;
  ASSERT_TRUE(networks.Parse("10.0.0.0/8"));
  StartService(networks);
  Send(Ping(7));
  char line[112];
  std::snprintf(line, sizeof line, "UDP-Telegramm von Port 0x%04x aus einem nicht bedienten Netz verworfen.", Port());
  ASSERT_TRUE(LogShows(line));
  // The datagram went no further than that line: it was neither taken as a ping nor answered.
  const std::string log = ReadFile(dir.Path("usb.log"));
  EXPECT_EQ(log.find("E_SERVERCMD_PING"), std::string::npos) << log;
  EXPECT_EQ(log.find("Server Antwort"), std::string::npos) << log;
}

TEST(UdpServiceNetworks, ParsesNetworksAndServesTheirAddresses) {
  TUdpServiceNetworks any;
  EXPECT_TRUE(any.Serves(kLoopback));
  TUdpServiceNetworks n;
  ASSERT_TRUE(n.Parse("192.168.10.0/24, 127.0.0.1"));
  EXPECT_TRUE(n.Serves(kLoopback));
  EXPECT_TRUE(n.Serves(0x070AA8C0));   // 192.168.10.7
  EXPECT_FALSE(n.Serves(0x070BA8C0));  // 192.168.11.7
  EXPECT_FALSE(n.Serves(0x0200007F));  // 127.0.0.2
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "300.1.1.1", "10.0.0.0/", "x"}) {
    TUdpServiceNetworks m;
    EXPECT_FALSE(m.Parse(bad)) << bad;
  }
}

TEST(UdpReceiveThread, ASocketThatCannotBindLogsAndNeverRuns) {
  TempDir dir;
  CSingleLogFile log(dir.Path("usb.log").c_str(), false);
  log.setNewMode(0);
  TUdpSocket holder;
  ASSERT_EQ(holder.Open(kLoopback, 0), 0);
  CUdpReceiveThread thread(holder.LocalPort(), 500, &log, kLoopback);
  EXPECT_FALSE(thread.Running());
  char line[64];
  std::snprintf(line, sizeof line, ": mpSocket->init() failed. WsaErr = %i.", EADDRINUSE);
  EXPECT_TRUE(HasLine(dir.Path("usb.log"), line));
  // Nothing goes out of a socket that is not there.
  const uint8_t byte = 1;
  EXPECT_FALSE(thread.SendData(&byte, 1, 1, kLoopback));
  EXPECT_TRUE(HasLine(dir.Path("usb.log"), ": mpSocket->sendBlockThreadSafe() failed."));
}

}  // namespace

// The UDP server on a scripted socket: requests are recorded as they would go on the wire, the
// script is read as a socket would deliver it, and no time passes while the server waits.

#include "sim/scripted_udp_socket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tests/test_support.h"
#include "udp/tests/udp_test_files.h"
#include "udp/udp_server.h"

namespace {

constexpr uint32_t kNode = 0x0200007Fu;      // 127.0.0.2
constexpr uint32_t kStranger = 0x0900007Fu;  // 127.0.0.9

class ScriptedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mDir.Ok());
    mDir.Write("KD_HOSTS.INI", "[C1A3]\nId=5\nIp=127.0.0.2\n");
    TUdpLinkOptions link;
    link.Socket = [this] {
      auto s = std::make_unique<TSimScriptedUdpSocket>();
      mSocket = s.get();
      return s;
    };
    mServer = std::make_unique<TUdpServer>(mDir.Path("dncudp").c_str(), "SOFTWARE\\TEST\\SCRIPTED", nullptr, link);
    ASSERT_NE(mSocket, nullptr);
    ASSERT_EQ(mServer->GetSocket(), mSocket) << "the stand-in is the server's socket";
  }

  // LeseStatus / S_Get_Betriebsart to CNC 1, axis 3.
  static TJ5_DRV_DNC_PARAMS ReadMode(uint8_t control = 0) {
    TJ5_DRV_DNC_PARAMS p{};
    p.Control = control;
    p.Cnc = 1;
    p.Axis = 3;
    p.Type = LeseStatus;
    p.SubType = S_Get_Betriebsart;
    p.Count = 1;
    return p;
  }

  static TSimScriptedReceive From(uint32_t source, std::vector<uint8_t> bytes) {
    TSimScriptedReceive r;
    r.source = source;
    r.bytes = std::move(bytes);
    return r;
  }

  KD_DNC_STAT_PARS Stats() {
    KD_DNC_STAT_PARS s;
    mServer->GetStatistic(s);
    return s;
  }

  ScopedTestNamespace mNs;
  TempDir mDir;
  TSimScriptedUdpSocket* mSocket = nullptr;
  std::unique_ptr<TUdpServer> mServer;
};

TEST_F(ScriptedSocket, RequestGoesOutAndTheAnswerAfterAStrayIsTaken) {
  const uint8_t seq = TUdpServer::SequenceNumber();
  // A stray from another address first, then the node's answer: echo, answering axis, type,
  // sequence, and the six answer data bytes of LeseStatus (sub-type, count, mode 3, three zeros).
  mSocket->Push(From(kStranger, {7, 3, 4, seq, 0, 1, 9, 0, 0, 0}));
  mSocket->Push(From(kNode, {7, 3, 4, seq, 0, 1, 3, 0, 0, 0}));
  TJ5_DRV_DNC_PARAMS p = ReadMode();
  EXPECT_EQ(mServer->DNC_Command(p), ST_OK);
  ASSERT_EQ(mSocket->Sent().size(), 1u);
  const TSimSentDatagram& d = mSocket->Sent()[0];
  EXPECT_EQ(d.address, kNode);
  EXPECT_EQ(d.port, 31232);
  EXPECT_EQ(d.bytes, (std::vector<uint8_t>{0x00, 0x7A, 7, 1, 4, seq, 0, 1})) << "Id 5 + 2; then sub-type and count";
  EXPECT_EQ(p.AnswerAxis, 3);
  EXPECT_EQ(p.Data[0], 3) << "the node's answer, not the stray's";
  EXPECT_EQ(mSocket->Pending(), 0u);
}

TEST_F(ScriptedSocket, WrongLengthIsRepeatedAndEndsWithIllLen) {
  const uint8_t seq = TUdpServer::SequenceNumber();
  for (int i = 0; i < 3; ++i) mSocket->Push(From(kNode, {7, 3, 4, seq, 0, 1, 3, 0, 0}));  // 9 bytes
  const KD_DNC_STAT_PARS before = Stats();
  TJ5_DRV_DNC_PARAMS p = ReadMode();
  EXPECT_EQ(mServer->DNC_Command(p), ST_ILL_LEN);
  EXPECT_EQ(mSocket->Sent().size(), 3u);
  EXPECT_EQ(Stats().Repeats - before.Repeats, 2u);
  EXPECT_EQ(Stats().Errors - before.Errors, 1u);

  // Control 1: sent once; a failed receive is a time-out.
  mSocket->Reset();
  TSimScriptedReceive broken;
  broken.fails = true;
  mSocket->Push(broken);
  TJ5_DRV_DNC_PARAMS once = ReadMode(1);
  EXPECT_EQ(mServer->DNC_Command(once), ST_TIME_OUT);
  EXPECT_EQ(mSocket->Sent().size(), 1u);

  mSocket->Reset();
  mSocket->SetSendsFail(true);
  TJ5_DRV_DNC_PARAMS unsent = ReadMode();  // a block once sent carries the module address
  EXPECT_EQ(mServer->DNC_Command(unsent), ST_TIME_OUT);
  EXPECT_TRUE(mSocket->Sent().empty());
}

}  // namespace

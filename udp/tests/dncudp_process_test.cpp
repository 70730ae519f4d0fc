// dncudp end to end: the server program and the module node simulator run as processes on
// loopback addresses, with a registry root and object prefix of their own, and a client talks to
// the server through the client library as any client program would. Expected answers follow
// from the record layout, the datagram exchange and what a simulated axis does with a command.
//
// The processes and their fixture: dncudp_processes.h; records and steps: client/tests/record_steps.h.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/tests/record_steps.h"
#include "udp/tests/dncudp_processes.h"

namespace {

using namespace dncudp_test;
using namespace dnc_steps;

// Per attempt. Small, so that the fault tests' lost datagrams cost little; a node on loopback
// answers in well under a millisecond.
constexpr int32_t kDncTimeOutMs = 300;

// Modules of CNC 1 behind 127.0.0.2, of CNC 2 behind 127.0.0.3. The datagram carries the module
// address Id + 2, and the node echoes it into record byte 4 of the answer.
constexpr const char* kHostFile =
    "; test modules\n"
    "[C1A1]\nId=0\nIp=127.0.0.2\nName=X-Achse\n"
    "[C1A2]\nId=1\nIp=127.0.0.2\n"
    "[C1A3]\nId=5\nIp=127.0.0.2\n"
    "[C2A1]\nId=0\nIp=127.0.0.3\n"
    "[C2A4]\nId=2\nIp=127.0.0.3\nName=Spindel\n";

class DncUdpProcess : public DncUdpProcesses {
 protected:
  DncUdpProcess() : DncUdpProcesses(kHostFile, kDncTimeOutMs) {}

  void Run(const std::vector<Step>& steps) { RunSteps(mClient, steps, kSubmitMs); }
};

// ---- every DNC type ----------------------------------------------------------------------------

TEST_F(DncUdpProcess, EveryDncTypeIsAnsweredByItsModule) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // Rows that read fill the record with 0x55 first: the answer data of the type overwrites its
  // own length from record 8 on and nothing behind it. Sequence numbers count from 1 with the
  // program, one per command sent.
  const std::vector<Step> steps = {
      {"LeseInfo of 1:3 (Id 5)", Dnc(1, 3, LeseInfo, 0, 0, {}, 0x55), ST_OK,
       {Head(1, 7, 3, LeseInfo, 1), {8, Cat({{1, 1}, U32(0x00010000), U32(0), Text("SIM AXIS")})}, {26, Fill(254, 0x55)}}},
      {"LadeDaten D_Param, 4 bytes at 0x0102 of 1:2", Dnc(1, 2, LadeDaten, D_Param, 4, {{10, U16(0x0102)}, {12, {0xDE, 0xAD, 0xBE, 0xEF}}}),
       ST_OK, {Head(1, 3, 2, LadeDaten, 2), {8, {D_Param, 4}}}},
      {"LeseDaten D_Param, 6 bytes at 0x0100 of 1:2", Dnc(1, 2, LeseDaten, D_Param, 6, {{10, U16(0x0100)}}, 0x55), ST_OK,
       {Head(1, 3, 2, LeseDaten, 3), {8, Cat({{D_Param, 6}, U16(0x0100), {0, 0, 0xDE, 0xAD, 0xBE, 0xEF}, Fill(122, 0)})},
        {140, Fill(140, 0x55)}}},
      {"LadeFunktion F_Set_OSC_Mode 5 to 2:4", Dnc(2, 4, LadeFunktion, F_Set_OSC_Mode, 1, {{10, U32(5)}}), ST_OK,
       {Head(2, 4, 4, LadeFunktion, 4), {8, {F_Set_OSC_Mode, 1}}}},
      {"LeseStatus S_Get_OSC_Mode of 2:4", Dnc(2, 4, LeseStatus, S_Get_OSC_Mode, 1, {}, 0x55), ST_OK,
       {Head(2, 4, 4, LeseStatus, 5), {8, {S_Get_OSC_Mode, 1, 5, 0, 0, 0}}, {14, Fill(266, 0x55)}}},
      {"DebugFkt Dbg_Cmd_Set_Accus to 2:4", Dnc(2, 4, DebugFkt, Dbg_Cmd_Set_Accus, 16, {{10, Counting(0x10, 16)}}), ST_OK,
       {Head(2, 4, 4, DebugFkt, 6), {8, Cat({{Dbg_Cmd_Set_Accus, 16}, Counting(0x10, 16)})}}},
      {"DebugFkt Dbg_Cmd_Get_Accus of 2:4", Dnc(2, 4, DebugFkt, Dbg_Cmd_Get_Accus, 16, {}, 0x55), ST_OK,
       {Head(2, 4, 4, DebugFkt, 7), {8, Cat({{Dbg_Cmd_Get_Accus, 16}, Counting(0x10, 16)})}, {26, Fill(254, 0x55)}}},
      {"LadeDumpDaten Dmp_URam, 8 bytes at 0x12340 of 1:1",
       Dnc(1, 1, LadeDumpDaten, Dmp_URam, 8, {{10, U32(0x12340)}, {14, Text("DUMPDATA")}}), ST_OK,
       {Head(1, 2, 1, LadeDumpDaten, 8), {8, {Dmp_URam, 8}}}},
      {"LeseDumpDaten Dmp_URam, 10 bytes at 0x1233F of 1:1", Dnc(1, 1, LeseDumpDaten, Dmp_URam, 10, {{10, U32(0x1233F)}}, 0x55),
       ST_OK,
       {Head(1, 2, 1, LeseDumpDaten, 9), {8, Cat({{Dmp_URam, 10}, U32(0x1233F), {0}, Text("DUMPDATA"), {0}, Fill(118, 0)})},
        {142, Fill(138, 0x55)}}},
      {"LadeDumpNutDaten Nut_Tooldata, 2 words to 2:1",
       Dnc(2, 1, LadeDumpNutDaten, Nut_Tooldata, 2, {{10, U32(0x0102)}, {14, U16(0x0304)}, {16, Counting(0xA0, 8)}}), ST_OK,
       {Head(2, 2, 1, LadeDumpNutDaten, 10), {8, Cat({{Nut_Tooldata, 2}, U32(0x0102), U16(0x0304)})}}},
      {"LeseDumpNutDaten Nut_Tooldata of 2:1", Dnc(2, 1, LeseDumpNutDaten, Nut_Tooldata, 0, {{10, U32(0)}, {14, U16(0)}}, 0x55),
       ST_OK,
       {Head(2, 2, 1, LeseDumpNutDaten, 11),
        {8, Cat({{Nut_Tooldata, 2}, U32(0x0102), U16(0x0304), Counting(0xA0, 8), Fill(120, 0)})},
        {144, Fill(136, 0x55)}}},
      {"LeseBusOutData of 1:1 before any load", Dnc(1, 1, LeseBusOutData, 0, 0, {}, 0x55), ST_OK,
       {Head(1, 2, 1, LeseBusOutData, 12), {8, Fill(16, 0)}, {24, Fill(256, 0x55)}}},
      {"LadeBusOutData to 1:1", Dnc(1, 1, LadeBusOutData, 0xC0, 0xC1, {{10, Counting(0xC2, 14)}}), ST_OK,
       {Head(1, 2, 1, LadeBusOutData, 13)}},
      {"LadeBusInData to 2:1", Dnc(2, 1, LadeBusInData, 0xB0, 0xB1, {{10, Counting(0xB2, 14)}}), ST_OK,
       {Head(2, 2, 1, LadeBusInData, 14)}},
      {"LeseBusInData of 2:1", Dnc(2, 1, LeseBusInData, 0, 0, {}, 0x55), ST_OK,
       {Head(2, 2, 1, LeseBusInData, 15), {8, Counting(0xB0, 16)}, {24, Fill(256, 0x55)}}},
      {"LeseBusOutData of 1:1 after the load", Dnc(1, 1, LeseBusOutData, 0, 0, {}, 0x55), ST_OK,
       {Head(1, 2, 1, LeseBusOutData, 16), {8, Counting(0xC0, 16)}}},
  };
  Run(steps);
}

TEST_F(DncUdpProcess, CommandsThatAreNotSentLeaveTheRecordAndTheSequenceAlone) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::vector<Step> steps = {
      {"axis 9 of CNC 1 is not in the host list", ModeRead(1, 9), ST_ILL_AXIS, {}, true},
      {"CNC 3 is not in the host list", ModeRead(3, 1), ST_ILL_AXIS, {}, true},
      {"axis 4 is listed for CNC 2 only", ModeRead(1, 4), ST_ILL_AXIS, {}, true},
      {"DNC type 14", Dnc(1, 1, 14, 0, 0), ST_ILL_CMD, {}, true},
      {"F_Set_Terminal_Mode is answered without a datagram", Dnc(1, 1, LadeFunktion, F_Set_Terminal_Mode, 1), ST_OK, {}, true},
      // The first command sent, so sequence 1; bit 7 of the axis is a flag, not part of the number,
      // and the datagram carries the module address in its place.
      {"axis byte 0x81 is module 1:1", ModeRead(1, 0x81), ST_OK, {Head(1, 2, 1, LeseStatus, 1), {8, {0, 1, 1, 0, 0, 0}}}},
      {"axis 9 again", ModeRead(1, 9), ST_ILL_AXIS, {}, true},
      {"2:4 is sequence 2", ModeRead(2, 4), ST_OK, {Head(2, 4, 4, LeseStatus, 2), {8, {0, 1, 1, 0, 0, 0}}}},
  };
  Run(steps);
}

// ---- the composite commands of the core --------------------------------------------------------

TEST_F(DncUdpProcess, SystemLoadWithAnAxisList) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // 1:1 is module Id 0, 1:3 Id 5: their addresses 2 and 7 come back in record byte 4.
  Run(SystemLoadSteps([](uint8_t axis, const Bytes& data) {
    return std::vector<At>{Head(1, axis == 3 ? 7 : 2, axis, LeseStatus), {8, data}};
  }));
}

TEST_F(DncUdpProcess, TerminalAndHandles) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const Bytes line = Cat({Text("G0 X10"), {0}, Text("ab")});
  // 2.5 = 1.25 * 2^1: exponent 0x400, fraction 0x4000000000000.
  const Bytes twoAndAHalf = {0, 0, 0, 0, 0, 0, 0x04, 0x40};
  const std::vector<Step> steps = {
      {"Terminal Out stops at the zero byte", Make(CMD_TERMINAL_OUT, {{2, {1, 1}}, {4, U16(9)}, {8, line}}), ST_OK,
       {{6, U16(6)}, {8, line}}},
      {"Term Bin Out sends the zero byte too", Make(CMD_TERM_BIN_OUT, {{2, {1, 1}}, {4, U16(9)}, {8, line}}), ST_OK,
       {{6, U16(9)}}},
      // The node's axes echo their terminal (not the 0 byte) after the prompt they start with.
      {"Terminal In: the prompt and the echo of both", Make(CMD_TERMINAL_IN, {{2, {1, 1}}, {4, U16(100)}}), ST_OK,
       {{6, U16(20)}, {8, Text("C1A1> G0 X10G0 X10ab")}}},
      {"Terminal In: the axis printed nothing more", Make(CMD_TERMINAL_IN, {{2, {1, 1}}, {4, U16(100)}, {6, U16(0xEEEE)}}),
       ST_OK, {{6, U16(0)}}},
      {"Terminal Out to a module not in the list: the failed byte counts",
       Make(CMD_TERMINAL_OUT, {{2, {1, 9}}, {4, U16(9)}, {8, line}}), ST_ILL_AXIS, {{6, U16(1)}}},
      {"SetHandleVal 18, width 1", Handle(CMD_SET_HANDLE_VAL, 2, 1, 18, 0, 1, {0xA5}), ST_OK, {}, true},
      {"GetHandleVal 18, width 1", Handle(CMD_GET_HANDLE_VAL, 2, 1, 18, 0, 1, Fill(8, 0xEE)), ST_OK,
       {{10, Cat({{0xA5}, Fill(7, 0xEE)})}}},
      {"SetHandleVal 19 index 0, width 4", Handle(CMD_SET_HANDLE_VAL, 2, 1, 19, 0, 4, U32(0x11223344)), ST_OK, {}, true},
      {"SetHandleVal 19 index 1, width 4", Handle(CMD_SET_HANDLE_VAL, 2, 1, 19, 1, 4, U32(0x55667788)), ST_OK, {}, true},
      {"GetHandleVal 19 index 0, width 4", Handle(CMD_GET_HANDLE_VAL, 2, 1, 19, 0, 4, Fill(8, 0xEE)), ST_OK,
       {{10, Cat({U32(0x11223344), Fill(4, 0xEE)})}}},
      {"GetHandleVal 19 index 1, width 4", Handle(CMD_GET_HANDLE_VAL, 2, 1, 19, 1, 4, {}), ST_OK, {{10, U32(0x55667788)}}},
      {"GetHandleVal 19 index 0, width 8: the 4-byte value, zero above",
       Handle(CMD_GET_HANDLE_VAL, 2, 1, 19, 0, 8, Fill(8, 0xEE)), ST_OK, {{10, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}}}},
      {"SetHandleVal 20, width 8: 2.5", Handle(CMD_SET_HANDLE_VAL, 2, 1, 20, 0, 8, twoAndAHalf), ST_OK, {}, true},
      {"GetHandleVal 20, width 8", Handle(CMD_GET_HANDLE_VAL, 2, 1, 20, 0, 8, {}), ST_OK, {{10, twoAndAHalf}}},
      // The server reverses the 16-bit words on the way out and the axis reverses them back, so
      // the low half of the value is the client's first four bytes.
      {"SetHandleVal 21, width 8: 01..08", Handle(CMD_SET_HANDLE_VAL, 1, 3, 21, 0, 8, Counting(1, 8)), ST_OK, {}, true},
      {"GetHandleVal 21, width 4", Handle(CMD_GET_HANDLE_VAL, 1, 3, 21, 0, 4, Fill(8, 0xEE)), ST_OK,
       {{10, Cat({{1, 2, 3, 4}, Fill(4, 0xEE)})}}},
      {"GetHandleVal 21, width 8", Handle(CMD_GET_HANDLE_VAL, 1, 3, 21, 0, 8, {}), ST_OK, {{10, Counting(1, 8)}}},
      {"GetHandleVal of a handle never written", Handle(CMD_GET_HANDLE_VAL, 1, 3, 22, 0, 4, Fill(8, 0xEE)), ST_OK,
       {{10, Cat({U32(0), Fill(4, 0xEE)})}}},
      {"SetHandleVal, width 9", Handle(CMD_SET_HANDLE_VAL, 1, 3, 21, 0, 9, Counting(1, 8)), ST_ILL_LEN, {}, true},
  };
  Run(steps);
}

// ---- routing mode ------------------------------------------------------------------------------

TEST_F(DncUdpProcess, RoutingModeSendsEveryCommandToTheRoutingComputer) {
  const uint16_t port = SomeFreeUdpPort();
  ASSERT_NE(port, 0);
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kServerKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteInteger("EnableRoutingMode", 1), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString("RoutingDestIp", "127.0.0.1"), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteInteger("RoutingDestPort", port), ERROR_SUCCESS);
  }
  const std::string router = "127.0.0.1:" + std::to_string(port);
  ASSERT_NO_FATAL_FAILURE(StartAll("--routing " + router));
  // The routing datagram carries the client's axis byte, flag bit included, and the routing
  // computer hands it back; a module node would have echoed its module address.
  const std::vector<Step> steps = {
      {"LeseInfo of axis byte 0x84 of CNC 2 (module 2:4)", Dnc(2, 0x84, LeseInfo, 0, 0), ST_OK,
       {Head(2, 0x84, 4, LeseInfo, 1), {8, Cat({{1, 1}, U32(0x00010000), U32(0), Text("SIM AXIS")})}}},
      {"LeseStatus of 1:3", ModeRead(1, 3), ST_OK, {Head(1, 3, 3, LeseStatus, 2), {8, {0, 1, 1, 0, 0, 0}}}},
      // No host-list lookup in routing mode: the router knows no 1:9 and stays silent.
      {"1:9 is no module of the router: three attempts, then TimeOut", ModeRead(1, 9), ST_TIME_OUT, {}},
  };
  Run(steps);
  mClient.Close();
  EXPECT_EQ(mServer.Stop(SIGTERM), 0) << mServer.Log();
  const std::string log = StopNodes();
  EXPECT_NE(log.find(router + ": 5 received, 2 requests, 2 sent, 3 ignored, 0 dropped, 0 silent, 0 random faults\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("127.0.0.2:31232: 0 received,"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.3:31232: 0 received,"), std::string::npos) << log;
}

// ---- node faults -------------------------------------------------------------------------------

TEST_F(DncUdpProcess, LostAndWrongAnswersAreRepeatedAndTraced) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  dnc::Record start = Make(CMD_START_TRACE, {});
  ASSERT_EQ(mClient.Submit(start, kSubmitMs), DNC_CLIENT_OK);
  ASSERT_EQ(start[1], ST_OK);

  // Each case starts new nodes, so its fault counts from the first request. The trace entry
  // shows the status with the repeats of the command ("->R=n").
  struct Case {
    const char* fault;
    uint8_t axis;
    uint8_t status;
    const char* entry;
    const char* nodeStats;
  } cases[] = {
      {"", 1, ST_OK, "DNC-Command  : C:01 A:01 LeseStatus S_Get_Betriebsart Anz:1  Status:Ok A:01 01 00 00 00 \n",
       "127.0.0.2:31232: 1 received, 1 requests, 1 sent, 0 ignored, 0 dropped, 0 silent, 0 random faults\n"},
      {"drop-next=2", 2, ST_OK,
       "DNC-Command  : C:01 A:02 LeseStatus S_Get_Betriebsart Anz:1  Status:Ok->R=2 A:02 01 00 00 00 \n",
       "127.0.0.2:31232: 3 received, 3 requests, 1 sent, 0 ignored, 2 dropped, 0 silent, 0 random faults\n"},
      {"drop-next=3", 3, ST_TIME_OUT, "DNC-Command  : C:01 A:03 LeseStatus S_Get_Betriebsart Anz:1  Status:TimeOut->R=2 \n",
       "127.0.0.2:31232: 3 received, 3 requests, 0 sent, 0 ignored, 3 dropped, 0 silent, 0 random faults\n"},
      {"wrong-length=1", 1, ST_OK,
       "DNC-Command  : C:01 A:01 LeseStatus S_Get_Betriebsart Anz:1  Status:Ok->R=1 A:01 01 00 00 00 \n",
       "127.0.0.2:31232: 2 received, 2 requests, 2 sent, 0 ignored, 0 dropped, 0 silent, 0 random faults\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_NO_FATAL_FAILURE(StartNodes(*c.fault ? std::string("--fault 127.0.0.2:") + c.fault : ""));
    dnc::Record r = ModeRead(1, c.axis);
    ASSERT_EQ(mClient.Submit(r, kSubmitMs), DNC_CLIENT_OK);
    EXPECT_EQ(r[1], c.status);
    const std::string log = StopNodes();
    EXPECT_NE(log.find(c.nodeStats), std::string::npos) << log;
    const std::string trace = ReadFile(mTrace);
    EXPECT_NE(trace.find(c.entry), std::string::npos) << trace;
  }
}

// ---- a server that dies ------------------------------------------------------------------------

TEST_F(DncUdpProcess, AKilledServerIsReplacedByANewOne) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  for (int generation = 1; generation <= 3; ++generation) {
    SCOPED_TRACE(generation);
    // Every program run counts its sequence numbers from 1.
    Run({{"first command", ModeRead(2, 1), ST_OK, {Head(2, 2, 1, LeseStatus, 1), {8, {0, 1, 1, 0, 0, 0}}}},
         {"second command", ModeRead(1, 2), ST_OK, {Head(1, 3, 2, LeseStatus, 2), {8, {0, 1, 1, 0, 0, 0}}}}});
    if (generation == 3) break;
    EXPECT_EQ(mServer.Stop(SIGKILL), 128 + SIGKILL);
    dnc::Record r = ModeRead(1, 1);
    EXPECT_EQ(mClient.Submit(r, kSubmitMs), DNC_CLIENT_NO_SERVER);
    EXPECT_FALSE(dnc_client_server_alive(kServer)) << "a killed server is seen as gone";
    // The failed submit let go of the dead server's objects, and so does Close, before the new
    // server makes its own under the same names (the test below closes them afterwards).
    mClient.Close();
    // The killed server's objects are left behind and the kernel closed its socket; the new
    // server takes over both.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  }
}

// A client still holding the killed server's event, semaphore and mutex is their last holder
// when it closes them; their names by then belong to the new server's objects and must stay.
TEST_F(DncUdpProcess, AClientOfAKilledServerReconnectsToTheNewOne) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Run({{"to the first server", ModeRead(1, 1), ST_OK, {Head(1, 2, 1, LeseStatus, 1)}}});
  EXPECT_EQ(mServer.Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The client notices the dead server and opens the new one by itself.
  Run({{"to the new server", ModeRead(1, 1), ST_OK, {Head(1, 2, 1, LeseStatus, 1)}}});
  EXPECT_TRUE(dnc_client_server_alive(kServer)) << "the new server can still be opened";
}

}  // namespace

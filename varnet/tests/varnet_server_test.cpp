// TVarnetServer against a window in memory whose masters are simulated bus masters
// (dp_ram_test_window.h), on the fake clock. Expected blocks are
// written out by hand from the block layout: bus address = axis + 2, 1, type, sequence number,
// request data, checksum = sum of the bytes before it, one more byte.

#include "varnet/varnet_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dnc_record.h"
#include "platform/byte_order.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "sim/varnet_master.h"
#include "varnet/tests/dp_ram_test_window.h"

namespace {

using namespace varnet_test;

// Each test builds its server through Start on a MemoryWindow whose masters answer from mBus.
// Every request's waits run on the fake clock.
class VarnetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook goes in before any server exists, so that the handshake's waits read fake time. A
    // stuck master's 5000 ms timeout then costs no real time.
    SetClockHook(&kFakeClock);
    ASSERT_TRUE(mDir.Ok());
    // These axes are enough for Master2TakesAxes32To254: 31 is the last axis of master 1, and 32
    // and 254 belong to master 2. Axis 255 is not added.
    for (uint8_t axis : {1, 2, 3, 31, 32, 254}) mBus.Add(1, axis).SetMode(BA_REMOTE);
  }
  // Without this reset, later tests in the same binary would still run on the fake clock.
  void TearDown() override { SetClockHook(nullptr); }

  // Starts a server on a window with master 1 at area 0 and, if asked, master 2 at 0x800.
  TVarnetServer& Start(TVarnetCardConfig config, TSimMasterFaults faults1 = {}, TSimMasterFaults faults2 = {}) {
    // The window is owned by the local unique_ptr until OpenWindow moves it out. mWindow is a
    // plain pointer that the tests use afterwards to inspect writes.
    auto window = std::make_unique<MemoryWindow>(config.MemRange);
    mWindow = window.get();
    // A start of 0 means there is no master. MasterAreaOffset makes the start relative to the
    // card's memory address; for example, Varnet2Start 0xD0800 is expected to give area 0x800.
    auto add = [&](uint32_t start, const TSimMasterFaults& faults) {
      if (start != 0) mWindow->AddMaster(MasterAreaOffset(start, config.MemAddress), mBus, faults);
    };
    add(config.Varnet1Start, faults1);
    add(config.Varnet2Start, faults2);
    TVarnetLink link;
    // The lambda captures the local by reference and moves it out, so it has to be called before
    // Start returns.
    link.OpenWindow = [&window](std::string&) { return std::move(window); };
    mServer = std::make_unique<TVarnetServer>(kVarnetMaxLength, config, mProgram.c_str(), mTrace.c_str(), link);
    EXPECT_EQ(mServer->Init(), INIT_OK);
    // Tracing starts here, so every failure case writes its lines to mTrace.
    EXPECT_TRUE(mServer->StartTrace(0xFFFF));
    // This drops Init's clearing of the control words, so WritesAt only shows what the test's own
    // commands wrote.
    mWindow->writes.clear();
    return *mServer;
  }
  std::string TraceText() {
    // Tracing stops before the file is read, so ReadFile sees every line the command wrote.
    mServer->StopTrace();
    return ReadFile(mTrace);
  }
  // Only the checksum is set. Varnet2Start stays at its default, so only master 1 at area 0 is
  // created.
  static TVarnetCardConfig OneMaster(bool checksum) {
    TVarnetCardConfig c;
    c.UseChecksum = checksum ? 1 : 0;
    return c;
  }

  ScopedTestNamespace mNs;
  // mDir must stay declared above mProgram and mTrace, because members are initialized in
  // declaration order and both paths come from mDir.
  TempDir mDir;
  std::string mProgram = mDir.Path("dncvarnet");
  std::string mTrace = mDir.Path("TracePciVarnet.txt");
  TSimModuleBus mBus;
  MemoryWindow* mWindow = nullptr;
  std::unique_ptr<TVarnetServer> mServer;
};

// Axis 3 goes out as bus address 5. The control word 0x81 is kCtrlChecksum | kCtrlPending, stored
// as the bytes 81 00.
TEST_F(VarnetServerTest, LeseStatusWithChecksumIsTheEightByteBlockAndControlWord0x81) {
  TVarnetServer& server = Start(OneMaster(true));
  // The mode is changed after Start, so the answer carries a mode other than the BA_REMOTE from
  // SetUp.
  mBus.Find(1, 3)->SetMode(BA_SYSTEM_LOADER);
  const uint8_t seq = TVarnetServer::SequenceNumber();
  TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
  EXPECT_EQ(server.DNC_Command(p), ST_OK);
  // 05 01 04 seq 00 01, their sum, one more byte (what follows in the block: 0).
  const uint8_t sum = static_cast<uint8_t>(0x05 + 0x01 + 0x04 + seq + 0x00 + 0x01);
  const std::vector<Bytes> blocks = mWindow->WritesAt(kDncBlockOffset);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (Bytes{0x05, 0x01, 0x04, seq, 0x00, 0x01, sum, 0x00}));
  EXPECT_EQ(mWindow->WritesAt(kDncCtrlOffset), (std::vector<Bytes>{{0x81, 0x00}}));
  // The sequence number is static and shared by all servers, so the test compares against the
  // value read before the command.
  EXPECT_EQ(TVarnetServer::SequenceNumber(), static_cast<uint8_t>(seq + 1));
  // The answer: the head as the master returned it, and the mode the axis is in.
  EXPECT_EQ(p.Axis, 5);
  EXPECT_EQ(p.Type, LeseStatus);
  EXPECT_EQ(p.Data[0], BA_SYSTEM_LOADER);
}

TEST_F(VarnetServerTest, Master2TakesAxes32To254) {
  TVarnetCardConfig c;
  // 0x1000 bytes cover both areas, at 0 and at 0x800.
  c.MemRange = 0x1000;
  c.Varnet2Start = 0xD0800;
  c.UseChecksum = 0;
  TVarnetServer& server = Start(c);
  const struct {
    uint8_t axis;
    uint32_t area;
  } cases[] = {{31, 0}, {32, 0x800}, {254, 0x800}, {255, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(int{k.axis});
    // Clearing per case keeps the checks on each master's area limited to this axis's request.
    mWindow->writes.clear();
    TJ5_DRV_DNC_PARAMS p = Dnc(k.axis, LeseStatus, S_Get_Betriebsart, 1);
    server.DNC_Command(p);
    ASSERT_EQ(mWindow->WritesAt(k.area + kDncBlockOffset).size(), 1u);
    // The cast shows the wrap: 254 + 2 becomes 0x00 and 255 + 2 becomes 0x01.
    EXPECT_EQ(mWindow->WritesAt(k.area + kDncBlockOffset)[0][0], static_cast<uint8_t>(k.axis + 2));
    // XOR with 0x800 swaps area 0 and area 0x800, so this looks at the other master.
    EXPECT_TRUE(mWindow->WritesAt((k.area ^ 0x800) + kDncBlockOffset).empty()) << "the other master stays idle";
  }
}

// Failures: the result, the trace line it leaves, and whether the request went out.
TEST_F(VarnetServerTest, FailuresGiveTheirResultsAndTraceLines) {
  struct Case {
    const char* what;
    TSimMasterFaults faults;
    bool checksum;
    bool readBack;
    uint8_t result;
    std::string traceLine;  // "" : none of the link's lines
    bool controlWritten;
  };
  TSimMasterFaults absent, stuck, error, wrongType, badSum, noSum, stuckBit;
  absent.absent = true;
  stuck.neverAnswer = true;
  error.errorNext = 1;
  error.errorState = 0x45;
  wrongType.wrongTypeNext = 1;
  badSum.badChecksumNext = 1;
  noSum.noChecksum = true;
  // Offset 6 is the block's place in the area (kDncBlockOffset 2) plus the 4 head bytes.
  stuckBit.stuckByte = 2 + 4;  // the first request byte, SubType
  stuckBit.stuckMask = 0x10;
  // In the no-master and read-back cases the handshake stops before writing DNC_Ctrl, so
  // controlWritten is false. A missing answer checksum is only traced, so that case stays ST_OK.
  const Case cases[] = {
      {"no master", absent, true, false, ST_DEVICE_NOK, "Kein Varnet Master im DP-Ram vorhanden !\n", false},
      {"master never done", stuck, true, false, ST_TIME_OUT, "", true},
      {"master reports an error", error, true, false, ST_TIME_OUT, "Fehler vom Varnet-Master. DNC_Ctrl = 45\n", true},
      {"wrong type back", wrongType, false, false, ST_ILL_CMD,
       "Falsches DNC Kommandobyte in der Antwort : 132 aber erwartet wurde 4\n", true},
      {"checksum wrong", badSum, true, false, ST_FIELDBUS_ERROR, "Checksummernfehler !!! Checksumme ist ", true},
      {"master sends no checksum", noSum, true, false, ST_OK,
       "Checksumme ist aktiviert, aber VarnetMaster sendet keine !!!\n", true},
      {"DP-RAM reads back otherwise", stuckBit, false, true, ST_DEVICE_NOK, "DP-RAM Fehler!!! In das DPRAM geschrieben : ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVarnetCardConfig config = OneMaster(c.checksum);
    config.DpRamCheckEnable = c.readBack ? 1 : 0;
    // A fresh server per case keeps the error statistics at 0 or 1 and gives each case its own
    // trace.
    TVarnetServer& server = Start(config, c.faults);
    const uint8_t seq = TVarnetServer::SequenceNumber();
    const DWORD start = gNow.load();
    TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
    EXPECT_EQ(server.DNC_Command(p), c.result);
    const std::string trace = TraceText();
    if (!c.traceLine.empty()) {
      EXPECT_NE(trace.find(c.traceLine), std::string::npos) << trace;
    }
    // This shows how far the exchange got: the control word is written only after the block has
    // been written and, if asked for, read back.
    EXPECT_EQ(!mWindow->WritesAt(kDncCtrlOffset).empty(), c.controlWritten);
    // The no-checksum case counts no error because its result is ST_OK.
    EXPECT_EQ(server.ReadStatistics().Errors, c.result == ST_OK ? 0u : 1u);
    if (c.faults.neverAnswer) {
      // Fake time must have run past the answer limit, which shows that the loop waited out the
      // whole 5000 ms before giving up.
      EXPECT_GT(gNow.load() - start, kAnswerWaitMs);
      EXPECT_EQ(TVarnetServer::SequenceNumber(), static_cast<uint8_t>(seq + 1)) << "the request went out";
    }
    // Only the stuckBit case sets stuckByte. It checks that the read-back line goes on to show
    // what came back.
    if (c.faults.stuckByte >= 0) {
      EXPECT_NE(trace.find("Und wieder zur"), std::string::npos) << trace;
    }
  }
}

// Each case makes one window offset fail. The read and write failures map to ST_UNDEF, except the
// answer read, which maps to ST_ILL_LEN.
TEST_F(VarnetServerTest, WindowFailuresGiveUndefOrIllLen) {
  struct Case {
    const char* what;
    std::optional<uint32_t> failRead, failWrite;
    uint8_t result;
  };
  const Case cases[] = {
      {"control word unreadable", kDncCtrlOffset, std::nullopt, ST_UNDEF},
      {"block not written", std::nullopt, kDncBlockOffset, ST_UNDEF},
      {"control word not written", std::nullopt, kDncCtrlOffset, ST_UNDEF},
      {"answer unreadable", kDncBlockOffset, std::nullopt, ST_ILL_LEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVarnetServer& server = Start(OneMaster(false));
    // The failures are set after Start, so Init and the trace setup are not affected.
    mWindow->failReadAt = c.failRead;
    mWindow->failWriteAt = c.failWrite;
    TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
    EXPECT_EQ(server.DNC_Command(p), c.result);
  }
}

// Type 14 is refused as ST_ILL_CMD, and terminal mode is answered ST_OK without any window write.
// Neither counts as a command.
TEST_F(VarnetServerTest, RefusedCommandsAreNotCounted) {
  TVarnetServer& server = Start(OneMaster(true));
  TJ5_DRV_DNC_PARAMS unknown = Dnc(3, 14, 0, 0);
  EXPECT_EQ(server.DNC_Command(unknown), ST_ILL_CMD);
  TJ5_DRV_DNC_PARAMS terminal = Dnc(3, LadeFunktion, F_Set_Terminal_Mode, 1);
  EXPECT_EQ(server.DNC_Command(terminal), ST_OK);
  EXPECT_TRUE(mWindow->writes.empty());
  EXPECT_EQ(server.ReadStatistics().Commands, 0u);
}

TEST_F(VarnetServerTest, StatisticsFollowTheMastersCountersAndClearingClearsThem) {
  TSimMasterFaults repeats;
  // With a repeat every second telegram, four commands give two repeats.
  repeats.repeatEvery = 2;
  TVarnetServer& server = Start(OneMaster(true), repeats);
  for (int i = 0; i < 4; ++i) {
    TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
    ASSERT_EQ(server.DNC_Command(p), ST_OK);
  }
  TVarnetStatistics s = server.ReadStatistics();
  EXPECT_EQ(s.Commands, 4u);
  EXPECT_EQ(s.TelegramsSent, 4u);
  EXPECT_EQ(s.Repeats, 2u);
  KD_DNC_STAT_PARS base;
  // The base statistics take their repeats from the master's counters, which are read from its
  // area.
  server.GetStatistic(base);
  EXPECT_EQ(base.Repeats, 2u) << "the base's repeats are the master's";

  server.ClearStatistics();
  EXPECT_EQ(server.ReadStatistics().Commands, 0u);
  TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
  // Clearing also zeroed the master's counters, so the single new telegram counts as 1 and not 5.
  ASSERT_EQ(server.DNC_Command(p), ST_OK);
  s = server.ReadStatistics();
  EXPECT_EQ(s.Commands, 1u);
  EXPECT_EQ(s.TelegramsSent, 1u) << "the master's counters were zeroed first";
  EXPECT_EQ(s.Repeats, 0u);
}

TEST_F(VarnetServerTest, InitClearsTheControlWordsAndSoDoesTogglingTheChecksum) {
  TVarnetCardConfig c;
  c.MemRange = 0x1000;
  c.Varnet2Start = 0xD0800;
  // The server is built directly rather than through Start, so no simulated masters answer. Only
  // the window bytes matter here.
  auto window = std::make_unique<MemoryWindow>(c.MemRange);
  MemoryWindow* w = window.get();
  // Nonzero control words in both areas show that Init overwrote them.
  dnc::PutU16(&w->bytes[0], 0x0005);
  dnc::PutU16(&w->bytes[0x800], 0x0001);
  bool started = false;
  TVarnetLink link;
  // StartDriver is checked to be called during Init.
  link.StartDriver = [&started] { started = true; };
  link.OpenWindow = [&window](std::string&) { return std::move(window); };
  TVarnetServer server(kVarnetMaxLength, c, mProgram.c_str(), mTrace.c_str(), link);
  EXPECT_EQ(server.Init(), INIT_OK);
  EXPECT_TRUE(started);
  EXPECT_EQ(dnc::GetU16(&w->bytes[0]), 0);
  EXPECT_EQ(dnc::GetU16(&w->bytes[0x800]), 0);

  server.SetUseChecksum(false);
  EXPECT_FALSE(server.UseChecksum());
  // There are two writes at offset 0 because writes was never cleared: one from Init and one from
  // the toggle.
  EXPECT_EQ(w->WritesAt(0).size(), 2u) << "toggling the checksum clears the control words again";

}

TEST_F(VarnetServerTest, AWindowThatDoesNotOpenFailsInitWith10AndSaysWhy) {
  TVarnetLink none;
  none.OpenWindow = [](std::string& reason) {
    // The reason is filled in and an empty pointer is returned, which is how a failed open looks
    // to the server.
    reason = "device \\\\.\\KD_Varnet: no driver";
    return std::unique_ptr<TDpRamWindow>();
  };
  TVarnetServer server(kVarnetMaxLength, TVarnetCardConfig{}, mProgram.c_str(), mTrace.c_str(), none);
  EXPECT_EQ(server.Init(), kInitDeviceFailed);
  EXPECT_EQ(server.InitFailureReason(), "device \\\\.\\KD_Varnet: no driver");
  TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
  // Without a window, commands are refused with ST_DEVICE_NOK.
  EXPECT_EQ(server.DNC_Command(p), ST_DEVICE_NOK);
}

// The executor on top: a client's mode read and a system load with an axis list run through the
// handshake to the simulated axes.
TEST_F(VarnetServerTest, ClientCommandsRunThroughTheHandshake) {
  TVarnetServer& server = Start(OneMaster(true));
  mBus.Find(1, 2)->SetMode(BA_SYSTEM_LOADER);
  TJ5_DRIVER_CMD cmd{};
  cmd.Cmd = CMD_DNC_COMMAND;
  TJ5_DRV_DNC_PARAMS p = Dnc(2, LeseStatus, S_Get_Betriebsart, 1);
  // The params go in as raw bytes. The result is read from cmd.Status and cmd.Dnc.
  std::memcpy(cmd.Params, &p, sizeof p);
  server.ExecuteCommand(cmd);
  EXPECT_EQ(cmd.Status, ST_OK);
  EXPECT_EQ(cmd.Dnc.Data[0], BA_SYSTEM_LOADER);
}

}  // namespace

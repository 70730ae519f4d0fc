// T485Server on a hand-driven device: the configuration it writes at Init (bytes derived from the
// record's table), the DNC block the driver gets, the hold-off after failures, the control values,
// the terminal stream, statistics and both traces. Sleeps advance the tests' clock only.

#include "rs485/rs485_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/byte_order.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "rs485/tests/rs485_device_fake.h"

namespace {

using namespace rs485test;

// A file that cannot be opened yields an empty vector, because the stream iterator starts at
// end-of-stream.
Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Installs the fake clock, so every Sleep only advances gNow and is recorded. The configuration is
// filled with 0xAA so that the bytes the server passes through from the driver show up in the
// expected image.
class Rs485Server : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockHook(&kClock);
    gSleeps.clear();
    state->config.assign(kDriverConfigSize, 0xAA);
  }
  void TearDown() override {
    // The server goes first, while the fake clock is still installed for its destructor.
    server.reset();
    SetClockHook(nullptr);
  }

  // Clearing the requests after Init leaves each test counting only its own traffic.
  void Start() {
    server = std::make_unique<T485Server>(nullptr, nullptr, nullptr, FakeOpener(state, &openedName));
    ASSERT_EQ(server->Init(), 0);
    state->requests.clear();
  }

  // Status is preset to 0xEE, so a command whose status is left alone is visible. In these tests
  // the axis number is the client's and is rewritten to the bus address.
  TJ5_DRIVER_CMD Dnc(uint8_t control, uint8_t axis, uint8_t type = LeseStatus) {
    TJ5_DRIVER_CMD cmd{};
    cmd.Cmd = CMD_DNC_COMMAND;
    cmd.Status = 0xEE;
    cmd.Dnc.Control = control;
    cmd.Dnc.Cnc = 1;
    cmd.Dnc.Axis = axis;
    cmd.Dnc.Type = type;
    cmd.Dnc.SubType = S_Get_Betriebsart;
    cmd.Dnc.Count = 1;
    return cmd;
  }

  // ExecuteCommand reports only through the record's Status, which this returns.
  uint8_t Run(TJ5_DRIVER_CMD& cmd) {
    server->ExecuteCommand(cmd);
    return cmd.Status;
  }
  uint8_t RunDnc(uint8_t control, uint8_t axis) {
    TJ5_DRIVER_CMD cmd = Dnc(control, axis);
    return Run(cmd);
  }

  // Writes the count and data at the raw record offsets for terminal commands; data beyond the
  // count is left zero.
  TJ5_DRIVER_CMD Terminal(uint8_t code, uint16_t count, const Bytes& data = {}) {
    TJ5_DRIVER_CMD cmd{};
    cmd.Cmd = code;
    cmd.Status = 0xEE;
    auto* r = reinterpret_cast<uint8_t*>(&cmd);
    dnc::PutU16(r + rec::TermCount, count);
    std::copy(data.begin(), data.end(), r + rec::TermData);
    return cmd;
  }
  // The number of bytes the server reports as handled.
  static uint16_t Done(TJ5_DRIVER_CMD& cmd) { return dnc::GetU16(reinterpret_cast<uint8_t*>(&cmd) + rec::TermDone); }

  ScopedTestNamespace ns;
  // The fake device shares this state, so the test both sees what the server sent and steers what
  // it gets back.
  std::shared_ptr<TDeviceState> state = std::make_shared<TDeviceState>();
  std::unique_ptr<T485Server> server;
  std::string openedName;
};

// ---- Init ---------------------------------------------------------------------------------------

TEST_F(Rs485Server, InitWritesTheServersFieldsAndGivesBackTheDriversOwn) {
  // The names are fixed before Init is called.
  server = std::make_unique<T485Server>(nullptr, nullptr, nullptr, FakeOpener(state, &openedName));
  EXPECT_STREQ(server->GetServerName(), "KD_485_DNC_SERVER");
  EXPECT_EQ(server->GetDriverName(), "KD_485Com");
  EXPECT_EQ(server->DevicePathName(), "\\\\.\\KD_485Com");
  ASSERT_EQ(server->Init(), 0);
  // The opener is given the plain driver name without the "\\.\" prefix.
  EXPECT_EQ(openedName, "KD_485Com");
  // Exactly one read and one write: Init merges its fields into the configuration it read and
  // writes the result back once.
  ASSERT_EQ(state->Count(kDncComGetConfig), 1u);
  ASSERT_EQ(state->Count(kDncComSetConfig), 1u);
  // 9600, 19200, 8, 1, 1, 1, 4, 10, 1000, 0; from offset 29 the driver's bytes as read.
  const Bytes expected = {0x80, 0x25, 0, 0, 0x00, 0x4B, 0, 0, 8, 0, 1, 0, 1, 0, 1, 4, 0, 10, 0, 0, 0, 0xE8, 0x03, 0, 0,
                          0,    0,    0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(Hex(state->config), Hex(expected));
}

TEST_F(Rs485Server, InitFailuresAndWhatTheServerAnswersAfterThem) {
  struct Case {
    const char* what;
    bool open;
    DWORD getError, setError;
    int16_t result;
    const char* reason;
  } cases[] = {
      {"no device", false, 0, 0, 10, "the RS-485 driver's device \\\\.\\KD_485Com cannot be opened: "},
      {"no configuration", true, ERROR_GEN_FAILURE, 0, 12, "the RS-485 driver \\\\.\\KD_485Com did not hand out"},
      {"configuration refused", true, 0, ERROR_INVALID_PARAMETER, 13, "the RS-485 driver \\\\.\\KD_485Com refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = std::make_shared<TDeviceState>();
    s->getConfigError = c.getError;
    s->setConfigError = c.setError;
    // The opener for the failing case returns no device and sets ERROR_FILE_NOT_FOUND.
    TDncComOpener open = c.open ? FakeOpener(s) : TDncComOpener([](const std::string&, DWORD& error) {
      error = ERROR_FILE_NOT_FOUND;
      return std::unique_ptr<TDncComDevice>();
    });
    T485Server failed(nullptr, nullptr, nullptr, open);
    ASSERT_EQ(failed.Init(), c.result);
    // rfind with position 0 only matches at the start, so this checks the reason as a prefix.
    EXPECT_EQ(failed.InitFailureReason().rfind(c.reason, 0), 0u) << failed.InitFailureReason();
    // The snapshot shows that nothing reaches the device after a failed Init.
    const size_t requests = s->requests.size();
    // Every command answers 4 without touching the device; DNC_Command called directly 7.
    for (uint8_t code : std::initializer_list<uint8_t>{CMD_DNC_COMMAND, CMD_TERMINAL_OUT, CMD_SET_BAUDRATE, CMD_RESERVED_12, 19}) {
      TJ5_DRIVER_CMD cmd = Dnc(0, 1);
      cmd.Cmd = code;
      failed.ExecuteCommand(cmd);
      EXPECT_EQ(cmd.Status, ST_TIME_OUT) << int(code);
    }
    TJ5_DRIVER_CMD direct = Dnc(0, 1);
    // Called directly, DNC_Command reports ST_UNDEF rather than the ST_TIME_OUT that
    // ExecuteCommand gives.
    EXPECT_EQ(failed.DNC_Command(direct.Dnc), ST_UNDEF);
    EXPECT_EQ(s->requests.size(), requests);
    KD_DNC_STAT_PARS stat;
    EXPECT_FALSE(failed.GetStatistic(stat));
  }
}

// ---- DNC commands -------------------------------------------------------------------------------

TEST_F(Rs485Server, TheBlockCarriesTheBusAddressWhichTheClientSeesAfterwards) {
  Start();
  // Writes into the block the way a driver's answer would, so the test can see what the server
  // copies back to the client.
  state->exchange = [](Bytes& block) {
    block[1] = 5;   // answering axis
    block[6] = 1;   // answer data
    return DWORD{ERROR_SUCCESS};
  };
  TJ5_DRIVER_CMD cmd = Dnc(0, 5);
  // The reserved byte is nonzero, yet none of it shows in the block's first bytes.
  cmd.Dnc.Reserved5 = 0xEE;
  EXPECT_EQ(Run(cmd), ST_OK);
  const std::vector<Bytes> blocks = state->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // The block has this size even for a one-byte request.
  ASSERT_EQ(blocks[0].size(), 252u);
  // bus address, AnswerAxis as the client left it, type, driver flag 0, SubType, Count.
  EXPECT_EQ(Hex(Bytes(blocks[0].begin(), blocks[0].begin() + 6)), Hex({7, 0, LeseStatus, 0, S_Get_Betriebsart, 1}));
  // Axis 5 goes out as bus address 7, and the client's record keeps that address; axis 2 becomes 4
  // in the system-loader tests.
  EXPECT_EQ(cmd.Dnc.Axis, 7);
  EXPECT_EQ(cmd.Dnc.AnswerAxis, 5);
  EXPECT_EQ(cmd.Dnc.Data[0], 1);
}

TEST_F(Rs485Server, EveryDriverErrorOfAnExchangeIsATimeOut) {
  Start();
  for (DWORD error : {DWORD{ERROR_INVALID_DATA}, DWORD{ERROR_IO_DEVICE}, DWORD{ERROR_GEN_FAILURE},
                      DWORD{ERROR_DEVICE_NOT_CONNECTED}}) {
    SCOPED_TRACE(error);
    state->exchange = [error](Bytes&) { return error; };
    // A new axis each time: no hold-off from the failure before.
    EXPECT_EQ(RunDnc(0, static_cast<uint8_t>(error & 0x3F)), ST_TIME_OUT);
  }
}

TEST_F(Rs485Server, RepeatedFailuresToOneAxisAreHeldOff) {
  Start();
  bool fail = true;
  state->exchange = [&fail](Bytes&) { return fail ? DWORD{ERROR_IO_DEVICE} : DWORD{ERROR_SUCCESS}; };
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  EXPECT_EQ(state->Blocks().size(), 2u);
  // Within 1.2 s of the second failure: answered without the driver.
  gNow += 1199;
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  EXPECT_EQ(state->Blocks().size(), 2u);
  // Control values 1 and 2 are not held off.
  EXPECT_EQ(RunDnc(1, 3), ST_TIME_OUT);
  EXPECT_EQ(state->Blocks().size(), 3u);
  // Then the third failure holds off for 1.2 s again, the fourth for 6 s.
  gNow += 1;
  // At 1200 ms this try reaches the driver and fails, and so does the next one 1200 ms later; the
  // 5999 ms that follow stay within the 6 s hold-off.
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  gNow += 1200;
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  EXPECT_EQ(state->Blocks().size(), 5u);
  gNow += 5999;
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  EXPECT_EQ(state->Blocks().size(), 5u);
  // A command to another axis clears the count; the first failure holds nothing off.
  EXPECT_EQ(RunDnc(0, 4), ST_TIME_OUT);
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  EXPECT_EQ(state->Blocks().size(), 7u);
  // Terminal traffic clears it too.
  EXPECT_EQ(RunDnc(0, 3), ST_TIME_OUT);
  TJ5_DRIVER_CMD in = Terminal(CMD_TERMINAL_IN, 10);
  EXPECT_EQ(Run(in), ST_OK);
  fail = false;
  EXPECT_EQ(RunDnc(0, 3), ST_OK);
  EXPECT_EQ(state->Blocks().size(), 9u);
  // Held-off commands are answered at once and never wait out the hold-off.
  EXPECT_TRUE(gSleeps.empty()) << "no pause on the way";
}

TEST_F(Rs485Server, ControlValueTwoRepeatsOnceWithTheBlockAsItWas) {
  Start();
  state->exchange = [](Bytes& block) {
    std::fill(block.begin() + 1, block.end(), 0x5A);  // a driver that left garbage behind
    return DWORD{ERROR_IO_DEVICE};
  };
  TJ5_DRIVER_CMD cmd = Dnc(2, 5);
  cmd.Dnc.Data[0] = 0x11;
  EXPECT_EQ(Run(cmd), ST_TIME_OUT);
  const std::vector<Bytes> blocks = state->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // The repeat is identical to the first block, so the server resends its own copy and not the
  // buffer the driver overwrote.
  EXPECT_EQ(Hex(blocks[1]), Hex(blocks[0]));
  EXPECT_EQ(blocks[0][0], 7);
  EXPECT_EQ(blocks[0][3], kDncFlagSingleAttempt);
  EXPECT_EQ(blocks[0][6], 0x11);
  // A single 6000 ms pause separates the two attempts.
  EXPECT_EQ(gSleeps, std::vector<DWORD>{6000});
}

TEST_F(Rs485Server, ControlValuesOneAndOthers) {
  Start();
  TJ5_DRIVER_CMD one = Dnc(1, 2);
  EXPECT_EQ(Run(one), ST_OK);
  ASSERT_EQ(state->Blocks().size(), 1u);
  // Control value 1 sends once, with the single-attempt flag in byte 3.
  EXPECT_EQ(state->Blocks()[0][3], kDncFlagSingleAttempt);
  TJ5_DRIVER_CMD other = Dnc(3, 2);
  // Control value 3 is refused without any exchange.
  EXPECT_EQ(Run(other), ST_UNDEF);
  EXPECT_EQ(state->Blocks().size(), 1u);
  EXPECT_TRUE(gSleeps.empty());
}

// ---- baud rates, terminal, other codes ----------------------------------------------------------

TEST_F(Rs485Server, BaudRatesGoIntoTheirFieldOfTheConfiguration) {
  Start();
  struct Case {
    uint8_t code;
    size_t offset;
  } cases[] = {{CMD_SET_BAUDRATE, 4}, {CMD_SET_TERMBAUD, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    const Bytes before = state->config;
    TJ5_DRIVER_CMD cmd{};
    cmd.Cmd = c.code;
    // Params[0] and Params[1] land as the field's first two bytes, followed by two zeros. Read
    // little-endian, 00 96 00 00 is 0x9600 = 38400.
    cmd.Params[0] = 0x00, cmd.Params[1] = 0x96;  // 38400
    EXPECT_EQ(Run(cmd), ST_OK);
    Bytes expected = before;
    expected[c.offset] = 0x00, expected[c.offset + 1] = 0x96, expected[c.offset + 2] = 0, expected[c.offset + 3] = 0;
    EXPECT_EQ(Hex(state->config), Hex(expected));
    // A refused write gives ST_UNDEF, and so does a failed read, because the configuration is read
    // again before each write.
    state->setConfigError = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(Run(cmd), ST_UNDEF);
    state->setConfigError = ERROR_SUCCESS;
    state->getConfigError = ERROR_GEN_FAILURE;
    EXPECT_EQ(Run(cmd), ST_UNDEF);
    state->getConfigError = ERROR_SUCCESS;
  }
}

TEST_F(Rs485Server, TerminalOutStopsAtTheFirstZeroAndBinOutDoesNot) {
  Start();
  const Bytes data = {'A', 'B', 0, 'C'};
  TJ5_DRIVER_CMD text = Terminal(CMD_TERMINAL_OUT, 4, data);
  EXPECT_EQ(Run(text), ST_OK);
  // Done counts only the bytes before the zero, and only those are written.
  EXPECT_EQ(Done(text), 2);
  TJ5_DRIVER_CMD bin = Terminal(CMD_TERM_BIN_OUT, 4, data);
  EXPECT_EQ(Run(bin), ST_OK);
  EXPECT_EQ(Done(bin), 4);
  ASSERT_EQ(state->writes.size(), 2u);
  EXPECT_EQ(Hex(state->writes[0]), Hex({'A', 'B'}));
  EXPECT_EQ(Hex(state->writes[1]), Hex(data));
}

TEST_F(Rs485Server, TerminalCountsAreLimitedToTheRecordsDataArea) {
  Start();
  TJ5_DRIVER_CMD bin = Terminal(CMD_TERM_BIN_OUT, 1000, Bytes(272, 'x'));
  // The count of 1000 is cut to 272, the size of the record's data area.
  EXPECT_EQ(Run(bin), ST_OK);
  EXPECT_EQ(Done(bin), 272);
  ASSERT_EQ(state->writes.size(), 1u);
  EXPECT_EQ(state->writes[0].size(), 272u);
  for (size_t i = 0; i < 400; ++i) state->terminal.push_back(static_cast<uint8_t>(i));
  TJ5_DRIVER_CMD in = Terminal(CMD_TERMINAL_IN, 0xFFFF);
  EXPECT_EQ(Run(in), ST_OK);
  // Of the 400 queued bytes, 272 are taken and 128 stay queued.
  EXPECT_EQ(Done(in), 272);
  EXPECT_EQ(state->terminal.size(), 128u);
  // The 272nd byte read, value 271, lands at Params[kDriverCmdSize - 3], which locates the end of
  // the data area.
  EXPECT_EQ(in.Params[kDriverCmdSize - 3], static_cast<uint8_t>(271));
}

TEST_F(Rs485Server, TerminalFailuresAreUndef) {
  Start();
  state->streamError = ERROR_DEVICE_NOT_CONNECTED;
  TJ5_DRIVER_CMD in = Terminal(CMD_TERMINAL_IN, 10);
  // A failing read or write gives ST_UNDEF, not the ST_TIME_OUT of a failed exchange.
  EXPECT_EQ(Run(in), ST_UNDEF);
  TJ5_DRIVER_CMD out = Terminal(CMD_TERMINAL_OUT, 1, {'x'});
  EXPECT_EQ(Run(out), ST_UNDEF);
}

TEST_F(Rs485Server, CodesWithoutAnActionLeaveTheStatusAsWritten) {
  Start();
  for (uint8_t code : {uint8_t{0}, uint8_t{3}, uint8_t{4}, uint8_t{11}, uint8_t{19}, uint8_t{200}}) {
    TJ5_DRIVER_CMD cmd{};
    cmd.Cmd = code;
    cmd.Status = 0x77;
    // These codes leave the preset 0x77 in place.
    EXPECT_EQ(Run(cmd), 0x77) << int(code);
  }
  TJ5_DRIVER_CMD twelve{};
  twelve.Cmd = CMD_RESERVED_12;
  twelve.Status = 0x77;
  // Code 12 sets ST_OK without touching the device, as the checks below confirm.
  EXPECT_EQ(Run(twelve), ST_OK);
  EXPECT_TRUE(state->requests.empty());
  EXPECT_TRUE(state->writes.empty());
}

// ---- statistics and traces ----------------------------------------------------------------------

TEST_F(Rs485Server, StatisticsAreTheDriversThreeCounters) {
  Start();
  // Three little-endian 32-bit counters: bytes 1,0,0,0 give 1; 0,2,0,0 give 0x200; and 3,0,0,0x80
  // give 0x80000003.
  state->statistics = {1, 0, 0, 0, 0, 2, 0, 0, 3, 0, 0, 0x80};
  KD_DNC_STAT_PARS stat;
  ASSERT_TRUE(server->GetStatistic(stat));
  EXPECT_EQ(stat.Commands, 1u);
  EXPECT_EQ(stat.Repeats, 0x200u);
  EXPECT_EQ(stat.Errors, 0x80000003u);
}

TEST_F(Rs485Server, TheDriverTraceIsStartedWithItsModeAndDecodedWhenStopped) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  Start();
  server->SetDriverTraceDirectory(dir.Path(""));
  ASSERT_TRUE(server->StartTrace(2));
  ASSERT_EQ(state->requests.size(), 1u);
  EXPECT_EQ(state->requests[0].code, kDncComStartTrace);
  // The mode goes to the driver as a 4-byte little-endian value.
  EXPECT_EQ(Hex(state->requests[0].in), Hex({2, 0, 0, 0}));
  // A recording of one entry: event 5 (start) one second after the start, 1 MHz ticks.
  state->recording = {1, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      5, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0};
  ASSERT_TRUE(server->StopTrace());
  EXPECT_EQ(state->Count(kDncComStopTrace), 1u);
  // The recording is saved unchanged, and its decoded text is written beside it.
  EXPECT_EQ(Hex(ReadAll(dir.Path("TRACELOG.BIN"))), Hex(state->recording));
  const Bytes text = ReadAll(dir.Path("TRACELOG.TXT"));
  EXPECT_NE(std::string(text.begin(), text.end()).find(" 1.00000 : Starte Trace Aufzeichnung...\n"), std::string::npos);
}

TEST_F(Rs485Server, TheDncTraceHasTheCommandAsReceived) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  Start();
  server->StartDncTrace(dir.Path("RS485DncTrace.Txt").c_str());
  ASSERT_TRUE(server->IsDncTraceOn());
  state->exchange = [](Bytes&) { return DWORD{ERROR_IO_DEVICE}; };
  const TJ5_DRIVER_CMD sent = Dnc(0, 5);
  TJ5_DRIVER_CMD cmd = sent;
  EXPECT_EQ(Run(cmd), ST_TIME_OUT);
  server->StopDncTrace();
  EXPECT_FALSE(server->IsDncTraceOn());
  const Bytes file = ReadAll(dir.Path("RS485DncTrace.Txt"));
  const std::string text(file.begin(), file.end());
  // The entry of the command as the client sent it (axis 5), not as the driver got it (7).
  TJ5_DRIVER_CMD asDriven = sent;
  asDriven.Dnc.Axis = 7;
  const std::string entry = TDncTraceLog::FormatEntry(reinterpret_cast<const uint8_t*>(&sent), cmd, 0);
  const std::string wrong = TDncTraceLog::FormatEntry(reinterpret_cast<const uint8_t*>(&asDriven), cmd, 0);
  // If the two entries were equal, finding one in the file would prove nothing.
  ASSERT_NE(entry, wrong);
  EXPECT_NE(text.find(entry), std::string::npos) << text;
  // A file in a directory that does not exist cannot be opened, and the trace stays off.
  server->StartDncTrace((dir.Path("missing") + "/x.txt").c_str());
  EXPECT_FALSE(server->IsDncTraceOn());
}

}  // namespace

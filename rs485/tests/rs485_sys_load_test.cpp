// T485Server's system-loader commands on a hand-driven device: the loader blocks on the terminal
// stream (bytes derived by hand from the block layout), the switch into the loader and its baud
// rates, the two tries and the acknowledgement, memory reads by DNC dumps and by loader reads.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/byte_order.h"
#include "platform/tests/test_support.h"
#include "rs485/rs485_server.h"
#include "rs485/tests/rs485_device_fake.h"

namespace {

using namespace rs485test;

// Init runs in SetUp with a zeroed configuration. The requests and sleeps it caused are cleared,
// so tests see only their own commands.
class Rs485SysLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockHook(&kClock);
    state->config.assign(kDriverConfigSize, 0);
    server = std::make_unique<T485Server>(nullptr, nullptr, nullptr, FakeOpener(state));
    ASSERT_EQ(server->Init(), 0);
    state->requests.clear();
    gSleeps.clear();
  }
  void TearDown() override {
    server.reset();
    SetClockHook(nullptr);
  }

  // Params[0] is the CNC and Params[1] the axis; axis 2 goes out as bus address 4.
  TJ5_DRIVER_CMD Command(uint8_t code, uint8_t axis = 2) {
    TJ5_DRIVER_CMD cmd{};
    cmd.Cmd = code;
    cmd.Status = 0xEE;
    cmd.Params[0] = 1;  // CNC
    cmd.Params[1] = axis;
    return cmd;
  }
  // Address, count and data go to the system-loader offsets of the record; read commands return
  // their data in the same area.
  TJ5_DRIVER_CMD Block(uint8_t code, uint32_t address, uint16_t count, const Bytes& data = {}) {
    TJ5_DRIVER_CMD cmd = Command(code);
    auto* r = reinterpret_cast<uint8_t*>(&cmd);
    dnc::PutU32(r + rec::SysAdr, address);
    dnc::PutU16(r + rec::SysCount, count);
    std::copy(data.begin(), data.end(), r + rec::SysData);
    return cmd;
  }
  static Bytes Data(TJ5_DRIVER_CMD& cmd, size_t n) {
    const auto* r = reinterpret_cast<const uint8_t*>(&cmd);
    return Bytes(r + rec::SysData, r + rec::SysData + n);
  }
  uint8_t Run(TJ5_DRIVER_CMD& cmd) {
    server->ExecuteCommand(cmd);
    return cmd.Status;
  }
  // The terminal baud rate is the first 32-bit field of the driver configuration.
  uint32_t TermBaud() const { return dnc::GetU32(state->config.data() + 0); }

  // A loader that acknowledges every block with `answer`.
  void Answer(Bytes answer) {
    // The same answer follows every write, so each try gets it.
    state->onWrite = [answer](const Bytes&) { return answer; };
  }
  // Resets what the switch into the loader wrote, asked and slept, so a test sees only the traffic
  // of the command it runs.
  void StartLoader() {
    TJ5_DRIVER_CMD start = Command(CMD_START_SYS_LOAD);
    ASSERT_EQ(Run(start), ST_OK);
    state->writes.clear();
    state->requests.clear();
    gSleeps.clear();
  }

  ScopedTestNamespace ns;
  std::shared_ptr<TDeviceState> state = std::make_shared<TDeviceState>();
  std::unique_ptr<T485Server> server;
};

TEST_F(Rs485SysLoad, StartSwitchesTheModuleKeyByKeyAndRaisesTheTerminalBaudRate) {
  TJ5_DRIVER_CMD start = Command(CMD_START_SYS_LOAD);
  EXPECT_EQ(Run(start), ST_OK);
  ASSERT_EQ(state->writes.size(), 4u);
  const Bytes keys = {0x1B, 0x1B, 0x31, 0x34};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Hex(state->writes[i]), Hex({keys[i]})) << i;
  // Three pauses of 200 ms and two of 1000 ms accompany the four key writes.
  EXPECT_EQ(gSleeps, (std::vector<DWORD>{200, 200, 200, 1000, 1000}));
  EXPECT_EQ(TermBaud(), 38400u);
  EXPECT_TRUE(server->SysLoaderActive());
}

TEST_F(Rs485SysLoad, TheClearBlockOfAnAddress) {
  StartLoader();
  Answer({'+'});
  TJ5_DRIVER_CMD clear = Block(CMD_CLEAR_SYS_BLOCK, 0x00010000, 0);
  EXPECT_EQ(Run(clear), ST_OK);
  ASSERT_EQ(state->writes.size(), 1u);
  // The address goes out little-endian (00 00 01 00). Its bytes sum to 01, and the checksum FF
  // brings the total to 0x100.
  EXPECT_EQ(Hex(state->writes[0]), Hex({0x21, 0x30, 0x00, 0x00, 0x01, 0x00, 0xFF}));
}

TEST_F(Rs485SysLoad, TheSendBlockCarriesTheDataAndTheirChecksum) {
  StartLoader();
  Answer({'+'});
  // Old output of the module is read and dropped before the block goes out.
  for (uint8_t b : {'C', '1', '>'}) state->terminal.push_back(b);
  TJ5_DRIVER_CMD send = Block(CMD_SEND_SYS_BLOCK, 0x20000, 3, {1, 2, 3});
  EXPECT_EQ(Run(send), ST_OK);
  ASSERT_EQ(state->writes.size(), 1u);
  // 00+00+02+00+01+02+03 = 08, so the checksum is F8.
  EXPECT_EQ(Hex(state->writes[0]), Hex({0x21, 0x31, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x03, 0xF8}));
  // The queued leftovers were consumed before the acknowledgement was read.
  EXPECT_TRUE(state->terminal.empty());
}

TEST_F(Rs485SysLoad, ARefusingLoaderFailsTheBlockAfterTwoWrites) {
  StartLoader();
  Answer({'-'});
  TJ5_DRIVER_CMD send = Block(CMD_SEND_SYS_BLOCK, 0x20000, 4, {9, 9, 9, 9});
  EXPECT_EQ(Run(send), ST_TIME_OUT);
  // Two tries, each written once, and then ST_TIME_OUT.
  EXPECT_EQ(state->writes.size(), 2u);
  // One refusal, then '+': the second try succeeds.
  int writes = 0;
  state->onWrite = [&writes](const Bytes&) { return Bytes{static_cast<uint8_t>(++writes == 1 ? '-' : '+')}; };
  EXPECT_EQ(Run(send), ST_OK);
  EXPECT_EQ(writes, 2);
}

TEST_F(Rs485SysLoad, ASilentLoaderIsWaitedForTwiceAndInputThatNeverStopsIsNotOutwaited) {
  StartLoader();
  TJ5_DRIVER_CMD clear = Block(CMD_CLEAR_SYS_BLOCK, 0x100, 0);
  const DWORD before = gNow;
  EXPECT_EQ(Run(clear), ST_TIME_OUT);
  EXPECT_EQ(state->writes.size(), 2u);
  // The fake clock only advances through the server's sleeps, so the elapsed time measures how
  // long it waited.
  EXPECT_GE(gNow - before, 5000u) << "2500 ms for each try";
  EXPECT_LT(gNow - before, 5100u);
  state->writes.clear();
  state->chattering = true;
  EXPECT_EQ(Run(clear), ST_TIME_OUT);
  // Each read finds one more byte, so the line never goes quiet and neither try writes a block.
  EXPECT_TRUE(state->writes.empty()) << "no block into a line that does not go quiet";
}

TEST_F(Rs485SysLoad, ExitSendsItsArgumentAndRestoresTheLine) {
  struct Case {
    uint8_t reset;
    Bytes block;  // none for Reset 0
    uint8_t status;
  } cases[] = {
      {2, {0x21, 0x33, 0x01, 0x00, 0x00, 0x00, 0xFF}, ST_OK},
      {1, {0x21, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00}, ST_OK},
      {0, {}, ST_TIME_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reset));
    StartLoader();
    Answer({'+'});
    TJ5_DRIVER_CMD exit = Command(CMD_EXIT_SYS_LOAD);
    exit.Params[2] = c.reset;
    exit.Params[3] = 0x99;  // the byte after Reset
    EXPECT_EQ(Run(exit), c.status);
    if (c.block.empty()) {
      EXPECT_TRUE(state->writes.empty());
    } else {
      ASSERT_EQ(state->writes.size(), 1u);
      EXPECT_EQ(Hex(state->writes[0]), Hex(c.block));
    }
    // The byte after Reset is cleared, even when no block is sent.
    EXPECT_EQ(exit.Params[3], 0);
    // The line returns to 9600 and the loader counts as inactive in every case, including the
    // failed Reset 0.
    EXPECT_EQ(TermBaud(), 9600u);
    EXPECT_FALSE(server->SysLoaderActive());
    // The baud rate is set after the exit block went out.
    ASSERT_FALSE(state->requests.empty());
    EXPECT_EQ(state->requests.back().code, kDncComSetConfig);
  }
}

TEST_F(Rs485SysLoad, WithoutTheLoaderMemoryIsReadByDumpReadsOf128Bytes) {
  // Without the loader, 200 bytes are read by two dump exchanges of 128 and 72 bytes, at offsets
  // 0x30000 and 0x30080.
  const uint32_t address = 0x30000;
  state->exchange = [](Bytes& block) {
    // Dump answer: the offset stays, the data bytes are the low bytes of their addresses.
    const uint32_t offset = dnc::GetU32(block.data() + 6);
    // Address 0x30000 has low byte 0, so data byte i is expected to be i for all 200 bytes.
    for (size_t i = 0; i < block[5]; ++i) block[10 + i] = static_cast<uint8_t>(offset + i);
    return DWORD{ERROR_SUCCESS};
  };
  TJ5_DRIVER_CMD get = Block(CMD_GET_SYS_BLOCK, address, 200);
  EXPECT_EQ(Run(get), ST_OK);
  const std::vector<Bytes> blocks = state->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // Bus address 4, type 7, flag 0, Dmp_Dump, count, u32 offset.
  EXPECT_EQ(Hex(Bytes(blocks[0].begin(), blocks[0].begin() + 10)),
            Hex({4, 0, 7, 0, 1, 128, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(Hex(Bytes(blocks[1].begin(), blocks[1].begin() + 10)),
            Hex({4, 0, 7, 0, 1, 72, 0x80, 0x00, 0x03, 0x00}));
  Bytes expected(200);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Hex(Data(get, 200)), Hex(expected));
  EXPECT_TRUE(state->writes.empty());
}

TEST_F(Rs485SysLoad, AFailingDumpReadEndsTheReadWithItsStatus) {
  int calls = 0;
  state->exchange = [&calls](Bytes&) { return ++calls == 2 ? DWORD{ERROR_IO_DEVICE} : DWORD{ERROR_SUCCESS}; };
  TJ5_DRIVER_CMD get = Block(CMD_GET_SYS_BLOCK, 0, 270);
  EXPECT_EQ(Run(get), ST_TIME_OUT);
  EXPECT_EQ(calls, 2);
  TJ5_DRIVER_CMD tooLong = Block(CMD_GET_SYS_BLOCK, 0, 271);
  // Up to 270 bytes may be read without the loader; 271 is refused before any exchange, so the
  // call count stays at 2.
  EXPECT_EQ(Run(tooLong), ST_ILL_LEN);
  EXPECT_EQ(calls, 2);
}

TEST_F(Rs485SysLoad, TheLoaderReadsWithItsDataChecksum) {
  StartLoader();
  Bytes data(128);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
  uint8_t sum = 0;
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  int writes = 0;
  // The first answer's checksum is wrong; the second try gets the right one.
  state->onWrite = [&](const Bytes&) {
    Bytes a = data;
    a.push_back(static_cast<uint8_t>(++writes == 1 ? sum + 1 : sum));
    return a;
  };
  TJ5_DRIVER_CMD get = Block(CMD_GET_SYS_BLOCK, 0x00012345, 128);
  EXPECT_EQ(Run(get), ST_OK);
  ASSERT_EQ(state->writes.size(), 2u);
  // 45+23+01+00 = 69, so the checksum is 97.
  EXPECT_EQ(Hex(state->writes[0]), Hex({0x21, 0x32, 0x45, 0x23, 0x01, 0x00, 0x97}));
  EXPECT_EQ(Hex(Data(get, 128)), Hex(data));
  EXPECT_TRUE(state->Blocks().empty()) << "no DNC command while the loader runs";
  // Bytes missing: both tries fail.
  state->onWrite = [](const Bytes&) { return Bytes(50, 0); };
  EXPECT_EQ(Run(get), ST_TIME_OUT);
  TJ5_DRIVER_CMD tooLong = Block(CMD_GET_SYS_BLOCK, 0, 257);
  // With the loader running, reads are limited to 256 bytes.
  EXPECT_EQ(Run(tooLong), ST_ILL_LEN);
}

TEST_F(Rs485SysLoad, InitSwitchesTheAxisIntoRemoteMode) {
  uint8_t mode = 0;
  state->exchange = [&mode](Bytes& block) {
    // Only bus address 4 answers; axis 3 becomes address 5 and fails.
    if (block[0] != 4) return DWORD{ERROR_IO_DEVICE};  // only axis 2 is on the line
    if (block[2] == LeseStatus) block[6] = mode;
    // The fake keeps the mode the server sets and reports it on the next status read.
    if (block[2] == LadeFunktion && block[4] == F_Set_Betriebsart) mode = block[6];
    return DWORD{ERROR_SUCCESS};
  };
  TJ5_DRIVER_CMD init = Command(CMD_INIT_SYS_LOAD, 2);
  EXPECT_EQ(Run(init), ST_OK);
  EXPECT_EQ(mode, BA_REMOTE);
  TJ5_DRIVER_CMD absent = Command(CMD_INIT_SYS_LOAD, 3);
  EXPECT_EQ(Run(absent), ST_TIME_OUT);
}

TEST_F(Rs485SysLoad, LargerBlocksThanTheBufferAreRefused) {
  StartLoader();
  Answer({'+'});
  TJ5_DRIVER_CMD send = Block(CMD_SEND_SYS_BLOCK, 0, 257);
  EXPECT_EQ(Run(send), ST_ILL_LEN);
  EXPECT_TRUE(state->writes.empty());
  TJ5_DRIVER_CMD full = Block(CMD_SEND_SYS_BLOCK, 0, 256, Bytes(256, 0x01));
  EXPECT_EQ(Run(full), ST_OK);
  ASSERT_EQ(state->writes.size(), 1u);
  // 263 bytes are 2 leading bytes, 4 address bytes, 256 data bytes and a checksum. The data sum to
  // 0x100, so the low byte and the checksum are both 00.
  EXPECT_EQ(state->writes[0].size(), 263u);
  EXPECT_EQ(state->writes[0].back(), 0x00) << "256 x 01 sum to 00";
}

}  // namespace

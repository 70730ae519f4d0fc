// Every command code through a real server process (dncsim with simulated axes) and the client
// library, as a client program would use them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/dnc_client.hpp"
#include "core/dnc_record.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

// Each test starts its own dncsim process under the name KD_E2E, with axes 1 to 3 of CNC 1, and
// opens a client on it. The trace and log files live in the temp directory and are named from the
// test namespace's prefix, so tests that run side by side do not share them.
class SimServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(BuiltProgram("dncsim"),
                             {"-s", "KD_E2E", "-n", "4", "--axes", "1:1-3", "--mode-pause", "0", "--trace", trace}, log));
    // Polls up to 1000 times at 10 ms, about 10 seconds, for the server to report itself alive; if
    // it never does, the Open assertion below fails the test.
    for (int t = 0; t < 1000 && !dnc_client_server_alive("KD_E2E"); ++t) Sleep(10);
    ASSERT_EQ(client.Open("KD_E2E"), DNC_CLIENT_OK);
  }
  // The client is closed before the server gets SIGTERM (waiting up to 5000 ms), and only then are
  // the trace and log files removed.
  void TearDown() override {
    client.Close();
    server.Stop(SIGTERM, 5000);
    std::filesystem::remove(trace);
    std::filesystem::remove(log);
  }
  // The record is taken by value, so the caller's record stays as it was built and the answered
  // copy is returned. A failed submit is only an EXPECT, so the test goes on with whatever came
  // back.
  dnc::Record Submit(dnc::Record r) {
    EXPECT_EQ(client.Submit(r, 10000), DNC_CLIENT_OK);
    return r;
  }
  // Zero-filled record with status 0xEE, so an answer that leaves the status unset shows up. CNC
  // goes at 2 and axis at 3; DNC commands move these, putting Control at 2.
  static dnc::Record Cmd(uint8_t code, uint8_t cnc = 1, uint8_t axis = 1) {
    dnc::Record r{};
    r[0] = code;
    r[1] = 0xEE;
    r[2] = cnc;
    r[3] = axis;
    return r;
  }

  // ns must be declared before trace and log, because members are initialised in declaration order
  // and both use ns.Prefix().
  ScopedTestNamespace ns;
  std::string trace = (std::filesystem::temp_directory_path() / (ns.Prefix() + "-trace.txt")).string();
  std::string log = (std::filesystem::temp_directory_path() / (ns.Prefix() + "-dncsim.log")).string();
  TestProgram server;
  dnc::Client client;
};

TEST_F(SimServerProcess, AllNineteenCommandCodes) {
  // Codes 0, 1, 2, 4, 11, 12 and 14 need nothing beyond CNC 1 and axis 1. Code 19 must come back
  // with status 0xEE unchanged.
  for (uint8_t code : {0, 1, 2, 4, 11, 12, 14}) EXPECT_EQ(Submit(Cmd(code))[1], ST_OK) << int(code);
  EXPECT_EQ(Submit(Cmd(19))[1], 0xEE) << "above 18: status untouched";

  EXPECT_EQ(Submit(Cmd(CMD_START_TRACE))[1], ST_OK);

  dnc::Record info = Cmd(CMD_DNC_COMMAND);
  info[2] = 0;  // Control
  info[3] = 1;  // Cnc
  info[4] = 2;  // Axis
  info[6] = LeseInfo;
  info = Submit(info);
  EXPECT_EQ(info[1], ST_OK);
  // The answer data starts at 8: two bytes plus two 4-byte words make 10, so the axis name starts
  // at 8 + 10 = 18.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[18]), 8), "SIM AXIS");

  // Writes the 4-byte value 0xCAFE0042 to handle 0x0011 of axis 2, and the GetHandleVal below must
  // read the same value back.
  dnc::Record set = Cmd(CMD_SET_HANDLE_VAL, 1, 2);
  dnc::PutU16(&set[4], 0x0011);
  set[8] = 4;  // width
  dnc::PutU32(&set[10], 0xCAFE0042u);
  EXPECT_EQ(Submit(set)[1], ST_OK);
  dnc::Record get = Cmd(CMD_GET_HANDLE_VAL, 1, 2);
  dnc::PutU16(&get[4], 0x0011);
  get[8] = 4;
  get = Submit(get);
  EXPECT_EQ(get[1], ST_OK);
  EXPECT_EQ(dnc::GetU32(&get[10]), 0xCAFE0042u);

  dnc::Record out = Cmd(CMD_TERMINAL_OUT, 1, 3);
  dnc::PutU16(&out[4], 5);
  std::memcpy(&out[8], "hi\0xy", 5);
  out = Submit(out);
  EXPECT_EQ(out[1], ST_OK);
  // TerminalOut stops at the 0 byte, so only 2 of the 5 bytes count; TermBinOut below counts all
  // 5.
  EXPECT_EQ(dnc::GetU16(&out[6]), 2);
  dnc::Record bin = Cmd(CMD_TERM_BIN_OUT, 1, 3);
  dnc::PutU16(&bin[4], 5);
  std::memcpy(&bin[8], "hi\0xy", 5);
  EXPECT_EQ(dnc::GetU16(&Submit(bin)[6]), 5);
  // dncsim's axes start with their prompt and echo what they get, but the 0 byte.
  dnc::Record in = Cmd(CMD_TERMINAL_IN, 1, 3);
  dnc::PutU16(&in[4], 100);
  in = Submit(in);
  EXPECT_EQ(in[1], ST_OK);
  // Prompt "C1A3> " (6) + "hi" from TerminalOut (2) + "hixy" from TermBinOut without its 0 byte
  // (4) = 12.
  ASSERT_EQ(dnc::GetU16(&in[6]), 12);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&in[8]), 12), "C1A3> hihixy");
  dnc::Record again = Cmd(CMD_TERMINAL_IN, 1, 3);
  dnc::PutU16(&again[4], 100);
  again = Submit(again);
  EXPECT_EQ(again[1], ST_OK);
  EXPECT_EQ(dnc::GetU16(&again[6]), 0) << "the axis printed nothing more";

  // List load of CNC 1: the count 3 goes at 4 and the axes 1, 2 and 3 at 6 to 8. Axis 0 in the
  // commands that follow addresses the whole list.
  dnc::Record init = Cmd(CMD_INIT_SYS_LOAD, 1, 0);
  init[4] = 3;
  init[6] = 1, init[7] = 2, init[8] = 3;
  EXPECT_EQ(Submit(init)[1], ST_OK);
  EXPECT_EQ(Submit(Cmd(CMD_START_SYS_LOAD))[1], ST_OK);
  dnc::Record send = Cmd(CMD_SEND_SYS_BLOCK, 1, 0);
  dnc::PutU32(&send[4], 0x4000);
  dnc::PutU16(&send[8], 200);
  // The 200 block bytes run from 255 down to 56.
  for (int i = 0; i < 200; ++i) send[10 + i] = static_cast<uint8_t>(255 - i);
  EXPECT_EQ(Submit(send)[1], ST_OK);
  dnc::Record read = Cmd(CMD_GET_SYS_BLOCK, 1, 2);
  dnc::PutU32(&read[4], 0x4000);
  dnc::PutU16(&read[8], 200);
  read = Submit(read);
  EXPECT_EQ(read[1], ST_OK);
  EXPECT_EQ(std::memcmp(&read[10], &send[10], 200), 0) << "axis 2 got the block of the list load";
  dnc::Record clear = Cmd(CMD_CLEAR_SYS_BLOCK, 1, 0);
  dnc::PutU32(&clear[4], 0x4000);
  EXPECT_EQ(Submit(clear)[1], ST_OK);
  dnc::Record exit = Submit(Cmd(CMD_EXIT_SYS_LOAD, 1, 0));
  EXPECT_EQ(exit[1], ST_OK);
  // The answer repeats the count at 5 and the list at 6 to 8.
  EXPECT_EQ(exit[5], 3);
  EXPECT_EQ(exit[6], 1);
  EXPECT_EQ(exit[7], 2);
  EXPECT_EQ(exit[8], 3) << "no axis failed";

  // The StartTrace command started the trace with everything on.
  std::ifstream f(trace);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Modus 65535 has all 16 bits set.
  EXPECT_NE(text.find(" Trace gestartet : Modus = 65535.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("InitSysLoad  : C:01 A:00 Anz-Liste:3 01 02 03  Status:Ok\n"), std::string::npos) << text;
}

// Each of three forked clients uses its own axis (1 to 3) and handle 0x0020, with 200 rounds of
// writing and reading back id * 1000 + i; for example, child 2 in round 5 expects 2005. Exit codes
// 1, 2 and 3 tell whether the set, the get or the comparison failed.
TEST_F(SimServerProcess, SeveralClientProcessesShareTheSimulatedAxes) {
  // Each child is its own client process and reads and writes its own handle.
  std::vector<pid_t> children;
  for (uint32_t id = 1; id <= 3; ++id) {
    children.push_back(ForkChild([id] {
      dnc::Client c("KD_E2E");
      for (uint32_t i = 0; i < 200; ++i) {
        dnc::Record set = Cmd(CMD_SET_HANDLE_VAL, 1, static_cast<uint8_t>(id));
        dnc::PutU16(&set[4], 0x0020);
        set[8] = 4;
        dnc::PutU32(&set[10], id * 1000 + i);
        if (c.Submit(set, 10000) != DNC_CLIENT_OK || set[1] != ST_OK) return 1;
        dnc::Record get = Cmd(CMD_GET_HANDLE_VAL, 1, static_cast<uint8_t>(id));
        dnc::PutU16(&get[4], 0x0020);
        get[8] = 4;
        if (c.Submit(get, 10000) != DNC_CLIENT_OK || get[1] != ST_OK) return 2;
        if (dnc::GetU32(&get[10]) != id * 1000 + i) return 3;
      }
      return 0;
    }));
  }
  for (pid_t c : children) EXPECT_EQ(WaitChild(c, 60000), 0);
}

}  // namespace

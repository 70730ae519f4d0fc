// The fieldbus executor against simulated axes: every command code, its failure path, system
// loading with axis lists and flash waits, and counts that point past the record.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/test_support.h"
#include "core/dnc_trace_log.h"
#include "sim/sim_server.h"

namespace {

// Drives TSimServer::ExecuteCommand with driver command records built by hand, then checks three
// things: the status, the bytes written back into the record, and what the simulated axes on a
// TSimModuleBus saw. The Executor fixture gives every test the same start: axes 1 to 3 of cnc 1 in
// BA_REMOTE, one busy flash poll each, and no mode-change pause. Run hands the server a copy and
// returns it as modified. Record marks Status with 0xEE so an unwritten status shows. At reaches
// fields by raw byte offsets taken from the rec:: constants. The system-load commands depend on
// order: INIT_SYS_LOAD comes before send, get and clear, and EXIT_SYS_LOAD ends the load; the
// server keeps the axis list between these commands.
uint8_t* At(TJ5_DRIVER_CMD& r, size_t offset) { return reinterpret_cast<uint8_t*>(&r) + offset; }

// Writes the cnc into Params[0] and the axis into Params[1], which is where the non-DNC commands
// read them. Every other byte stays zero from the value-initialisation of r.
TJ5_DRIVER_CMD Record(uint8_t cmd, uint8_t cnc, uint8_t axis) {
  TJ5_DRIVER_CMD r{};
  r.Cmd = cmd;
  r.Status = 0xEE;  // never a status the executor returns: shows whether it was written
  r.Params[0] = cnc;
  r.Params[1] = axis;
  return r;
}

class Executor : public ::testing::Test {
 protected:
  // BA_REMOTE gives INIT_SYS_LOAD a mode to switch away from and EXIT_SYS_LOAD with Reset 0 a mode
  // to come back to. flashBusyPolls = 1 makes each flash wait cost two LeseStatus commands, one
  // busy and one finished, which is where the count of 6 for three chunks comes from.
  void SetUp() override {
    for (uint8_t a = 1; a <= 3; ++a) {
      bus.Add(1, a).SetMode(BA_REMOTE);
      bus.Find(1, a)->config.flashBusyPolls = 1;
    }
    server.SetModeChangePause(0);
  }
  TSimAxisModule& Axis(uint8_t a) { return *bus.Find(1, a); }
  // The record is taken by value and the changed copy is returned, so a test can keep its original
  // and compare the two byte for byte.
  TJ5_DRIVER_CMD Run(TJ5_DRIVER_CMD r) {
    server.ExecuteCommand(r);
    return r;
  }

  ScopedTestNamespace ns;
  TSimModuleBus bus;
  // Members are built in declaration order, so ns and traceFile exist before server takes
  // traceFile.c_str(). The prefix from ns gives each test namespace its own file name in the temp
  // directory.
  std::string traceFile = (std::filesystem::temp_directory_path() / (ns.Prefix() + "-trace.txt")).string();
  // The server holds bus by reference, so bus must be declared above it and must outlive it; the
  // declaration order here ensures both.
  TSimServer server{"KD_EXEC", 2, nullptr, traceFile.c_str(), bus};
};

TEST_F(Executor, AcceptedCodesAnswerOkAndUnknownCodesKeepTheirStatus) {
  // These codes answer ST_OK without sending anything to an axis. Filling Params past the cnc and
  // axis bytes with 0x5A lets memcmp catch any byte the executor writes.
  for (uint8_t code : {0, 1, 2, 4, 11, 12, 14}) {
    TJ5_DRIVER_CMD before = Record(code, 1, 1);
    std::memset(before.Params + 2, 0x5A, sizeof before.Params - 2);
    TJ5_DRIVER_CMD after = Run(before);
    EXPECT_EQ(after.Status, ST_OK) << int(code);
    EXPECT_EQ(std::memcmp(after.Params, before.Params, sizeof before.Params), 0) << int(code);
  }
  // Codes 19 and 200 are not handled: the 0xEE marker survives, so the executor never wrote a
  // status for them.
  for (uint8_t code : {19, 200}) EXPECT_EQ(Run(Record(code, 1, 1)).Status, 0xEE) << int(code);
  EXPECT_EQ(Axis(1).TotalCommands(), 0u) << "none of these reaches the link";
}

TEST_F(Executor, DncCommandGoesToTheAxisAndCountsStatistics) {
  // A DNC command carries its cnc and axis in the Dnc view, so the 0, 0 given to Record are
  // overwritten through r.Dnc.
  TJ5_DRIVER_CMD r = Record(CMD_DNC_COMMAND, 0, 0);
  r.Dnc.Cnc = 1;
  r.Dnc.Axis = 2;
  r.Dnc.Type = LeseInfo;
  r = Run(r);
  EXPECT_EQ(r.Status, ST_OK);
  EXPECT_EQ(r.Dnc.AnswerAxis, 2);
  EXPECT_EQ(r.Dnc.SubType, 1) << "Typ at record offset 8";
  EXPECT_EQ(r.Dnc.Count, BA_REMOTE) << "Mode at record offset 9";
  EXPECT_EQ(std::memcmp(r.Dnc.Data + 8, "SIM AXIS", 8), 0) << "Name at record offset 18";
  // The same record is sent again, now to an axis that does not exist. This makes two commands for
  // the statistic, of which only this ST_ILL_AXIS one counts as an error.
  r.Dnc.Axis = 9;  // no such axis
  EXPECT_EQ(Run(r).Status, ST_ILL_AXIS);
  KD_DNC_STAT_PARS s;
  ASSERT_TRUE(server.GetStatistic(s));
  EXPECT_EQ(s.Commands, 2u);
  EXPECT_EQ(s.Errors, 1u);
}

TEST_F(Executor, HandleValuesRoundTripWithEightByteWordsReversed) {
  // The value goes in as native double bytes and is compared as native bytes on both sides: once
  // in the module's stored handle, once in the GET answer. Any word reordering the executor
  // applies on the way in and out therefore has to cancel out for 2.5 to come back.
  TJ5_DRIVER_CMD set = Record(CMD_SET_HANDLE_VAL, 1, 3);
  dnc::PutU16(set.Handle.HandleWord, 0x0305);
  dnc::PutU16(set.Handle.Index, 2);
  set.Handle.Width = 8;
  const double value = 2.5;
  std::memcpy(set.Handle.Value, &value, 8);
  EXPECT_EQ(Run(set).Status, ST_OK);
  auto stored = Axis(3).HandleValue(0x0305, 2);
  ASSERT_TRUE(stored.has_value());
  double got;
  std::memcpy(&got, stored->data(), 8);
  EXPECT_EQ(got, 2.5) << "the module received the value it was meant to";

  TJ5_DRIVER_CMD get = Record(CMD_GET_HANDLE_VAL, 1, 3);
  dnc::PutU16(get.Handle.HandleWord, 0x0305);
  dnc::PutU16(get.Handle.Index, 2);
  get.Handle.Width = 8;
  get = Run(get);
  EXPECT_EQ(get.Status, ST_OK);
  std::memcpy(&got, get.Handle.Value, 8);
  EXPECT_EQ(got, 2.5);

  // A width of 9 is refused with ST_ILL_LEN. For GET, Params[1] is the axis byte, so setting it to
  // 7 points at a missing axis.
  set.Handle.Width = 9;
  EXPECT_EQ(Run(set).Status, ST_ILL_LEN);
  get.Params[1] = 7;  // no such axis
  EXPECT_EQ(Run(get).Status, ST_ILL_AXIS);
}

TEST_F(Executor, TerminalOutSendsBytesThroughHandle124) {
  // count is what the record claims to carry, handled is the TermDone value written back, and
  // received is what the axis got. TERMINAL_OUT stops at the NUL: with "AB\0C" and count 4,
  // handled is 2 and the axis gets "AB". TERM_BIN_OUT passes all 4 bytes. With a count of 2, only
  // "xy" of "xyz" is sent. The 272 bytes are the most the record holds, one less than the 273
  // refused later.
  struct Case {
    uint8_t cmd;
    std::string bytes;
    uint16_t count;
    uint16_t handled;
    std::string received;
  } cases[] = {
      {CMD_TERMINAL_OUT, std::string("AB\0C", 4), 4, 2, "AB"},
      {CMD_TERM_BIN_OUT, std::string("AB\0C", 4), 4, 4, std::string("AB\0C", 4)},
      {CMD_TERMINAL_OUT, "xyz", 2, 2, "xy"},
      {CMD_TERM_BIN_OUT, std::string(272, 'q'), 272, 272, std::string(272, 'q')},  // the whole record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received.size());
    // Clearing the axis's input makes each case compare only the bytes it sent itself.
    Axis(1).ClearTerminalInput();
    TJ5_DRIVER_CMD r = Record(c.cmd, 1, 1);
    dnc::PutU16(At(r, rec::TermCount), c.count);
    std::memcpy(At(r, rec::TermData), c.bytes.data(), c.bytes.size());
    r = Run(r);
    EXPECT_EQ(r.Status, ST_OK);
    EXPECT_EQ(dnc::GetU16(At(r, rec::TermDone)), c.handled);
    EXPECT_EQ(Axis(1).TerminalInput(), c.received);
  }
  // A byte whose transfer fails ends the command; it counts as handled.
  TJ5_DRIVER_CMD fail = Record(CMD_TERMINAL_OUT, 1, 9);  // no such axis
  dnc::PutU16(At(fail, rec::TermCount), 3);
  std::memcpy(At(fail, rec::TermData), "abc", 3);
  fail = Run(fail);
  EXPECT_EQ(fail.Status, ST_ILL_AXIS);
  EXPECT_EQ(dnc::GetU16(At(fail, rec::TermDone)), 1) << "the failed byte counts as handled";
}

TEST_F(Executor, TerminalInDeliversWhatTheAxisPrintedUpToTheWantedCount) {
  // The count of 100 is only an upper bound: TermDone reports the 5 bytes the axis actually
  // printed.
  Axis(2).PushTerminalOutput("hello");
  TJ5_DRIVER_CMD r = Record(CMD_TERMINAL_IN, 1, 2);
  dnc::PutU16(At(r, rec::TermCount), 100);
  r = Run(r);
  EXPECT_EQ(r.Status, ST_OK);
  EXPECT_EQ(dnc::GetU16(At(r, rec::TermDone)), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(At(r, rec::TermData)), 5), "hello");

  Axis(2).PushTerminalOutput("world");
  TJ5_DRIVER_CMD few = Record(CMD_TERMINAL_IN, 1, 2);
  dnc::PutU16(At(few, rec::TermCount), 3);
  few = Run(few);
  EXPECT_EQ(dnc::GetU16(At(few, rec::TermDone)), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(At(few, rec::TermData)), 3), "wor");

  TJ5_DRIVER_CMD empty = Record(CMD_TERMINAL_IN, 1, 2);
  dnc::PutU16(At(empty, rec::TermCount), 100);
  // GetTickCount is read around Run to check that an answer with nothing to deliver takes at least
  // 50 ms.
  DWORD t0 = GetTickCount();
  empty = Run(empty);
  EXPECT_GE(GetTickCount() - t0, 50u) << "an empty answer is held back so polling clients do not spin";
  EXPECT_EQ(empty.Status, ST_OK);
  EXPECT_EQ(dnc::GetU16(At(empty, rec::TermDone)), 0);

  // Params[1] is the axis byte; axis 9 does not exist, so the answer is ST_ILL_AXIS.
  empty.Params[1] = 9;
  EXPECT_EQ(Run(empty).Status, ST_ILL_AXIS);
}

// A count of bytes that the record is to carry but cannot hold refuses the command whole: status
// IllLen, no telegram, not one byte of the record changed. With an axis list as without one.
TEST_F(Executor, CountsPastTheRecordAreRefusedWholeAndTouchNothing) {
  // Each count is one past what the record holds, or the 16-bit maximum. TermCount 273 is one past
  // the 272 bytes accepted above; SysCount 271 is one past the 270 accepted in the chunked load.
  struct Case {
    uint8_t cmd;
    size_t countOffset;
    uint16_t count;
  } cases[] = {
      {CMD_TERMINAL_OUT, rec::TermCount, 273},    {CMD_TERMINAL_OUT, rec::TermCount, 0xFFFF},
      {CMD_TERM_BIN_OUT, rec::TermCount, 273},    {CMD_SEND_SYS_BLOCK, rec::SysCount, 271},
      {CMD_SEND_SYS_BLOCK, rec::SysCount, 0xFFFF}, {CMD_GET_SYS_BLOCK, rec::SysCount, 271},
      {CMD_GET_SYS_BLOCK, rec::SysCount, 0xFFFF},
  };
  // This INIT record has axis byte 0 and a list of axes 1 and 2. The second pass of the loop runs
  // after it, so every refusal is checked on the list path as well.
  TJ5_DRIVER_CMD init = Record(CMD_INIT_SYS_LOAD, 1, 0);
  *At(init, rec::ListLen) = 2;
  At(init, rec::List)[0] = 1;
  At(init, rec::List)[1] = 2;
  for (bool withList : {false, true}) {
    if (withList) {
      ASSERT_EQ(Run(init).Status, ST_OK);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "cmd " << int(c.cmd) << " count " << c.count << " list " << withList);
      TJ5_DRIVER_CMD before = Record(c.cmd, 1, 1);
      // The pattern i*13+1 makes every byte of Params from index 2 distinct, so a partial
      // overwrite cannot go unnoticed. Bytes 0 and 1 keep cnc 1 and axis 1. The count is written
      // over part of the pattern afterwards.
      for (size_t i = 2; i < sizeof before.Params; ++i) before.Params[i] = static_cast<uint8_t>(i * 13 + 1);
      dnc::PutU16(At(before, c.countOffset), c.count);
      // Both axes are reset so that the sum below counts only what this one command sent, whether
      // or not the list is active.
      Axis(1).ResetCounts();
      Axis(2).ResetCounts();
      TJ5_DRIVER_CMD after = Run(before);
      EXPECT_EQ(after.Status, ST_ILL_LEN);
      EXPECT_EQ(std::memcmp(after.Params, before.Params, sizeof before.Params), 0);
      EXPECT_EQ(Axis(1).TotalCommands() + Axis(2).TotalCommands(), 0u);
      EXPECT_TRUE(Axis(1).TerminalInput().empty());
    }
  }
  EXPECT_EQ(server.AxisList(), (std::vector<uint8_t>{1, 2})) << "a refused command leaves the list alone";

  // The Terminal In count is only the most the client takes: any count is fine.
  Axis(2).PushTerminalOutput("hello");
  // The same 0xFFFF count refused for output is accepted here, and TermDone is 5, the length of
  // what was queued.
  TJ5_DRIVER_CMD in = Record(CMD_TERMINAL_IN, 1, 2);
  dnc::PutU16(At(in, rec::TermCount), 0xFFFF);
  in = Run(in);
  EXPECT_EQ(in.Status, ST_OK);
  EXPECT_EQ(dnc::GetU16(At(in, rec::TermDone)), 5);
}

TEST_F(Executor, SystemLoadWithoutAListSwitchesModesAndLoadsInChunks) {
  // Axis byte 1 with no list takes the single-axis path; the axis is expected to end up in
  // BA_SYSTEM_LOADER.
  TJ5_DRIVER_CMD init = Record(CMD_INIT_SYS_LOAD, 1, 1);
  EXPECT_EQ(Run(init).Status, ST_OK);
  EXPECT_EQ(Axis(1).Mode(), BA_SYSTEM_LOADER);

  // 300 bytes at A: chunks of 128, 128 and 44 at A, A+128, A+256, each with a flash wait.
  const uint32_t address = 0x10000;
  TJ5_DRIVER_CMD send = Record(CMD_SEND_SYS_BLOCK, 1, 1);
  dnc::PutU32(At(send, rec::SysAdr), address);
  dnc::PutU16(At(send, rec::SysCount), 270);  // the record holds at most 270 bytes
  // i*7 is truncated to a byte, so every position gets a known value that ReadDump can check one
  // by one.
  for (size_t i = 0; i < 270; ++i) At(send, rec::SysData)[i] = static_cast<uint8_t>(i * 7);
  Axis(1).ResetCounts();
  EXPECT_EQ(Run(send).Status, ST_OK);
  EXPECT_EQ(Axis(1).CommandCount(LadeDumpDaten), 3u) << "128 + 128 + 14";
  EXPECT_EQ(Axis(1).CommandCount(LeseStatus), 6u) << "each flash wait: one busy poll, one finished";
  // ReadDump reads the module's Dmp_Dump memory directly rather than through the executor, so it
  // checks what actually landed at the address.
  std::vector<uint8_t> loaded = Axis(1).ReadDump(Dmp_Dump, address, 270);
  ASSERT_EQ(loaded.size(), 270u);
  for (size_t i = 0; i < 270; ++i) ASSERT_EQ(loaded[i], static_cast<uint8_t>(i * 7)) << i;

  dnc::PutU16(At(send, rec::SysCount), 271);
  Axis(1).ResetCounts();
  EXPECT_EQ(Run(send).Status, ST_ILL_LEN) << "longer than the record: refused, not clipped";
  EXPECT_EQ(Axis(1).TotalCommands(), 0u);

  // Reading 200 bytes from address + 10 takes two LeseDumpDaten chunks of 128 and 72. The result
  // must match the bytes loaded above, starting at offset 10.
  TJ5_DRIVER_CMD get = Record(CMD_GET_SYS_BLOCK, 1, 1);
  dnc::PutU32(At(get, rec::SysAdr), address + 10);
  dnc::PutU16(At(get, rec::SysCount), 200);
  Axis(1).ResetCounts();
  get = Run(get);
  EXPECT_EQ(get.Status, ST_OK);
  EXPECT_EQ(Axis(1).CommandCount(LeseDumpDaten), 2u) << "128 + 72";
  EXPECT_EQ(std::memcmp(At(get, rec::SysData), loaded.data() + 10, 200), 0);
  dnc::PutU16(At(get, rec::SysCount), 300);
  EXPECT_EQ(Run(get).Status, ST_ILL_LEN);

  // After the clear, the first 128 bytes at the address read back as 0xFF.
  TJ5_DRIVER_CMD clear = Record(CMD_CLEAR_SYS_BLOCK, 1, 1);
  dnc::PutU32(At(clear, rec::SysAdr), address);
  EXPECT_EQ(Run(clear).Status, ST_OK);
  EXPECT_EQ(Axis(1).ReadDump(Dmp_Dump, address, 128), std::vector<uint8_t>(128, 0xFF));

  TJ5_DRIVER_CMD exit = Record(CMD_EXIT_SYS_LOAD, 1, 1);
  *At(exit, rec::Reset) = 2;
  exit = Run(exit);
  EXPECT_EQ(exit.Status, ST_OK);
  EXPECT_EQ(*At(exit, rec::ExitListLen), 0);
  EXPECT_EQ(Axis(1).Mode(), BA_MODE_0);
  *At(exit, rec::Reset) = 0;
  Run(exit);
  EXPECT_EQ(Axis(1).Mode(), BA_REMOTE);
}

TEST_F(Executor, SystemLoadFailuresReportTimeOut) {
  // When axis 1 refuses the mode change, INIT answers ST_TIME_OUT. EXIT sent to the missing axis 9
  // also answers ST_TIME_OUT, not ST_ILL_AXIS as the other commands do.
  Axis(1).config.modeRefusal = TSimModeRefusal::AnswerStatus;
  EXPECT_EQ(Run(Record(CMD_INIT_SYS_LOAD, 1, 1)).Status, ST_TIME_OUT);
  EXPECT_EQ(Run(Record(CMD_EXIT_SYS_LOAD, 1, 9)).Status, ST_TIME_OUT) << "no such axis";

  // With a flash error on axis 2, both send and clear end in ST_TIME_OUT. With axis 9, clear and
  // get report the ST_ILL_AXIS status of their own transfer instead.
  Axis(2).config.flashResult = 5;  // flash error
  TJ5_DRIVER_CMD send = Record(CMD_SEND_SYS_BLOCK, 1, 2);
  dnc::PutU16(At(send, rec::SysCount), 10);
  EXPECT_EQ(Run(send).Status, ST_TIME_OUT);
  TJ5_DRIVER_CMD clear = Record(CMD_CLEAR_SYS_BLOCK, 1, 2);
  EXPECT_EQ(Run(clear).Status, ST_TIME_OUT);
  clear.Params[1] = 9;
  EXPECT_EQ(Run(clear).Status, ST_ILL_AXIS) << "the write's own status when it fails";
  TJ5_DRIVER_CMD get = Record(CMD_GET_SYS_BLOCK, 1, 9);
  dnc::PutU16(At(get, rec::SysCount), 10);
  EXPECT_EQ(Run(get).Status, ST_ILL_AXIS);
}

TEST_F(Executor, FlashStuckBusyEndsAfterFiveSeconds) {
  // With the flash kept busy, one byte, and so one chunk, is enough. The send must take at least
  // kFlashTimeOutMs before it answers ST_TIME_OUT.
  Axis(3).config.flashBusyPolls = kSimFlashForever;
  TJ5_DRIVER_CMD send = Record(CMD_SEND_SYS_BLOCK, 1, 3);
  dnc::PutU16(At(send, rec::SysCount), 1);
  DWORD t0 = GetTickCount();
  EXPECT_EQ(Run(send).Status, ST_TIME_OUT);
  EXPECT_GE(GetTickCount() - t0, TFieldBusServer::kFlashTimeOutMs);
}

TEST_F(Executor, AxisListMarksAnAxisThatCannotSwitchAndSkipsItAfterwards) {
  // Axis 2 refuses the mode change, so its list entry gets bit 7 set (2 becomes 0x82) while the
  // status stays ST_OK. Axes 1 and 3 still switch.
  Axis(2).config.modeRefusal = TSimModeRefusal::AnswerStatus;
  TJ5_DRIVER_CMD init = Record(CMD_INIT_SYS_LOAD, 1, 0);
  *At(init, rec::ListLen) = 3;
  const uint8_t list[3] = {1, 2, 3};
  std::memcpy(At(init, rec::List), list, 3);
  EXPECT_EQ(Run(init).Status, ST_OK) << "failures show in the list only";
  const std::vector<uint8_t> marked = {1, 0x82, 3};
  EXPECT_EQ(server.AxisList(), marked);
  EXPECT_EQ(Axis(1).Mode(), BA_SYSTEM_LOADER);
  EXPECT_EQ(Axis(3).Mode(), BA_SYSTEM_LOADER);

  for (uint8_t a = 1; a <= 3; ++a) Axis(a).ResetCounts();
  // With axis byte 0 the active list is used. 200 bytes make two chunks each on axes 1 and 3, and
  // the marked axis 2 gets none.
  TJ5_DRIVER_CMD send = Record(CMD_SEND_SYS_BLOCK, 1, 0);
  dnc::PutU32(At(send, rec::SysAdr), 0x200);
  dnc::PutU16(At(send, rec::SysCount), 200);
  std::memset(At(send, rec::SysData), 0x3C, 200);
  EXPECT_EQ(Run(send).Status, ST_OK);
  EXPECT_EQ(Axis(1).CommandCount(LadeDumpDaten), 2u);
  EXPECT_EQ(Axis(3).CommandCount(LadeDumpDaten), 2u);
  EXPECT_EQ(Axis(2).CommandCount(LadeDumpDaten), 0u) << "the failed axis is skipped";
  EXPECT_EQ(Axis(3).ReadDump(Dmp_Dump, 0x200, 200), std::vector<uint8_t>(200, 0x3C));

  // An axis whose flash fails during the load is marked too, and the status stays Ok.
  Axis(3).config.flashResult = 6;
  // A flash error on axis 3 during the clear marks its entry too (3 becomes 0x83), and the command
  // still answers ST_OK.
  TJ5_DRIVER_CMD clear = Record(CMD_CLEAR_SYS_BLOCK, 1, 0);
  EXPECT_EQ(Run(clear).Status, ST_OK);
  const std::vector<uint8_t> marked2 = {1, 0x82, 0x83};
  EXPECT_EQ(server.AxisList(), marked2);

  TJ5_DRIVER_CMD exit = Record(CMD_EXIT_SYS_LOAD, 1, 0);
  // EXIT copies the marked list into the record: ExitListLen 3, then 1, 0x82, 0x83. It switches
  // only axis 1 back to BA_REMOTE and leaves the server's list empty.
  exit = Run(exit);
  EXPECT_EQ(exit.Status, ST_OK);
  EXPECT_EQ(*At(exit, rec::ExitListLen), 3);
  EXPECT_EQ(std::memcmp(At(exit, rec::List), marked2.data(), 3), 0);
  EXPECT_EQ(Axis(1).Mode(), BA_REMOTE);
  EXPECT_EQ(Axis(3).Mode(), BA_SYSTEM_LOADER) << "failed axes are left alone";
  EXPECT_TRUE(server.AxisList().empty());
}

TEST_F(Executor, StartTraceCommandOpensTheTraceOrAnswersTimeOut) {
  // Cnc and axis 0 are passed because START_TRACE reads neither. The trace then records the
  // IllAxis DNC command that follows, and StopTrace adds the closing line.
  TJ5_DRIVER_CMD start = Run(Record(CMD_START_TRACE, 0, 0));
  EXPECT_EQ(start.Status, ST_OK);
  EXPECT_TRUE(server.IsTraceActive());
  TJ5_DRIVER_CMD r = Record(CMD_DNC_COMMAND, 0, 0);
  r.Dnc.Cnc = 1;
  r.Dnc.Axis = 9;
  Run(r);
  server.StopTrace();
  std::ifstream f(traceFile);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" Trace gestartet : Modus = 65535.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DNC-Command  : C:01 A:09 LeseInfo  Status:IllAxis \n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Trace beendet !\n"), std::string::npos) << text;
  std::filesystem::remove(traceFile);

  // A trace path in a directory that does not exist makes START_TRACE answer ST_TIME_OUT and
  // leaves the trace inactive.
  TSimServer noTrace("KD_EXEC2", 1, nullptr, "/nonexistent-dir/trace.txt", bus);
  TJ5_DRIVER_CMD fail = Record(CMD_START_TRACE, 0, 0);
  noTrace.ExecuteCommand(fail);
  EXPECT_EQ(fail.Status, ST_TIME_OUT);
  EXPECT_FALSE(noTrace.IsTraceActive());
}

TEST_F(Executor, RepeatsOfTheLinkAreCountedAndTraced) {
  // Axis 1 times out on its next two commands, and three repeats are allowed per time-out. The
  // command therefore ends ST_OK, the statistic shows 2 repeats and no errors, and the
  // TRACE_REPEATS trace shows "R=2".
  server.SetRepeatsPerTimeOut(3);
  Axis(1).config.timeOutNext = 2;
  ASSERT_TRUE(server.StartTrace(TRACE_REPEATS));
  TJ5_DRIVER_CMD r = Record(CMD_DNC_COMMAND, 0, 0);
  r.Dnc.Cnc = 1;
  r.Dnc.Axis = 1;
  r.Dnc.Type = LeseStatus;
  r.Dnc.SubType = S_Get_Betriebsart;
  r.Dnc.Count = 1;
  EXPECT_EQ(Run(r).Status, ST_OK);
  server.StopTrace();
  KD_DNC_STAT_PARS s;
  server.GetStatistic(s);
  EXPECT_EQ(s.Repeats, 2u);
  EXPECT_EQ(s.Errors, 0u);
  std::ifstream f(traceFile);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Status:Ok->R=2 "), std::string::npos) << text;
  std::filesystem::remove(traceFile);
}

}  // namespace

// The Profibus trace's lines: the date-time and command-number prefix, the error and abort
// lines, and the message dumps decoded by their command, written out by hand.
#include "pbus/pbus_drv_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

// Ticks returns one fixed count and NoSleep does nothing, so any sleep through the hook returns at
// once; with FixedTime every trace line gets the same date-time prefix and the expected text can
// be written out literally.
DWORD Ticks() { return 5000; }
void NoSleep(DWORD) {}
// 3 February 2027, 04:05:06,007.
void FixedTime(SYSTEMTIME* t) { *t = SYSTEMTIME{2027, 2, 3, 3, 4, 5, 6, 7}; }
// SetUp installs this hook before the trace is constructed, and TearDown clears it again so the
// fixed clock stays within this fixture.
const TClockHook kClock{Ticks, NoSleep, FixedTime};

// Each test gets its own mkdtemp directory, and the trace is made from a file name and that
// directory; Text reads the whole file back for comparison.
struct TraceFile : ::testing::Test {
  std::string dir;
  TPBusDrvTrace* trace = nullptr;
  void SetUp() override {
    SetClockHook(&kClock);
    char pattern[] = "/tmp/pbus_trace_XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so dir is taken from pattern only after the
    // call succeeded.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    trace = new TPBusDrvTrace("KD_PBUS_CLASS2_SERVER.TXT", dir);
  }
  void TearDown() override {
    // The trace is deleted before its file is removed, and the file goes before rmdir, which only
    // removes an empty directory.
    delete trace;
    std::remove((dir + "/KD_PBUS_CLASS2_SERVER.TXT").c_str());
    rmdir(dir.c_str());
    SetClockHook(nullptr);
  }
  std::string Text() { return ReadFile(dir + "/KD_PBUS_CLASS2_SERVER.TXT"); }
};

// The prefix for the fixed time is day.month.year hour:minute:second,milliseconds, then "#" and
// the command count; P1 follows exactly one counted command.
constexpr const char* P0 = "03.02.2027 04:05:06,007 # 0 ";
constexpr const char* P1 = "03.02.2027 04:05:06,007 # 1 ";

TEST_F(TraceFile, TextAndErrorLines) {
  // The trace is not started yet: this count is not kept and the line is not written, so the file
  // starts with a P0 line.
  trace->CountCommand();  // closed: not counted
  trace->WriteLine("lost");
  ASSERT_TRUE(trace->StartTrace());
  EXPECT_EQ(trace->FileName(), dir + "/KD_PBUS_CLASS2_SERVER.TXT");
  trace->WriteLine("DNC_Command : Ungültiges DNC Kommando !");
  trace->CountCommand();
  // The expected text below shows how status bytes are written: 0x00 gives "Kein Fehler !" with no
  // codes, 0x36 CON_AD, 0xFF CON_NEG, both with EC1 and EC2 as two lower-case hex digits; 0x83
  // gives only "Fehler f = 0x83".
  trace->WriteConfirmError("OpenConnection", 0x00, 0x11, 0x22);
  trace->WriteConfirmError("OpenConnection", 0x36, 0x01, 0xAB);
  trace->WriteConfirmError("KommandoBlockSenden", 0xFF, 0x80, 0x0F);
  trace->WriteConfirmError("AntwortBlockEmpfangen", 0x83, 0x01, 0x02);
  // The abort line adds its own " : " after the given text, which already ends in a colon, hence
  // the doubled colon expected.
  trace->WriteAbort("MSAC2M_Abort empfangen :", 0x01, 0x02, 0x3C);
  // The CIFDEV code is written in decimal with its sign.
  trace->WriteCifdevError(-20, "Board not initialized");
  const std::string p0 = P0, p1 = P1;
  EXPECT_EQ(Text(), p0 + "DNC_Command : Ungültiges DNC Kommando !\n" +
                        p1 + "OpenConnection : Kein Fehler !\n" +
                        p1 + "OpenConnection : Fehler CON_AD ; EC1 = 0x01 ; EC2 = 0xab\n" +
                        p1 + "KommandoBlockSenden : Fehler CON_NEG ; EC1 = 0x80 ; EC2 = 0x0f\n" +
                        p1 + "AntwortBlockEmpfangen : Fehler f = 0x83\n" +
                        p1 + "MSAC2M_Abort empfangen : : Loc = 0x01 ; Subnet = 0x02 ; Reason = 0x3c\n" +
                        p1 + "CIFDEF Error -20 : Board not initialized\n");
  // A new start truncates the file; the number runs on.
  ASSERT_TRUE(trace->StartTrace());
  // Only this line is in the file after the second start, and it still carries P1: the count
  // survived the restart.
  trace->WriteLine("x");
  EXPECT_EQ(Text(), p1 + "x\n");
  // Lines written after StopTrace are dropped, so the file keeps its one line.
  trace->StopTrace();
  trace->WriteLine("after the stop");
  EXPECT_EQ(Text(), p1 + "x\n");
}

TEST_F(TraceFile, MessageDumps) {
  // The third header byte is the length after the 8-byte header: 0x02 gives two data bytes, 0x0C
  // twelve (an 8-byte XHdr, then four data bytes), 0 the header alone. The tag's trailing space
  // gives the double space before the colon.
  struct Case {
    const char* what;
    const char* tag;
    std::vector<uint8_t> message;
    std::string expected;  // after the prefix
  } cases[] = {
      {"abort request: the abort mark, then two data bytes",
       "Req ", {0x03, 0x10, 0x02, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00},
       "Req  : Hdr = 03 10 02 00 00 00 2f 00 ; MSAC2M_Abort ; Data = 00 00 \n"},
      {"class-2 write: XHdr and the DNC block",
       "Req ", {0x03, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x21, 0x00, 0x08, 0x00, 0x5F, 0x00, 0x00, 0x04, 0x0A, 0x02,
                0x07, 0x01, 0x00, 0x07},
       "Req  : Hdr = 03 10 0c 00 00 00 21 00 ; MSAC2M_Read_Write : XHdr = 08 00 5f 00 00 04 0a 02 ; "
       "Data = 07 01 00 07 \n"},
      {"class-1 confirmation: named by its answer field, XHdr only",
       "Con ", {0x10, 0x03, 0x08, 0x05, 0x11, 0x00, 0x00, 0x00, 0x04, 0x00, 0x5E, 0x00, 0x00, 0x0A, 0x0A, 0x01},
       "Con  : Hdr = 10 03 08 05 11 00 00 00 ; MSAC1_Read_Write : XHdr = 04 00 5e 00 00 0a 0a 01 \n"},
      {"initiate: all data bytes plain",
       "Req ", {0x03, 0x10, 0x09, 0x00, 0x00, 0x00, 0x20, 0x00, 0x07, 0xC8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
       "Req  : Hdr = 03 10 09 00 00 00 20 00 ; MSAC2M_Initiate : Data = 07 c8 00 01 00 00 00 00 00 \n"},
      {"close indication with eight bytes: unknown command",
       "Con ", {0x10, 0x03, 0x08, 0x00, 0x00, 0x00, 0x2E, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
       "Con  : Hdr = 10 03 08 00 00 00 2e 00 ; Unknown Cmd : Data = 01 02 03 04 05 06 07 08 \n"},
      {"ln 0: the header alone",
       "Con ", {0x10, 0x03, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00},
       "Con  : Hdr = 10 03 00 00 21 00 00 00 \n"},
  };
  ASSERT_TRUE(trace->StartTrace());
  std::string expected;
  for (const Case& c : cases) {
    // No command is counted in this test, so every dump line has P0.
    trace->DumpMessage(c.tag, c.message.data(), c.message.size());
    expected += std::string(P0) + c.expected;
  }
  EXPECT_EQ(Text(), expected);
}

// The header claims 255 bytes after it, but only 255 - 8 = 247 were read, and the dump stops at
// the buffer's end.
TEST_F(TraceFile, AnUnrequestedMessageShowsNoMoreDataThanWasRead) {
  // 255 bytes read from the host mailbox, the header saying ln 255: 247 data bytes are shown.
  std::vector<uint8_t> mailbox(255, 0xA5);
  // Command byte 0x77 is not one the dump names, so "Unknown Cmd" precedes plain data.
  const uint8_t header[8] = {0x10, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x77, 0x00};
  std::copy(header, header + 8, mailbox.begin());
  ASSERT_TRUE(trace->StartTrace());
  trace->DumpMessage("HMB ", mailbox.data(), mailbox.size());
  std::string expected = std::string(P0) + "HMB  : Hdr = 10 03 ff 00 00 00 77 00 ; Unknown Cmd : Data = ";
  for (int i = 0; i < 247; ++i) expected += "a5 ";
  EXPECT_EQ(Text(), expected + "\n");
}

}  // namespace

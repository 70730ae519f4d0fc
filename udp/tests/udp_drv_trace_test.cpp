// The datagram trace file: every line type written out by hand, the time stamp, the byte dump
// limit, the cycle counter, and that nothing is written while the trace is stopped.
#include "udp/udp_drv_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/tests/udp_test_files.h"

namespace {

// A fake tick source handed to UdpDrvTrace so time stamps are exact. SetUp resets it to 5000
// before each test.
DWORD gTick = 0;
DWORD FakeTicks() { return gTick; }

// mDir is declared before mTrace, so the temporary directory exists before the trace is built with
// its path.
class UdpDrvTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mDir.Ok());
    gTick = 5000;
  }
  std::string Contents() const { return ReadFile(mDir.Path("TRACELOG.TXT")); }

  TempDir mDir;
  UdpDrvTrace mTrace{mDir.Path(""), FakeTicks};
};

TEST_F(UdpDrvTraceTest, FileIsTracelogInTheGivenDirectory) {
  EXPECT_EQ(mTrace.FileName(), mDir.Path("TRACELOG.TXT"));
  EXPECT_FALSE(mTrace.TraceActive());
  ASSERT_TRUE(mTrace.StartTrace());
  EXPECT_TRUE(mTrace.TraceActive());
  EXPECT_TRUE(FileExists(mDir.Path("TRACELOG.TXT")));
  mTrace.StopTrace();
  EXPECT_FALSE(mTrace.TraceActive());
}

// The time stamp is milliseconds since StartTrace shown as seconds with two decimals, padded to 7
// characters, followed by the cycle counter. For example, 12345 ms prints as 12.34. A received
// count equal to the expected one gives the answer line, and a differing one gives the
// wrong-length line. TimeStamp and PrintBytes write no newline, so the file ends mid-line.
TEST_F(UdpDrvTraceTest, EveryLineType) {
  ASSERT_TRUE(mTrace.StartTrace());  // at tick 5000
  const uint8_t request[] = {0x00, 0x7A, 0x07, 0x01, 0x04, 0x2A, 0x00, 0x01};
  const uint8_t answer[] = {0x07, 0x03, 0x04, 0x2A, 0x00, 0x01, 0x03, 0x00, 0x00, 0xFF};
  const uint8_t stray[] = {0xDE, 0xAD, 0xBE, 0xEF};

  mTrace.TraceStr("Interner Fehler : Kommando ist nicht bekannt !");
  mTrace.IncCycCnt();
  gTick = 5000 + 12345;
  mTrace.TraceModuleError(259);
  mTrace.Kommando("127.0.0.2", 8, request);
  gTick = 5000 + 12399;
  mTrace.ResponseReceived("127.0.0.2", 10, 10, answer);
  mTrace.ResponseReceived("127.0.0.2", 9, 10, answer);
  mTrace.IncCycCnt();
  gTick = 5000 + 60000;
  mTrace.WrongResponseReceiced("127.0.0.9", 4, stray);
  mTrace.WrongResponseReceiced("10.0.0.1", 0, stray);
  mTrace.TimeStamp();
  mTrace.PrintBytes(stray, 2);
  mTrace.StopTrace();

  EXPECT_EQ(Contents(),
            "   0.00 0: Interner Fehler : Kommando ist nicht bekannt !\n"
            "  12.34 1: Das Modul mit der Nummer 259 ist nicht in der Hostliste eingetragen !\n"
            "  12.34 1: Dnc-Kommando : IP=127.0.0.2 ; Anz=8 ; Daten = 00 7a 07 01 04 2a 00 01 \n"
            "  12.39 1: DNC Antwort empfangen : IP=127.0.0.2 ; Anz=10 ; Daten = 07 03 04 2a 00 01 03 00 00 ff \n"
            "  12.39 1: Antwort mit falscher L\xC3\xA4nge ! IP=127.0.0.2 ; Anz=9 ; Daten = 07 03 04 2a 00 01 03 00 00 \n"
            "  60.00 2: Unerwartetet UDP Packet empfangen : IP=127.0.0.9 ; Anz=4 ; Daten = de ad be ef \n"
            "  60.00 2: Unerwartetet UDP Packet empfangen : IP=10.0.0.1 ; Anz=0 ; Daten = \n"
            "  60.00 2: de ad ");
}

struct StampCase {
  DWORD start, now;
  const char* line;
};

// Elapsed time is now - start in unsigned DWORD arithmetic. Across the wrap, 0x100 - 0xFFFFFF00
// gives 0x200, which is 512 ms, printed as 0.51.
TEST_F(UdpDrvTraceTest, TimeStamps) {
  const StampCase cases[] = {
      {1000, 1000, "   0.00 0: x\n"},
      {1000, 1009, "   0.00 0: x\n"},       // hundredths are cut, not rounded
      {1000, 1010, "   0.01 0: x\n"},
      {1000, 2999, "   1.99 0: x\n"},
      {0, 9999999, "9999.99 0: x\n"},
      {0, 123456789, "123456.78 0: x\n"},  // the width is a minimum
      {0xFFFFFF00u, 0x100u, "   0.51 0: x\n"},  // 512 ms across the wrap of the tick counter
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.line);
    gTick = c.start;
    // StartTrace truncates the file, as the restart test shows, so Contents holds only this case's
    // line.
    ASSERT_TRUE(mTrace.StartTrace());
    gTick = c.now;
    mTrace.TraceStr("x");
    mTrace.StopTrace();
    EXPECT_EQ(Contents(), c.line);
  }
}

// The Daten dump and PrintBytes each stop after 256 bytes (00 to ff), while Anz still reports all
// 300.
TEST_F(UdpDrvTraceTest, AtMost256BytesPerLine) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  std::string bytes;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    bytes += hex[i >> 4];
    bytes += hex[i & 15];
    bytes += ' ';
  }
  ASSERT_TRUE(mTrace.StartTrace());
  mTrace.Kommando("127.0.0.1", 300, data.data());
  mTrace.PrintBytes(data.data(), 300);
  mTrace.StopTrace();
  EXPECT_EQ(Contents(), "   0.00 0: Dnc-Kommando : IP=127.0.0.1 ; Anz=300 ; Daten = " + bytes + "\n" + bytes);
}

// Before the first start, neither lines nor cycle counts are recorded. After StopTrace the counter
// also stays at the single count made while active.
TEST_F(UdpDrvTraceTest, NothingIsWrittenOrCountedWhileStopped) {
  const uint8_t d[] = {1, 2};
  mTrace.IncCycCnt();
  mTrace.TraceStr("before");
  mTrace.Kommando("127.0.0.1", 2, d);
  EXPECT_FALSE(FileExists(mDir.Path("TRACELOG.TXT")));
  EXPECT_EQ(mTrace.CycleCount(), 0u);

  ASSERT_TRUE(mTrace.StartTrace());
  mTrace.IncCycCnt();
  mTrace.StopTrace();
  mTrace.IncCycCnt();
  mTrace.TraceStr("after");
  mTrace.TraceModuleError(1);
  mTrace.ResponseReceived("127.0.0.1", 2, 2, d);
  mTrace.WrongResponseReceiced("127.0.0.1", 2, d);
  mTrace.TimeStamp();
  mTrace.PrintBytes(d, 2);
  EXPECT_EQ(mTrace.CycleCount(), 1u);
  EXPECT_EQ(Contents(), "");
}

// Restarting truncates the file but keeps the cycle count of 2. The stamp is measured from the
// second start at 8000, so 8250 gives 0.25.
TEST_F(UdpDrvTraceTest, RestartTruncatesAndTheCycleCounterRunsOn) {
  ASSERT_TRUE(mTrace.StartTrace());
  mTrace.IncCycCnt();
  mTrace.IncCycCnt();
  mTrace.TraceStr("first run");
  gTick = 8000;
  ASSERT_TRUE(mTrace.StartTrace());  // closes the open file first
  gTick = 8250;
  mTrace.TraceStr("second run");
  mTrace.StopTrace();
  EXPECT_EQ(Contents(), "   0.25 2: second run\n");
}

// The directory does not exist, so the open fails and the trace stays inactive. A later TraceStr
// must not crash or create anything.
TEST_F(UdpDrvTraceTest, StartFailsWhenTheFileCannotBeOpened) {
  UdpDrvTrace trace(mDir.Path("no/such/dir"), FakeTicks);
  EXPECT_FALSE(trace.StartTrace());
  EXPECT_FALSE(trace.TraceActive());
  trace.TraceStr("lost");  // harmless
}

}  // namespace

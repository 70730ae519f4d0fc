// The USB server's log file: the line layout by mode, the hex dump, the IP lines, error texts and
// whole lines from several threads. Expected lines are written out by hand.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "usb/tests/log_lines.h"
#include "platform/win32.h"
#include "usb/log_file.h"

namespace {

// 5 March 2024, 07:08:09.010 local time for every line.
const TClockHook kFixedTime{[]() -> DWORD { return 0; }, [](DWORD) {},
                            [](SYSTEMTIME* t) { *t = SYSTEMTIME{2024, 3, 2, 5, 7, 8, 9, 10}; }};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // Clears the fixed clock that TimeStampAndThreadPrefix installs, so no later test sees it.
  void TearDown() override { SetClockHook(nullptr); }
  std::string Path() const { return dir.Path("UsbDncServer.log"); }
  TempDir dir;
};

TEST_F(LogFileTest, ModeZeroLineIsColonBlankMessage) {
  {
    // The inner block ends the log's lifetime before ReadFile, so every line is in the file by the
    // time it is compared.
    CSingleLogFile log(Path().c_str(), false);
    // Mode 0 drops the time stamp and thread prefixes and leaves only ": " before the message.
    log.setNewMode(0);
    log.printf("Serching for USB devices ...");
  }
  EXPECT_EQ(ReadFile(Path()), ": Serching for USB devices ...\n");
}

TEST_F(LogFileTest, TimeStampAndThreadPrefix) {
  SetClockHook(&kFixedTime);
  {
    CSingleLogFile log(Path().c_str(), false);
    // The default mode gives the layout traced in lines[0]: time stamp, two blanks, "Thread " with
    // the id in at least four hex digits and a blank, then ": " and the message.
    EXPECT_EQ(log.mode(), 0x3u);  // thread id and time stamp after construction
    log.printf("USB device with power address %i is now open.", 12);
    log.setNewMode(CLofileBase::CLogTimeStamp);
    log.printf("b");
    log.setNewMode(CLofileBase::cLogThread);
    log.printf("c");
  }
  char thread[32];
  // The id comes from gettid, so the expected prefix matches the calling thread's id, printed the
  // same way the log prints it.
  std::snprintf(thread, sizeof thread, "Thread %04lx ", static_cast<unsigned long>(::syscall(SYS_gettid)));
  const std::vector<std::string> lines = Lines(Path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "05.03.2024 07:08:09,010  " + std::string(thread) + ": USB device with power address 12 is now open.");
  EXPECT_EQ(lines[1], "05.03.2024 07:08:09,010  : b");
  EXPECT_EQ(lines[2], std::string(thread) + ": c");
}

TEST_F(LogFileTest, DumpOfTwentyBytesTakesTwoLines) {
  std::vector<uint8_t> bytes;
  // 20 bytes, 'A' to 'T': 16 go on the first dump line and 4 on the second.
  for (uint8_t c = 'A'; c <= 'T'; ++c) bytes.push_back(c);
  {
    CSingleLogFile log(Path().c_str(), false);
    log.setNewMode(0);
    log.traceAsciiData(bytes.data(), bytes.size());
  }
  const std::vector<std::string> lines = Lines(Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            ": HEX : 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 , ASCII : 'ABCDEFGHIJKLMNOP'");
  // The short line keeps the HEX column's width: 12 missing bytes at three characters each give 36
  // blanks before " , ASCII".
  EXPECT_EQ(lines[1], ": HEX : 51 52 53 54" + std::string(12 * 3, ' ') + " , ASCII : 'QRST'");
}

TEST_F(LogFileTest, UnprintableBytesShowAsMiddleDot) {
  // Every byte outside ' ' to '~' shows as 0xB7 in the ASCII part. Here that is the newline, 0xFF,
  // 0x1F and 0x7F, while '~' and the blank show as themselves.
  const uint8_t bytes[] = {0x0A, 'a', 0xFF, 0x1F, 0x7F, '~', ' '};
  {
    CSingleLogFile log(Path().c_str(), false);
    log.setNewMode(0);
    log.traceAsciiData(bytes, sizeof bytes);
  }
  EXPECT_EQ(ReadFile(Path()), ": HEX : 0a 61 ff 1f 7f 7e 20" + std::string(9 * 3, ' ') +
                                  " , ASCII : '\xB7" "a\xB7\xB7\xB7~ '\n");
}

TEST_F(LogFileTest, IpLinesAndAddressText) {
  // The first address field sits in the lowest byte, so this value prints as 192.168.0.1.
  const uint32_t address = 192u | 168u << 8 | 0u << 16 | 1u << 24;  // 192.168.0.1 in network order
  {
    CSingleLogFile log(Path().c_str(), false);
    log.setNewMode(0);
    log.ipPrintf(address, "Sent Terminalblock with %i chars to UDP port 0x%04x.", 7, 0x3602);
    log.ipPrintf(10u | 1u << 8 | 2u << 16 | 254u << 24, "x");
    EXPECT_STREQ(log.ipString(address, 0x3602), "192.168.0.1:0x3602");
  }
  const std::vector<std::string> lines = Lines(Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ": IP 192.168.0.1   : Sent Terminalblock with 7 chars to UDP port 0x3602.");
  EXPECT_EQ(lines[1], ": IP 10.1.2.254 : x");
}

TEST_F(LogFileTest, ErrorLineCarriesTheSystemText) {
  {
    CSingleLogFile log(Path().c_str(), false);
    log.setNewMode(0);
    // traceError writes the message, " : " and the system's text for the code; ENOENT goes through
    // ErrnoToWin32 first.
    log.traceError(ErrnoToWin32(ENOENT), "Exception in CUdpReceiveThread::Execute() ! Thread will be terminated. GetLastError()->");
    log.traceError(ERROR_ACCESS_DENIED, "open");
  }
  const std::vector<std::string> lines = Lines(Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ": Exception in CUdpReceiveThread::Execute() ! Thread will be terminated. GetLastError()-> : "
                      "No such file or directory");
  EXPECT_EQ(lines[1], ": open : Access is denied.");
}

// doTrace holds only when every requested bit is set in the mode, so adding one unset bit to a set
// one gives false.
TEST_F(LogFileTest, DoTraceNeedsEveryBit) {
  CLofileBase log;
  log.setNewMode(CLofileBase::cLogInitExit);
  EXPECT_TRUE(log.doTrace(CLofileBase::cLogInitExit));
  EXPECT_FALSE(log.doTrace(CLofileBase::cLogInitExit | CLofileBase::cLogDetails));
  log.setNewMode(0x8000000F);
  EXPECT_TRUE(log.doTrace(CLofileBase::cLogInitExit | CLofileBase::cLogDetails));
  EXPECT_TRUE(log.doTrace(CLofileBase::cLogTerror));
  EXPECT_FALSE(log.doTrace(CLofileBase::cLogServerDeviceComm));
}

TEST_F(LogFileTest, AppendKeepsWhatTheFileHeldOtherwiseItStartsEmpty) {
  // With append true the earlier ": old" line stays; with false the file is emptied at open.
  WriteFile(Path(), ": old\n");
  {
    CSingleLogFile log(Path().c_str(), true);
    log.setNewMode(0);
    log.printf("new");
  }
  EXPECT_EQ(ReadFile(Path()), ": old\n: new\n");
  {
    CSingleLogFile log(Path().c_str(), false);
    log.setNewMode(0);
    log.printf("only");
  }
  EXPECT_EQ(ReadFile(Path()), ": only\n");
}

TEST_F(LogFileTest, UnopenableFileSkipsEveryLine) {
  // The directory does not exist and is not created, so each write below must be skipped without
  // failing.
  CSingleLogFile log(dir.Path("missing/dir/x.log").c_str(), false);
  log.printf("nothing");
  const uint8_t b[] = {1, 2};
  log.traceAsciiData(b, sizeof b);
  log.ipPrintf(1, "nothing");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing")));
}

// Lines of two threads, each line written in several pieces (time stamp, thread, message), stay
// whole.
TEST_F(LogFileTest, LinesOfSeveralThreadsNeverMix) {
  {
    CSingleLogFile log(Path().c_str(), false);
    log.setNewMode(CLofileBase::cLogThread | CLofileBase::CLogTimeStamp);
    // Each thread alternates printf and ipPrintf, so both kinds of line, each written in several
    // pieces, meet in the file.
    auto writer = [&log](char tag) {
      for (int i = 0; i < 400; ++i) {
        if (i % 2) log.printf("%c line %03d", tag, i);
        else log.ipPrintf(0x0100007F, "%c line %03d", tag, i);
      }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
  }
  const std::vector<std::string> lines = Lines(Path());
  ASSERT_EQ(lines.size(), 800u);
  int a = 0, b = 0;
  for (const std::string& line : lines) {
    // The last 10 characters are the tag, " line " and three digits, as "%c line %03d" writes
    // them.
    ASSERT_GE(line.size(), 12u);
    const std::string tail = line.substr(line.size() - 10);
    ASSERT_TRUE(tail[0] == 'a' || tail[0] == 'b') << line;
    EXPECT_EQ(tail.substr(1, 6), " line ") << line;
    (tail[0] == 'a' ? a : b)++;
    // Since cLogThread is set, every whole line, IP lines included, carries the thread prefix.
    EXPECT_NE(line.find(" Thread "), std::string::npos) << line;
  }
  EXPECT_EQ(a, 400);
  EXPECT_EQ(b, 400);
}

}  // namespace

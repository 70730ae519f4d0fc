// The reader thread's handling of received telegrams, fed as if read from the bulk-in endpoint
// by a thread whose device never opens: the 0x80 repair, terminal data kept, forwarded or
// dropped, the hand-off to a waiting transaction, and the split of string descriptor 3.
#include <usb.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "usb/tests/log_lines.h"
#include "usb/cnc_j5_usb_comm_thread.h"
#include "usb/tests/recording_sender.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A device record without a configuration: the reader never opens it.
class CommThreadTest : public ::testing::Test {
 protected:
  // Names the record "007", which DeviceName reports, and starts the thread on it. With no
  // configuration the reader never opens the device, so each test hands telegrams straight to
  // ProcessTelegram through Feed.
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    std::snprintf(device.filename, sizeof device.filename, "007");
    log = std::make_unique<CSingleLogFile>(dir.Path("log").c_str(), false);
    // Client<->Server logging is on by default so that successful terminal sends are logged; tests
    // that look only at error lines switch logging to 0.
    log->setNewMode(CLofileBase::cLogClientServerComm);
    thread = std::make_unique<CCncJ5UsbCommThread>(&device, *log);
  }
  void TearDown() override {
    // The thread was handed *log, so it is destroyed before the log.
    thread.reset();
    log.reset();
  }
  // Passes the telegram as though the reader had just received it. The size is cut to 16 bits,
  // which every telegram here fits.
  void Feed(const Bytes& t) { thread->ProcessTelegram(t.data(), static_cast<uint16_t>(t.size())); }
  std::string LogPath() const { return dir.Path("log"); }
  // The reader logs the missing configuration at a moment the test does not control, so that line
  // is removed and the expectations compare only what the fed telegrams caused.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines = Lines(LogPath());
    // The reader's complaint about the record is not what these tests look at.
    std::erase(lines, ": USB Error : There is no configuration available.");
    return lines;
  }

  TempDir dir;
  struct usb_device device {};
  std::unique_ptr<CSingleLogFile> log;
  std::unique_ptr<CCncJ5UsbCommThread> thread;
  // Records each terminal block forwarded to a UDP destination; setting its result to false makes
  // later sends fail.
  TRecordingSender sender;
};

TEST(SerialString, SplitsSerialTextAndPowerAddress) {
  struct Case {
    const char* text;
    const char* serial;
    int32_t power;
  };
  // Read from the cases: text up to the first space is the serial, and further spaces before the
  // number are skipped ("S1  40"). A lone number is the power with an empty serial. Text without a
  // space gives an empty serial. A second part that is not a single int32 number gives -1 while
  // the serial keeps the first word.
  const Case cases[] = {
      {"ABC 12", "ABC", 12}, {"ABC", "", -1},      {"12", "", 12},         {"ABC ", "ABC", -1},
      {"ABC 12x", "ABC", -1}, {"", "", -1},        {"A B 3", "A", -1},     {"X7 -5", "X7", -5},
      {"S1  40", "S1", 40},  {"S1 99999999999", "S1", -1},
  };
  for (const Case& c : cases) {
    // Both outputs start with values no case expects, so each case proves that SplitSerialString
    // writes serial and power even when it fails.
    std::string serial = "unchanged";
    int32_t power = 77;
    SplitSerialString(c.text, serial, power);
    EXPECT_EQ(serial, c.serial) << c.text;
    EXPECT_EQ(power, c.power) << c.text;
  }
}

TEST_F(CommThreadTest, NoConfigurationIsReportedAndTheThreadStaysNew) {
  // Polls the log for up to 500 × 10 ms = 5 s, because the reader thread reports the missing
  // configuration on its own schedule.
  for (int i = 0; i < 500 && !HasLine(LogPath(), ": USB Error : There is no configuration available."); ++i) Sleep(10);
  EXPECT_TRUE(HasLine(LogPath(), ": USB Error : There is no configuration available."));
  EXPECT_EQ(thread->GetState(), CUsbCommThread::kStateNew);
  EXPECT_EQ(thread->DeviceName(), "007");
  // A thread still in kStateNew refuses to write, even a well-formed 00 01 terminal telegram.
  EXPECT_FALSE(thread->WriteTelegram(100, Bytes{0, 1, 'x'}.data(), 3));
}

// 80 00 02 then 01 01 04 00 00 01 00 00 00 00 and checksum F9: the bytes from index 3 sum to 0.
TEST_F(CommThreadTest, LeadingEightyIsRemovedFromAValidDncAnswer) {
  // Logging off, so the repair line is the only one left.
  log->setNewMode(0);
  // Type 2 with a single response: only a 00 02 telegram completes this transaction.
  thread->BeginTransaction(2, true);
  Feed({0x80, 0x00, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF9});
  uint8_t answer[265];
  uint16_t length = 0;
  ASSERT_TRUE(thread->WaitResponse(1000, answer, sizeof answer, length));
  EXPECT_EQ(Bytes(answer, answer + length),
            (Bytes{0x00, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF9}));
  // Each block whose leading 0x80 is stripped is counted once.
  EXPECT_EQ(thread->RepairedTelegrams(), 1u);
  EXPECT_EQ(LogLines(), std::vector<std::string>{": Quorl 0x80 bug detected -> Response is DNC response Telegram."});
}

TEST_F(CommThreadTest, LeadingEightyWithAWrongSumIsTerminalData) {
  log->setNewMode(0);
  thread->SetTerminalDestination(0x0100007F, 0x4000, &sender);
  thread->BeginTransaction(2, true);
  // The last byte is one less than in the previous test. The bytes from index 3 then sum to 0xFF
  // instead of 0, so the block is not taken as a DNC answer; it goes to the terminal destination
  // whole, 0x80 included.
  const Bytes block{0x80, 0x00, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF8};
  Feed(block);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].data, block);
  EXPECT_EQ(sender.sent[0].port, 0x4000);
  EXPECT_EQ(sender.sent[0].address, 0x0100007Fu);
  EXPECT_EQ(thread->RepairedTelegrams(), 0u);
  uint8_t answer[265];
  uint16_t length = 0;
  // The transaction stays unanswered: the zero time-out fails at once and logs the receive
  // time-out.
  EXPECT_FALSE(thread->WaitResponse(0, answer, sizeof answer, length));
  // Without Client<->Server data the successful send is not logged.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{": No Quorl 0x80 bug detected -> Response is Terminal Telegram.",
                                                  ": Error : DNC response receive timeout."}));
}

TEST_F(CommThreadTest, RawTerminalBlocksAreForwardedOrReportedLost) {
  thread->SetTerminalDestination(192u | 168u << 8 | 0u << 16 | 1u << 24, 0x3603, &sender);
  Feed({'o', 'k', '\r', '\n'});
  // The second send fails. Its failure is logged even with logging at 0, while the first send was
  // logged only because Client<->Server logging was still on.
  sender.result = false;
  log->setNewMode(0);
  Feed({'l', 'o', 's', 't', '!'});
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[0].data, (Bytes{'o', 'k', '\r', '\n'}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            ": IP 192.168.0.1   : Sent Terminalblock with 4 chars to UDP port 0x3603.",
                            ": IP 192.168.0.1   : UDP Errror : Terminalblock with 5 chars could not be sent to UDP port 0x3603."}));
}

TEST_F(CommThreadTest, TerminalDataWithoutDestinationIsDropped) {
  thread->SetTerminalDestination(0x0100007F, 0x4000, &sender);
  // A zero address, zero port and null sender replace the destination set just before.
  thread->SetTerminalDestination(0, 0, nullptr);
  Feed({'h', 'e', 'l', 'l', 'o'});
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{": Terminalblock with 5 chars is ignored because there is no destination active."});
}

TEST_F(CommThreadTest, TerminalBufferKeepsTheNewest1024Characters) {
  // Builds a 00 01 terminal telegram of n letters counting up from `from` and wrapping after 26.
  auto telegram = [](char from, size_t n) {
    Bytes t{0x00, 0x01};
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<uint8_t>(from + i % 26));
    return t;
  };
  // 1000 characters in 20 telegrams of 50, then 40 more.
  for (int i = 0; i < 20; ++i) Feed(telegram('a', 50));
  const Bytes last = telegram('A', 40);
  Feed(last);
  // Room for more than the buffer holds, so the 1024 returned is the buffer's limit, not the
  // caller's.
  Bytes got(2000);
  const uint16_t n = thread->ReadTerminalChars(got.data(), 2000);
  ASSERT_EQ(n, 1024);
  got.resize(n);
  // The 16 oldest went: the first telegram's characters 16..49 open the buffer.
  EXPECT_EQ(got[0], 'a' + 16);
  // Only characters are kept: the 00 01 header of the newest telegram is left out.
  EXPECT_EQ(Bytes(got.end() - 40, got.end()), Bytes(last.begin() + 2, last.end()));
  // Reading empties the buffer.
  EXPECT_EQ(thread->ReadTerminalChars(got.data(), 10), 0);
  // Each kept telegram logs its character count; the last was 40.
  EXPECT_EQ(LogLines().back(), ": Received 40 serial terminal chars.");
}

TEST_F(CommThreadTest, ReadTerminalCharsTakesAtMostTheMaximum) {
  Feed({0x00, 0x01, '1', '2', '3', '4', '5'});
  uint8_t got[8] = {};
  // Reading takes from the oldest end and leaves the rest, so the next read starts at '4'.
  EXPECT_EQ(thread->ReadTerminalChars(got, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "123");
  EXPECT_EQ(thread->ReadTerminalChars(got, 8), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 2), "45");
}

TEST_F(CommThreadTest, AnswerOfAnotherTypeIsUnexpected) {
  log->setNewMode(0);
  thread->BeginTransaction(2, true);
  // A mode-switch answer (second byte 04) arrives while a type 2 transaction waits. It is logged
  // as unexpected and not delivered.
  Feed({0x00, 0x04, 0x81, 0x00});
  uint8_t answer[16];
  uint16_t length = 0;
  EXPECT_FALSE(thread->WaitResponse(0, answer, sizeof answer, length));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{": An unexpected DNC response was received and ignored.",
                                                  ": Error : DNC response receive timeout."}));
}

TEST_F(CommThreadTest, AnswerAfterTheWaiterGaveUpIsNotDelivered) {
  log->setNewMode(0);
  thread->BeginTransaction(4, true);
  uint8_t answer[16];
  uint16_t length = 0;
  // Timing out ends the pending state, so the answer fed afterwards has no waiter.
  EXPECT_FALSE(thread->WaitResponse(0, answer, sizeof answer, length));
  Feed({0x00, 0x04, 0x81, 0x00});
  EXPECT_EQ(LogLines().back(), ": An unexpected DNC response was received and ignored.");
  // Nor does it reach the next transaction.
  thread->BeginTransaction(4, true);
  EXPECT_FALSE(thread->WaitResponse(0, answer, sizeof answer, length));
}

TEST_F(CommThreadTest, AnswerLongerThanTheCallersBufferIsNotDelivered) {
  thread->BeginTransaction(4, true);
  Feed({0x00, 0x04, 0x81, 0x00});
  uint8_t answer[3];
  uint16_t length = 99;
  // The 4-byte answer does not fit the 3-byte buffer. WaitResponse fails and sets length to 0
  // instead of leaving the caller's 99.
  EXPECT_FALSE(thread->WaitResponse(1000, answer, sizeof answer, length));
  EXPECT_EQ(length, 0);
}

// A single-response transaction takes one answer; a second one of the same type is unsolicited.
TEST_F(CommThreadTest, SingleResponseEndsThePendingState) {
  log->setNewMode(0);
  thread->BeginTransaction(4, true);
  Feed({0x00, 0x04, 0x81, 0x00});
  // Same type 4 as the first. The transaction is already answered, so this one is logged as
  // unexpected.
  Feed({0x00, 0x04, 0x82, 0x00});
  uint8_t answer[16];
  uint16_t length = 0;
  ASSERT_TRUE(thread->WaitResponse(1000, answer, sizeof answer, length));
  EXPECT_EQ(Bytes(answer, answer + length), (Bytes{0x00, 0x04, 0x81, 0x00}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{": An unexpected DNC response was received and ignored."});
}

// Chunks of a read block that arrive before the waiter takes the first are all delivered, in
// order.
TEST_F(CommThreadTest, SeveralResponsesWaitForTheirTurn) {
  // False allows several responses. Each read-block chunk (00 03 32, length, offset, data) is
  // queued until a wait takes it.
  thread->BeginTransaction(3, false);
  Feed({0x00, 0x03, 0x32, 0x02, 0x00, 0xAA, 0xBB});
  Feed({0x00, 0x03, 0x32, 0x01, 0x02, 0xCC});
  uint8_t answer[16];
  uint16_t length = 0;
  ASSERT_TRUE(thread->WaitResponse(1000, answer, sizeof answer, length));
  EXPECT_EQ(Bytes(answer, answer + length), (Bytes{0x00, 0x03, 0x32, 0x02, 0x00, 0xAA, 0xBB}));
  ASSERT_TRUE(thread->WaitResponse(1000, answer, sizeof answer, length));
  EXPECT_EQ(Bytes(answer, answer + length), (Bytes{0x00, 0x03, 0x32, 0x01, 0x02, 0xCC}));
  // After the cancel no chunk is delivered, even one of the same type.
  thread->CancelTransaction();
  Feed({0x00, 0x03, 0x32, 0x01, 0x03, 0xDD});
  EXPECT_FALSE(thread->WaitResponse(0, answer, sizeof answer, length));
}

}  // namespace

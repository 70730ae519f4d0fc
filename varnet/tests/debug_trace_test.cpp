// TDebugTrace on hand-built debug records: one tick per microsecond from tick 1000 on, so an event
// at tick 1000 + n * 1000000 is written at n seconds. The expected lines are the event texts of the
// driver's record format, filled in by hand.

#include "varnet/debug_trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/dnc_record.h"
#include "platform/byte_order.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "varnet/pci_requests.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tick count the record head gives as its start; an event's time is its ticks minus this, divided
// by the rate, so an event at kStart prints as 0.00000.
constexpr int64_t kStart = 1000;
// Default rate of the records: one million ticks per second, which the header reports as a
// resolution of 1.000 us.
constexpr int64_t kSecond = 1000000;

TraceTime FixedTime() { return TraceTime{7, 3, 2024, 9, 5, 2, 8}; }

// Every file of a recording opens with these lines when FixedTime and the default rate are used;
// the blank line ends the header.
const std::string kHeader =
    "07.03.2024 09:05:02,08 Start of debug record.\n"
    "Timestamps are in seconds ; time resolution = 1.000 us.\n\n";

// One event as the tests describe it; if left out, Dat1 and Dat2 are 0, the time is kStart
// (0.00000 s) and there are no extra bytes.
struct Event {
  uint8_t code;
  uint8_t dat1 = 0;
  uint16_t dat2 = 0;
  int64_t ticks = kStart;
  Bytes extra = {};
};

// Lays out one event: a 16-bit length counting the whole event, code, Dat1, 16-bit Dat2, a 64-bit
// tick count, then the extra bytes from offset 14. Six extra bytes give a length of 20.
Bytes EventBytes(const Event& e) {
  Bytes b(14 + e.extra.size());
  dnc::PutU16(&b[0], static_cast<uint16_t>(b.size()));
  b[2] = e.code;
  b[3] = e.dat1;
  dnc::PutU16(&b[4], e.dat2);
  dnc::PutU64(&b[6], static_cast<uint64_t>(e.ticks));
  std::copy(e.extra.begin(), e.extra.end(), b.begin() + 14);
  return b;
}

// Builds a whole record: a 20-byte head of lost-event count, start tick and ticks per second,
// followed by the events back to back. One event without extra data makes 34 bytes.
Bytes Record(const std::vector<Event>& events, uint32_t lost = 0, int64_t ticksPerSecond = kSecond) {
  Bytes r(20);
  dnc::PutU32(&r[0], lost);
  dnc::PutU64(&r[4], static_cast<uint64_t>(kStart));
  dnc::PutU64(&r[12], static_cast<uint64_t>(ticksPerSecond));
  for (const Event& e : events) {
    const Bytes b = EventBytes(e);
    r.insert(r.end(), b.begin(), b.end());
  }
  return r;
}

// Formats one event with the static EventText, with no record head, files or clock involved.
std::string Text(const Event& e) {
  const Bytes b = EventBytes(e);
  return TDebugTrace::EventText(b.data(), b.size());
}

// Each test gets its own temporary directory, so the two trace files never carry over from one
// test to the next.
class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mDir.Ok()); }
  // The directory's path, given to TDebugTrace, which puts VnDebugTrace1.TXT and VnDebugTrace2.TXT
  // in it.
  std::string Dir() const { return mDir.Path(""); }
  // Any n other than 1 reads the second file.
  std::string File(int n) const { return ReadFile(mDir.Path(n == 1 ? "VnDebugTrace1.TXT" : "VnDebugTrace2.TXT")); }
  bool Exists(int n) const {
    return std::filesystem::exists(mDir.Path(n == 1 ? "VnDebugTrace1.TXT" : "VnDebugTrace2.TXT"));
  }

  TempDir mDir;
};

TEST_F(DebugTraceTest, TheFourthEventOfThreePerFileSwitchesToTheOtherFile) {
  // At most 3 events go into a file before the next one switches files.
  TDebugTrace trace(3, Dir(), FixedTime);
  const Bytes first = Record({{kEventRecordingStarted}});
  ASSERT_TRUE(trace.Start(first.data(), first.size()));
  EXPECT_TRUE(trace.Recording());
  const Bytes more = Record({{kEventBusConfig, 0, 0, kStart + kSecond},
                             {kEventToggleAxis, 0, 2, kStart + 2 * kSecond},
                             {kEventRecordingFinished, 0, 0, kStart + 3 * kSecond}});
  // The three events arrive in one record, so the switch happens between the events of a record,
  // not at a record boundary.
  trace.Add(more.data(), more.size());
  trace.Stop();
  EXPECT_FALSE(trace.Recording());
  // The closing line counts the limit plus the event that switched, 3 + 1 = 4, and it is followed
  // by a dot with no newline after it.
  EXPECT_EQ(File(1), kHeader +
                         " 0.00000 : Starting debug recording... \n"
                         " 1.00000 : Starting BUSCONFIG ... \n"
                         " 2.00000 : Toggle Axis No    2. \n"
                         "4 Lines reached. Closing debug File. \n.");
  // The file written last gets no closing line from Stop.
  EXPECT_EQ(File(2), kHeader + " 3.00000 : debug recording finished. \n");
}

// The count starts again at 0 with the switching event, so later files take one event more; the
// older file is emptied when its turn comes again, and the header keeps the time of the start.
TEST_F(DebugTraceTest, TheFilesAlternateAndTheOlderIsOverwritten) {
  // Static because the clock is a lambda without captures; it is reset so that a repeated run of
  // the test starts counting at 0 again.
  static int calls = 0;
  calls = 0;
  // The seventh field is 6 + calls, so the header shows ,07 after the first call.
  TDebugTrace trace(1, Dir(), [] {
    ++calls;
    return TraceTime{1, 2, 2030, 3, 4, 5, 6 + calls};
  });
  const Bytes first = Record({{kEventBusConfig}});
  ASSERT_TRUE(trace.Start(first.data(), first.size()));
  const std::string header = "01.02.2030 03:04:05,07 Start of debug record.\n"
                             "Timestamps are in seconds ; time resolution = 1.000 us.\n\n";
  // Four records of one event each, at 1 to 4 seconds, following the event at 0 s from Start.
  for (int i = 1; i <= 4; ++i) {
    const Bytes r = Record({{kEventToggleAxis, 0, static_cast<uint16_t>(i), kStart + i * kSecond}});
    trace.Add(r.data(), r.size());
  }
  trace.Stop();
  // Events: 0 in file 1; 1 switches to file 2 (count 0), 2 is its count 1; 3 switches back.
  EXPECT_EQ(File(2), header +
                         " 1.00000 : Toggle Axis No    1. \n"
                         " 2.00000 : Toggle Axis No    2. \n"
                         "2 Lines reached. Closing debug File. \n.");
  // File 1's first content, the event at 0 s, is gone: reopening the file for its second turn
  // emptied it.
  EXPECT_EQ(File(1), header +
                         " 3.00000 : Toggle Axis No    3. \n"
                         " 4.00000 : Toggle Axis No    4. \n");
  // The clock is read once, at Start, and that one time heads both files.
  EXPECT_EQ(calls, 1);
}

TEST_F(DebugTraceTest, ExtraDataFollowOnlyFromLength15AndStartBothFilesAfresh) {
  // Left from an earlier recording: both go.
  mDir.Write("VnDebugTrace1.TXT", "old one\n");
  mDir.Write("VnDebugTrace2.TXT", "old two\n");
  // A limit of 100 keeps all three events in file 1.
  TDebugTrace trace(100, Dir(), FixedTime);
  const Bytes r = Record({{kEventBusConfig, 0, 0, kStart + kSecond / 2},
                          {kEventBusConfig, 0, 0, kStart + kSecond / 4, {0x01, 0x02, 0x03, 0x0a, 0x0b, 0xff}},
                          {kEventBusConfig, 0, 0, kStart + 12345678, {0x7e}}});
  // 20 head bytes, then events of 14, 20 and 15 bytes; the 15-byte event has a single extra byte.
  ASSERT_EQ(r.size(), 20u + 14 + 20 + 15);
  ASSERT_TRUE(trace.Start(r.data(), r.size()));
  trace.Stop();
  // Times print as given, not sorted. 12345678 ticks after the start make 12.345678 s, which is
  // rounded to five places as 12.34568. Extra bytes follow the text in lower-case hex, each with a
  // space after it.
  EXPECT_EQ(File(1), kHeader +
                         " 0.50000 : Starting BUSCONFIG ... \n"
                         " 0.25000 : Starting BUSCONFIG ... 01 02 03 0a 0b ff \n"
                         "12.34568 : Starting BUSCONFIG ... 7e \n");
  // The old second file is gone, and no new one was made because no switch came.
  EXPECT_FALSE(Exists(2));
}

TEST_F(DebugTraceTest, TheHeaderGivesTheResolutionOfTheDriversTicks) {
  struct Case {
    int64_t ticksPerSecond;
    const char* resolution;
    const char* time;  // of an event 3000 ticks after the start
  };
  // The resolution is 1000000 / rate microseconds with three decimals, and an event's time is 3000
  // / rate seconds. For a rate of 3000 that gives 333.333 us and 1.00000 s.
  const Case cases[] = {
      {kSecond, "1.000", " 0.00300"},
      {3000, "333.333", " 1.00000"},
      {2500000, "0.400", " 0.00120"},
      // No rate: no infinities either.
      {0, "0.000", " 0.00000"},
      {-5, "0.000", " 0.00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticksPerSecond);
    // A new trace per case in the same directory; File(1) holds only this case's output, so each
    // Start rewrites the file.
    TDebugTrace trace(100, Dir(), FixedTime);
    const Bytes r = Record({{kEventBusConfig, 0, 0, kStart + 3000}}, 0, c.ticksPerSecond);
    ASSERT_TRUE(trace.Start(r.data(), r.size()));
    trace.Stop();
    EXPECT_EQ(File(1), std::string("07.03.2024 09:05:02,08 Start of debug record.\n"
                                   "Timestamps are in seconds ; time resolution = ") +
                           c.resolution + " us.\n\n" + c.time + " : Starting BUSCONFIG ... \n");
  }
}

TEST_F(DebugTraceTest, LostEventsGiveTheOverrunLineAfterTheRecordsEvents) {
  TDebugTrace trace(100, Dir(), FixedTime);
  const Bytes first = Record({{kEventRecordingStarted}}, 1);
  ASSERT_TRUE(trace.Start(first.data(), first.size()));  // the first record has no overrun line
  // Dat1 7 is shown as axis 5, two less. The lost count 1 adds the overrun line after this
  // record's event.
  const Bytes lost = Record({{kEventRepeat, 7, 0, kStart + kSecond}}, 1);
  trace.Add(lost.data(), lost.size());
  // This record has neither events nor lost ones, so it writes nothing at all.
  const Bytes none = Record({}, 0);
  trace.Add(none.data(), none.size());
  // A count of 0x100 gives the same line as 1, even in a record without events.
  const Bytes onlyLost = Record({}, 0x100);
  trace.Add(onlyLost.data(), onlyLost.size());
  trace.Stop();
  EXPECT_EQ(File(1), kHeader +
                         " 0.00000 : Starting debug recording... \n"
                         " 1.00000 : Repeat DNC-Cmd : Axis    5. \n"
                         "\n\nBuffer overrun ! There are lost events !!!\n\n"
                         "\n\nBuffer overrun ! There are lost events !!!\n\n");
}

TEST_F(DebugTraceTest, EveryEventCodesText) {
  struct Case {
    Event event;
    const char* text;
  };
  // Event 8 gives the SERCOS text unless Dat2 is 0; then it gives a repeat with axis Dat1 - 2,
  // where Dat1 1 wraps to 4294967295. Event 11 picks its text by Dat2 values 0 to 3 and names any
  // other value. Codes without a text dump Ev, Dat1 and Dat2. In event 7 the axis is Dat1 - 2,
  // OkCnt is the low byte of Dat2, and the DNC type is its high byte, 0x04 here.
  const Case cases[] = {
      {{1, 5, 258}, "Starting debug recording... "},
      {{2, 5, 258}, "debug recording finished. "},
      {{3, 5, 258}, "Starting BUSCONFIG ... "},
      {{4, 5, 258}, "Starting count up with  258 Axis "},
      {{5, 5, 258}, "Axis No  258 gets address   5. "},
      {{6, 5, 258}, "Toggle Axis No  258. "},
      {{8, 5, 258}, "SERCOS CHIP Init ! "},
      {{8, 5, 0}, "Repeat DNC-Cmd : Axis    3. "},
      {{8, 1, 0}, "Repeat DNC-Cmd : Axis 4294967295. "},
      {{9, 5, 258}, "Toggle Axis : Run No  5 with group 258. "},
      {{10, 5, 258}, "Error sending DNC command : TimeOut ! TT_CTRL =0x0102 "},
      {{11, 5, 0}, "Error receiving DNC response : TimeOut ! -> Startpattern and Endpattern are not present. "},
      {{11, 5, 1}, "Error receiving DNC response : TimeOut ! -> Endpattern is not present."},
      {{11, 5, 2}, "Error receiving DNC response : TimeOut ! -> Startpattern is not present."},
      {{11, 5, 3}, "Error receiving DNC response : TimeOut ! -> Startpattern and Endpattern are present."},
      {{11, 5, 7}, "Error receiving DNC response : TimeOut ! -> Wrong parameter 7. "},
      {{11, 5, 258}, "Error receiving DNC response : TimeOut ! -> Wrong parameter 258. "},
      {{12, 5, 258}, "Error receiving DNC response : Address error -> 5 received  but 258 expected !"},
      {{13, 5, 258}, "Error receiving DNC response : Command error -> 5 received  but 258 expected ! "},
      {{14, 5, 258}, "Error receiving DNC response : Checksum error -> 5 received  but 258 expected ! "},
      {{0, 5, 258}, " Ev = 0 ; Dat1 =  5 ; Dat2 =  258 "},
      {{15, 123, 54321}, " Ev = 15 ; Dat1 = 123 ; Dat2 = 54321 "},
      {{255, 0, 0}, " Ev = 255 ; Dat1 =  0 ; Dat2 =    0 "},
      // Extra data follow every text but event 7's.
      {{11, 5, 7, kStart, {0xde, 0xad}}, "Error receiving DNC response : TimeOut ! -> Wrong parameter 7. de ad "},
      {{12, 5, 6, kStart, {0x00}}, "Error receiving DNC response : Address error -> 5 received  but 6 expected !00 "},
      {{99, 1, 2, kStart, {0x10, 0x20}}, " Ev = 99 ; Dat1 =  1 ; Dat2 =    2 10 20 "},
      {{7, 5, 0x0403, kStart, {0x00, 0x01}}, "DNC-Cmd : Axis= 3 OkCnt=  3 LeseStatus S_Get_Betriebsart Anz:1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(c.event), c.text);
  }
}

TEST_F(DebugTraceTest, EventSevenDecodesTheDncCommandAsFarAsItsBytesGo) {
  struct Case {
    uint8_t type;
    Bytes extra;
    const char* command;
  };
  // Each type needs enough extra bytes for its fields: 4 for LadeDaten, 6 for LadeFunktion and
  // LeseDumpDaten, 2 for LeseStatus, 18 for DebugFkt and 8 for LeseDumpNutDaten. One byte fewer
  // leaves only the type name. Unknown subtypes print as their number, and unknown DNC types as
  // DNC-Kommando with the number. Multi-byte fields are read low byte first, so 0x34, 0x12 give
  // 0x1234.
  const Case cases[] = {
      {LeseInfo, {}, "LeseInfo "},
      {LeseInfo, {0x01, 0x02}, "LeseInfo "},
      {LadeDaten, {2, 16, 0x34, 0x12}, "LadeDaten D_Text Anz:16 Offs:0x1234"},
      {LadeDaten, {2, 16, 0x34}, "LadeDaten "},
      {LeseDaten, {10, 4, 0x05, 0x00}, "LeseDaten D_EE_U_Data Anz:4 Offs:0x05"},
      {LeseDaten, {11, 4, 0x05, 0x00}, "LeseDaten Typ=11 Anz:4 Offs:0x05"},
      {LadeFunktion, {1, 2, 0xaa, 0xbb, 0xcc, 0xdd}, "LadeFunktion F_Set_OSC_Mode Anz:2 aa bb cc dd "},
      {LadeFunktion, {5, 0, 0, 0, 0, 0}, "LadeFunktion Styp=5 Anz:0 00 00 00 00 "},
      {LadeFunktion, {1, 2, 0xaa, 0xbb, 0xcc}, "LadeFunktion "},
      {LeseStatus, {2, 1}, "LeseStatus S_Get_Flash Anz:1 "},
      {LeseStatus, {3, 6}, "LeseStatus Styp=3 Anz:6 "},
      {LeseStatus, {2}, "LeseStatus "},
      {DebugFkt, {8, 3, 0x10, 0x20, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "DebugFkt Dbg_Cmd_SetHandle Anz:3 10 20 30 "},
      {DebugFkt, {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "DebugFkt DBGtyp=9 Anz:0 "},
      // A count beyond the 16 bytes there is cut at their end.
      {DebugFkt, {0, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "DebugFkt Dbg_Cmd_Get_Accus Anz:20 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "},
      {DebugFkt, {8, 3, 0x10, 0x20, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "DebugFkt "},
      {LadeDumpDaten, {1, 0x80, 0x78, 0x56, 0x34, 0x12}, "LadeDumpDaten Dmp_Dump Anz:128 Offs:0x12345678 "},
      {LeseDumpDaten, {15, 255, 0xff, 0xff, 0xff, 0xff}, "LeseDumpDaten Dmp_TermIn Anz:255 Offs:0xffffffff "},
      {LeseDumpDaten, {16, 1, 0, 0, 0, 0}, "LeseDumpDaten DMPtyp=16 Anz:1 Offs:0x00000000 "},
      {LeseDumpDaten, {16, 1, 0, 0, 0}, "LeseDumpDaten "},
      {LadeDumpNutDaten, {6, 2, 0x04, 0x03, 0x02, 0x01, 0xcd, 0xab},
       "LadeDumpNutDaten Nut_SptVal Anz:2 Fkt:0x01020304 Res:0xabcd"},
      {LeseDumpNutDaten, {7, 0, 0, 0, 0, 0, 0, 0}, "LeseDumpNutDaten LNtyp=7 Anz:0 Fkt:0x00000000 Res:0x0000"},
      {LeseDumpNutDaten, {0, 1, 1, 0, 0, 0, 2}, "LeseDumpNutDaten "},
      {LeseBusInData, {}, "LeseBusInData  "},
      {LadeBusInData, {1, 2, 3}, "LadeBusInData  "},
      {LeseBusOutData, {}, "LeseBusOutData "},
      {LadeBusOutData, {1}, "LadeBusOutData "},
      {14, {}, "DNC-Kommando 14"},
      {255, {1, 2}, "DNC-Kommando 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Dat1 2 gives axis 0; Dat2's low byte 1 is OkCnt and its high byte is the DNC type.
    const Event e{kEventDncCommand, 2, static_cast<uint16_t>(c.type << 8 | 0x01), kStart, c.extra};
    EXPECT_EQ(Text(e), std::string("DNC-Cmd : Axis= 0 OkCnt=  1 ") + c.command);
  }
}

TEST_F(DebugTraceTest, WithoutTheFirstFileNothingIsWrittenAndNothingRecords) {
  // A directory that does not exist, so the first file cannot be created.
  TDebugTrace trace(100, mDir.Path("missing/"), FixedTime);
  const Bytes r = Record({{kEventRecordingStarted}});
  EXPECT_FALSE(trace.Start(r.data(), r.size()));
  EXPECT_FALSE(trace.Recording());
  trace.Add(r.data(), r.size());
  // Neither Start nor Add created the directory.
  EXPECT_FALSE(std::filesystem::exists(mDir.Path("missing")));

  // A record without its head starts nothing either, and leaves the files alone.
  mDir.Write("VnDebugTrace1.TXT", "kept\n");
  TDebugTrace shortRecord(100, Dir(), FixedTime);
  // 19 bytes, one short of the record head.
  EXPECT_FALSE(shortRecord.Start(r.data(), 19));
  EXPECT_FALSE(shortRecord.Recording());
  // A failed Start leaves an existing first file as it was, whereas a Start that succeeds rewrites
  // it, as the tests above show.
  EXPECT_EQ(File(1), "kept\n");
}

TEST_F(DebugTraceTest, AFailedOpenAtASwitchDropsTheLaterEvents) {
  // A directory with something in it takes the second file's name, so it cannot be opened.
  std::filesystem::create_directory(mDir.Path("VnDebugTrace2.TXT"));
  mDir.Write("VnDebugTrace2.TXT/inside", "x");
  // With a limit of 1, the second event already switches files.
  TDebugTrace trace(1, Dir(), FixedTime);
  const Bytes first = Record({{kEventRecordingStarted}});
  ASSERT_TRUE(trace.Start(first.data(), first.size()));
  const Bytes more = Record({{kEventBusConfig, 0, 0, kStart + kSecond}, {kEventBusConfig, 0, 0, kStart + 2 * kSecond}});
  trace.Add(more.data(), more.size());
  const Bytes lost = Record({{kEventBusConfig, 0, 0, kStart + 3 * kSecond}}, 1);
  trace.Add(lost.data(), lost.size());
  // The failed open does not end the recording: Recording stays true, yet the event at 3 s and its
  // overrun line are dropped.
  EXPECT_TRUE(trace.Recording());
  trace.Stop();
  // The closing line reaches file 1 before the open of file 2 fails, and nothing of the event at 1
  // s is written.
  EXPECT_EQ(File(1), kHeader +
                         " 0.00000 : Starting debug recording... \n"
                         "2 Lines reached. Closing debug File. \n.");
}

TEST_F(DebugTraceTest, AMalformedRecordIsReadOnlyWithinItsSize) {
  struct Case {
    const char* what;
    Bytes tail;     // after one good event
    bool followed;  // a good event after the tail, which must not be reached
  };
  // 14 head bytes and 6 extra bytes make 20, but the length field is given 21.
  Bytes runsPast = EventBytes({kEventBusConfig, 0, 0, kStart, {1, 2, 3, 4, 5, 6}});
  dnc::PutU16(&runsPast[0], 21);  // one byte more than there is
  // 13 is below the 14-byte head; like a length of 0, it stops the reading of the record, and the
  // good event placed after it is never written.
  Bytes belowHead = EventBytes({kEventBusConfig, 0, 0, kStart, {1, 2, 3, 4, 5, 6}});
  dnc::PutU16(&belowHead[0], 13);
  Bytes zero = EventBytes({kEventBusConfig});
  dnc::PutU16(&zero[0], 0);
  // Every tail stops the reading of the record at that point: the good event before it is written,
  // and nothing after it.
  const Case cases[] = {
      {"a length that runs past the end", runsPast, false},
      {"a length below the event head", belowHead, true},
      {"a length of 0", zero, true},
      {"half an event head", Bytes{14, 0, 3, 0, 0, 0, 0x10}, false},
      {"a single byte", Bytes{15}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = Record({{kEventBusConfig, 0, 0, kStart + kSecond}});
    r.insert(r.end(), c.tail.begin(), c.tail.end());
    // Were it reached, this event would add a Toggle Axis No 9 line.
    const Bytes after = EventBytes({kEventToggleAxis, 0, 9});
    if (c.followed) r.insert(r.end(), after.begin(), after.end());
    // Exactly the record's bytes, so that a read past them is seen by the sanitizers.
    auto exact = std::make_unique<uint8_t[]>(r.size());
    std::copy(r.begin(), r.end(), exact.get());
    TDebugTrace trace(100, Dir(), FixedTime);
    // The same bytes go to Start and then to Add, so the good event at 1 s shows up twice, once
    // per record.
    ASSERT_TRUE(trace.Start(exact.get(), r.size()));
    trace.Add(exact.get(), r.size());
    trace.Stop();
    EXPECT_EQ(File(1), kHeader + " 1.00000 : Starting BUSCONFIG ... \n" + " 1.00000 : Starting BUSCONFIG ... \n");
  }
}

}  // namespace

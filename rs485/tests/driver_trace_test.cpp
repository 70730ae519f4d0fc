// TDriverTrace against recordings built by hand and the text they must give, written out from
// the event table (the 44 blanks of the second column spelled as such).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "rs485/driver_trace.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Feeds TDriverTrace::Decode recordings built by hand and compares the TRACELOG.TXT it writes with
// the expected German text, and TRACELOG.BIN with the input. Recording lays out a 24-byte header
// (entry count, oldest index, 64-bit tick frequency, start tick as two 32-bit halves) and 12-byte
// entries (code, two data bytes, a filler byte, 64-bit tick). Decode runs each recording in a
// fresh temporary directory. The cases cover empty, cyclic, torn, too short and zero-frequency
// recordings and each event code's text. S is the 44-blank column in front of the receive-side
// events.
const std::string S(44, ' ');

struct Entry {
  uint8_t code, d, d2;
  int64_t time;
};

Bytes Recording(uint32_t count, uint32_t oldest, int64_t frequency, int64_t start, const std::vector<Entry>& entries) {
  Bytes b(24 + 12 * entries.size());
  dnc::PutU32(&b[0], count);
  dnc::PutU32(&b[4], oldest);
  dnc::PutU64(&b[8], static_cast<uint64_t>(frequency));
  // The start tick goes in as its low half at 16, then its high half at 20.
  dnc::PutU32(&b[16], static_cast<uint32_t>(start));
  dnc::PutU32(&b[20], static_cast<uint32_t>(static_cast<uint64_t>(start) >> 32));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &b[24 + 12 * i];
    e[0] = entries[i].code;
    e[1] = entries[i].d;
    e[2] = entries[i].d2;
    // Any filler value would do; 0xAA shows that the decoder ignores this byte.
    e[3] = 0xAA;  // not used: must not matter
    dnc::PutU64(e + 4, static_cast<uint64_t>(entries[i].time));
  }
  return b;
}

struct Decoded {
  bool ok;
  std::string text;
  std::string binary;
};

// Each call gets its own directory, so files from one case never reach another.
Decoded Decode(const Bytes& recording) {
  TempDir dir;
  TDriverTrace trace(dir.Path(""));
  Decoded d;
  d.ok = trace.Decode(recording.data(), recording.size());
  d.text = ReadFile(dir.Path("TRACELOG.TXT"));
  d.binary = ReadFile(dir.Path("TRACELOG.BIN"));
  return d;
}

}  // namespace

TEST(DriverTrace, EmptyRecordingGivesTheHeadingOnly) {
  const Bytes r = Recording(0, 0, 1000000, 0, {});
  const Decoded d = Decode(r);
  EXPECT_TRUE(d.ok);
  // At 1000000 ticks a second one tick is 1 us, printed with three decimals.
  EXPECT_EQ(d.text, "Normaler Trace ! Anzahl Einträge = 0.\nZeitauflösung = 1.000 us.\n\n");
  // The binary file is the recording exactly as passed in.
  EXPECT_EQ(d.binary, std::string(r.begin(), r.end()));
}

TEST(DriverTrace, CyclicRecordingIsReadFromItsOldestEntry) {
  // 1 kHz: a resolution of 1000 us, 1000 ticks a second. Start at tick 0.
  const Bytes r = Recording(5, 3, 1000, 0,
                            {{5, 0, 0, 3000}, {9, 0, 0, 4000}, {10, 2, 0, 5000}, {8, 0, 0, 1000}, {6, 0, 0, 2000}});
  const Decoded d = Decode(r);
  EXPECT_TRUE(d.ok);
  // Read from oldest index 3, the stored order 3, 4, 0, 1, 2 gives ticks 1000 to 5000, which at
  // 1000 Hz print as 1.00000 to 5.00000 seconds.
  EXPECT_EQ(d.text,
            "Zyklischer Trace ! Anzahl Einträge = 5.\n"
            "Zeitauflösung = 1000.000 us.\n\n"
            " 1.00000 : Ackn wurde empfangen.\n"
            " 2.00000 : Trace Aufzeichnung beendet.\n"
            " 3.00000 : Starte Trace Aufzeichnung...\n"
            " 4.00000 : Starte Senden von DNC-Block.\n"
            " 5.00000 : DNC Versuch Nr. 2 :\n");
}

TEST(DriverTrace, ResolutionOfTwoMegahertzAndTimesAfterTheStart) {
  // 2 MHz; start at tick 2^32 + 6 (both halves matter); one entry 1.5 ms later, one 250 us before.
  const int64_t start = (int64_t{1} << 32) + 6;
  const Bytes r = Recording(2, 0, 2000000, start, {{5, 0, 0, start + 3000}, {14, 0, 0, start - 500}});
  const Decoded d = Decode(r);
  // Times count from the start tick: +3000 ticks at 2 MHz is 0.00150 s and -500 is -0.00025 s; one
  // tick is 0.500 us.
  EXPECT_EQ(d.text,
            "Normaler Trace ! Anzahl Einträge = 2.\n"
            "Zeitauflösung = 0.500 us.\n\n"
            " 0.00150 : Starte Trace Aufzeichnung...\n"
            "-0.00025 : DNC-Modus wird neu initialisiert ...\n");
}

TEST(DriverTrace, EventTexts) {
  struct Case {
    uint8_t code, d, d2;
    std::string text;
  };
  // Code 1 with 7 prints axis 5. Codes 2 and 17 name modes 0 to 2 and print any other as a number.
  // Codes 3 and 4 quote only printable characters, leaving 0x10, 0x7F and 0xFF blank. Code 21 maps
  // 0x02, 0xC4, 0x0C and 0x06 to words and prints 0x01 in hex. Codes 11 and 99 get the generic "
  // Event = n".
  const Case cases[] = {
      {1, 7, 0, "Achse 5 in den DNC Mode schalten.\n"},
      {2, 0, 0, "In den Terminal Mode Schalten vonIdle Mode.\n"},
      {2, 1, 0, "In den Terminal Mode Schalten vonTerminal Mode.\n"},
      {2, 2, 0, "In den Terminal Mode Schalten vonDNC Mode.\n"},
      {2, 9, 0, "In den Terminal Mode Schalten vonMode = 9\n"},
      {3, 'A', 2, "Sende Zeichen : 0x41   65  'A' TxSwitch = 2\n"},
      {3, 0x10, 1, "Sende Zeichen : 0x10   16      TxSwitch = 1\n"},
      {3, 0xFF, 0, "Sende Zeichen : 0xff  255      TxSwitch = 0\n"},
      {4, 0x41, 2, S + " Zeichen empfangen :  0x41   65  'A' RxSwitch = 2\n"},
      {4, 0x7F, 0, S + " Zeichen empfangen :  0x7f  127      RxSwitch = 0\n"},
      {4, ' ', 3, S + " Zeichen empfangen :  0x20   32  ' ' RxSwitch = 3\n"},
      {5, 0, 0, "Starte Trace Aufzeichnung...\n"},
      {6, 0, 0, "Trace Aufzeichnung beendet.\n"},
      {7, 0, 0, S + " Sende Ackn ...\n"},
      {8, 0, 0, "Ackn wurde empfangen.\n"},
      {9, 0, 0, "Starte Senden von DNC-Block.\n"},
      {10, 3, 0, "DNC Versuch Nr. 3 :\n"},
      {12, 0, 0, "Timeout beim Empfangen von DNC-Block.\n"},
      {14, 0, 0, "DNC-Modus wird neu initialisiert ...\n"},
      {17, 0x61, 2, "Line Status Register = 61 ; DNC Mode.\n"},
      {17, 0x01, 5, "Line Status Register = 01 ; Mode = 5.\n"},
      {21, 0x02, 0, "Interrupt :  Zeichen gesendet !\n"},
      {21, 0xC4, 0, "Interrupt :  Empfangene Zeichen vorhanden !\n"},
      {21, 0x0C, 0, "Interrupt :  Empfangene Zeichen vorhanden !\n"},
      {21, 0x06, 0, "Interrupt :  Line Status Fehler !\n"},
      {21, 0x01, 0, "Interrupt :  0x01 !\n"},
      {22, 14, 0, "Im FIFO 14 Bytes gelöscht.\n"},
      {23, 3, 0, "Fehler in DNC-Receive Statemachine. RxSwitch = 3.\n"},
      {24, 0, 0, "DNC-Transmit-IRQ bei TxSwitch = IDLE.\n"},
      {25, 3, 0, "RTS/CTS wird auf Low gesetzt. TxSwitch = 3\n"},
      {26, 0, 0, "DNC-Block wurde komplett empfangen.\n"},
      {27, 1, 0, "DNC-DPC Aufruf : DNC-Init Sequenz gesendet.\n"},
      {27, 2, 0, "DNC-DPC Aufruf : DNC-Block wurde empfangen.\n"},
      {27, 7, 0, "DNC-DPC Aufruf : Dat = 7\n"},
      {11, 0, 0, " Event = 11\n"},
      {99, 1, 1, " Event = 99\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TDriverTrace::EventText(c.code, c.d, c.d2), c.text) << "code " << int(c.code);
  }
  // The same through a whole decode, with its time in front.
  const Decoded d = Decode(Recording(1, 0, 1000000, 0, {{4, 0x41, 2, 0}}));
  // Through a whole decode the time and " : " come first, and the 44 blanks stay between them and
  // the receive text.
  EXPECT_EQ(d.text, "Normaler Trace ! Anzahl Einträge = 1.\nZeitauflösung = 1.000 us.\n\n 0.00000 : " + S +
                        " Zeichen empfangen :  0x41   65  'A' RxSwitch = 2\n");
}

TEST(DriverTrace, RecordingThatClaimsMoreThanItHoldsPrintsWhatIsThere) {
  // The header claims 1000 entries and oldest 7, but only two whole entries follow.
  Bytes r = Recording(1000, 7, 1000, 0, {{5, 0, 0, 0}, {6, 0, 0, 1000}});
  r.resize(r.size() + 5);  // and a torn entry at the end
  const Decoded d = Decode(r);
  EXPECT_TRUE(d.ok);
  // The heading keeps the claimed count, the two entries print in stored order, and the 5 stray
  // bytes, less than an entry, are dropped.
  EXPECT_EQ(d.text,
            "Zyklischer Trace ! Anzahl Einträge = 1000.\n"
            "Zeitauflösung = 1000.000 us.\n\n"
            " 0.00000 : Starte Trace Aufzeichnung...\n"
            " 1.00000 : Trace Aufzeichnung beendet.\n");
}

TEST(DriverTrace, ShortRecordingKeepsTheBinaryOnly) {
  // Three bytes are shorter than the 24-byte header: Decode returns false and writes no text, but
  // the binary is still saved.
  const Bytes r{1, 2, 3};
  const Decoded d = Decode(r);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.binary, "\x01\x02\x03");
  EXPECT_EQ(d.text, "");
}

TEST(DriverTrace, ZeroFrequencyPrintsZeroTimes) {
  // With frequency 0 the resolution prints as 0.000 us and tick 123456 still prints as 0.00000.
  const Decoded d = Decode(Recording(1, 0, 0, 0, {{5, 0, 0, 123456}}));
  EXPECT_EQ(d.text,
            "Normaler Trace ! Anzahl Einträge = 1.\nZeitauflösung = 0.000 us.\n\n 0.00000 : Starte Trace Aufzeichnung...\n");
}

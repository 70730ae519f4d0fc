// The 41-byte configuration record, byte for byte: what a server sets at its start, and the
// fields the driver reports.

#include <gtest/gtest.h>

#include <vector>

#include "rs485/driver_config.h"

using Bytes = std::vector<uint8_t>;

// Checks the driver configuration record codec both ways and its validity rule. A default
// TDriverConfig with three reported fields set must encode to a fixed record, and decoding that
// record must give back every field. A record edited in place must survive a decode and re-encode
// unchanged. One-field departures from the default are checked against ValidDriverConfig's
// expected verdicts.
TEST(DriverConfig, RecordOfTheServersStartValues) {
  // Terminal 9600 baud, DNC 19200 baud, line 8, 1, 1, 1, 4, driver 10, 1000, 0; then the
  // reported fields: DNC mode, terminal address 0, version 1, 3 bytes waiting, 300 entries.
  const Bytes record{0x80, 0x25, 0x00, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00,
                     0x01, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00};
  ASSERT_EQ(record.size(), kDriverConfigSize);
  TDriverConfig c;
  c.LineMode = 2;
  c.TerminalWaiting = 3;
  c.TraceEntries = 300;
  // Filled with 0xEE so any byte the encoder fails to write shows up as a mismatch.
  Bytes out(kDriverConfigSize, 0xEE);
  EncodeDriverConfig(c, out.data());
  EXPECT_EQ(out, record);

  // Decodes the literal record, not the encoder's output, so both directions are held to the same
  // bytes.
  const TDriverConfig d = DecodeDriverConfig(record.data());
  EXPECT_EQ(d.TermBaud, 9600u);
  EXPECT_EQ(d.DncBaud, 19200u);
  EXPECT_EQ(d.DataBits, 8);
  EXPECT_EQ(d.StopBits, 1);
  EXPECT_EQ(d.Rs485Mode, 1);
  EXPECT_EQ(d.AckAnswers, 1);
  EXPECT_EQ(d.Repeats, 4);
  EXPECT_EQ(d.CharTimeOutMs, 10u);
  EXPECT_EQ(d.AnswerTimeOutMs, 1000u);
  EXPECT_EQ(d.AckTimeOutMs, 0u);
  EXPECT_EQ(d.LineMode, 2);
  EXPECT_EQ(d.TraceEntries, 300u);
  EXPECT_TRUE(ValidDriverConfig(d));
}

TEST(DriverConfig, ServerChangesOnlyTheBaudRateWords) {
  // What Set Baudrate does: the record as read, offset 4 rewritten.
  TDriverConfig c;
  Bytes record(kDriverConfigSize);
  EncodeDriverConfig(c, record.data());
  // Only offsets 4 and 5 change, and TermBaud must keep its value, so the edit reaches DncBaud
  // alone.
  record[4] = 0x00;
  record[5] = 0x96;  // 38400
  const TDriverConfig d = DecodeDriverConfig(record.data());
  EXPECT_EQ(d.DncBaud, 38400u);
  EXPECT_EQ(d.TermBaud, 9600u);
  Bytes again(kDriverConfigSize);
  EncodeDriverConfig(d, again.data());
  // Re-encoding must reproduce the edited record byte for byte, so a decode and encode loses
  // nothing in the other fields.
  EXPECT_EQ(again, record);
}

TEST(DriverConfig, Limits) {
  struct Case {
    const char* name;
    // Each case's captureless lambda converts to this function pointer and changes a single field
    // of a default config.
    void (*spoil)(TDriverConfig&);
    bool valid;
  };
  const Case cases[] = {
      {"115200 baud", [](TDriverConfig& c) { c.TermBaud = 115200; }, true},
      {"no such speed", [](TDriverConfig& c) { c.TermBaud = 10000; }, false},
      {"zero speed", [](TDriverConfig& c) { c.DncBaud = 0; }, false},
      {"7 data bits", [](TDriverConfig& c) { c.DataBits = 7; }, true},
      {"4 data bits", [](TDriverConfig& c) { c.DataBits = 4; }, false},
      {"3 stop bits", [](TDriverConfig& c) { c.StopBits = 3; }, false},
      {"RS-485 mode 2", [](TDriverConfig& c) { c.Rs485Mode = 2; }, false},
      {"acknowledge 2", [](TDriverConfig& c) { c.AckAnswers = 2; }, false},
      {"no character time-out", [](TDriverConfig& c) { c.CharTimeOutMs = 0; }, false},
      {"17 repeats", [](TDriverConfig& c) { c.Repeats = 17; }, false},
      {"9 attempts of 1 s", [](TDriverConfig& c) { c.Repeats = 8; }, true},
      {"10 attempts of 1 s", [](TDriverConfig& c) { c.Repeats = 9; }, false},
  };
  // Repeats 8 passes and 9 fails with every other field at its default; 17 fails as well.
  for (const Case& k : cases) {
    // A fresh default per case keeps the changes from adding up.
    TDriverConfig c;
    k.spoil(c);
    EXPECT_EQ(ValidDriverConfig(c), k.valid) << k.name;
  }
}

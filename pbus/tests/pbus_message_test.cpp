// The read and write telegrams of a DNC command, byte by byte as the mailbox layout gives them.
#include "pbus/pbus_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Of copies the first Size() bytes of the telegram so whole byte vectors can be compared.
Bytes Of(const TPBusMessage& m) { return Bytes(m.Bytes, m.Bytes + m.Size()); }

// Params builds a record for CNC 1; data fills Data from index 0, and the value-initialised rest
// stays zero.
TJ5_DRV_DNC_PARAMS Params(uint8_t axis, uint8_t type, uint8_t sub, uint8_t count, Bytes data = {}) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Cnc = 1;
  p.Axis = axis;
  p.Type = type;
  p.SubType = sub;
  p.Count = count;
  for (size_t i = 0; i < data.size(); ++i) p.Data[i] = data[i];
  return p;
}

// The expected bytes show the layout: ln at byte 2, number at byte 3, command at byte 6; XHdr with
// station axis + 3 at byte 8, L at byte 13 and 0x02 for a write; then bus address axis + 2, 1,
// type, sequence and payload, with ln = 8 + L. For axis 5 and L 4 this gives station 0x08, address
// 0x07 and ln 0x0C.
TEST(PBusMessage, WriteTelegrams) {
  struct Case {
    const char* what;
    uint8_t command, number, sequence;
    TJ5_DRV_DNC_PARAMS params;
    Bytes expected;
  } cases[] = {
      {"LeseInfo: request length 0, the DNC block is its head alone (L = 4, ln = 12)",
       kMsac2mReadWrite, 0, 7, Params(5, 0, 0x44, 0x55),
       {0x03, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x21, 0x00,    // header
        0x08, 0x00, 0x5F, 0x00, 0x00, 0x04, 0x0A, 0x02,    // XHdr: station 5 + 3, L 4, write
        0x07, 0x01, 0x00, 0x07}},                          // bus address 5 + 2, 1, type, sequence
      {"LeseStatus: SubType and Count follow the head (L = 6, ln = 14)",
       kMsac1ReadWrite, 9, 0xFF, Params(1, 4, 0x33, 0x06),
       {0x03, 0x10, 0x0E, 0x09, 0x00, 0x00, 0x11, 0x00,
        0x04, 0x00, 0x5F, 0x00, 0x00, 0x06, 0x0A, 0x02,
        0x03, 0x01, 0x04, 0xFF, 0x33, 0x06}},
      {"LadeFunktion: six bytes from SubType on (L = 10, ln = 18), station 123 + 3",
       kMsac2mReadWrite, 0, 0x80, Params(123, 3, 0x01, 0x02, {0xA1, 0xA2, 0xA3, 0xA4, 0xEE}),
       {0x03, 0x10, 0x12, 0x00, 0x00, 0x00, 0x21, 0x00,
        0x7E, 0x00, 0x5F, 0x00, 0x00, 0x0A, 0x0A, 0x02,
        0x7D, 0x01, 0x03, 0x80, 0x01, 0x02, 0xA1, 0xA2, 0xA3, 0xA4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPBusMessage m;
    ASSERT_TRUE(BuildPBusWriteRequest(m, c.command, c.number, c.params, c.sequence));
    EXPECT_EQ(Of(m), c.expected);
  }

  // LadeDumpNutDaten: 136 bytes, L = 140, ln = 148; the last payload byte is Data[133].
  TJ5_DRV_DNC_PARAMS big = Params(0, 8, 0x10, 0x20);
  // Type 8 sends SubType, Count and Data[0..133], 136 bytes: L = 4 + 136 = 140, ln = 8 + 140 =
  // 148.
  for (int i = 0; i < 134; ++i) big.Data[i] = static_cast<uint8_t>(i);
  TPBusMessage m;
  ASSERT_TRUE(BuildPBusWriteRequest(m, kMsac2mReadWrite, 0, big, 1));
  EXPECT_EQ(m.Ln(), 148);
  // Data() starts after the 8-byte header, so index 5 is L at byte 13.
  EXPECT_EQ(m.Data()[5], 140);
  // 8 header, 8 XHdr, 4 DNC head and 2 for SubType and Count put Data[133] at byte 155.
  EXPECT_EQ(m.Bytes[8 + 8 + 4 + 2 + 133], 133);

  // Type 14 is refused, and the message passed in keeps ln 0.
  TPBusMessage untouched;
  EXPECT_FALSE(BuildPBusWriteRequest(untouched, kMsac2mReadWrite, 0, Params(1, 14, 0, 0), 1));
  EXPECT_EQ(untouched.Ln(), 0);
}

// A read request has ln 8 and the XHdr alone, 0x5E and 0x01 in place of the write's 0x5F and 0x02;
// its L is 4 plus the type's answer length.
TEST(PBusMessage, ReadTelegramsCarryTheXHdrAlone) {
  TPBusMessage m;
  // LeseStatus answers 6 bytes: L = 10.
  ASSERT_TRUE(BuildPBusReadRequest(m, kMsac1ReadWrite, 9, Params(1, 4, 0, 0)));
  EXPECT_EQ(Of(m), (Bytes{0x03, 0x10, 0x08, 0x09, 0x00, 0x00, 0x11, 0x00,
                          0x04, 0x00, 0x5E, 0x00, 0x00, 0x0A, 0x0A, 0x01}));
  // LeseDaten answers 132 bytes: L = 136 = 0x88.
  ASSERT_TRUE(BuildPBusReadRequest(m, kMsac2mReadWrite, 0, Params(2, 2, 0, 0)));
  EXPECT_EQ(Of(m), (Bytes{0x03, 0x10, 0x08, 0x00, 0x00, 0x00, 0x21, 0x00,
                          0x05, 0x00, 0x5E, 0x00, 0x00, 0x88, 0x0A, 0x01}));
  // Type 200 is refused for a read as well.
  EXPECT_FALSE(BuildPBusReadRequest(m, kMsac2mReadWrite, 0, Params(1, 200, 0, 0)));
}

}  // namespace

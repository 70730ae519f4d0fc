// The serial-port records of the helper library byte for byte (DCB, time-outs, properties,
// configuration) and the device-control texts BuildCommDCB reads into them.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kd32/comm_records.h"
#include "kd32/kd32.h"

namespace kd32 {
namespace {

TEST(CommRecords, DcbBytesFollowTheWin32Layout) {
  TDcb d;
  d.BaudRate = 9600;
  d.fBinary = true;
  d.fParity = true;
  d.fOutX = true;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_HANDSHAKE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 7;
  d.Parity = EVENPARITY;
  d.StopBits = TWOSTOPBITS;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.EvtChar = 0x0D;
  // Flags: fBinary bit 0, fParity bit 1, DTR enable (1) in bits 4-5, fOutX bit 8, RTS handshake
  // (2) in bits 12-13: 0x2113.
  const std::vector<uint8_t> expected = {28,   0,    0, 0, 0x80, 0x25, 0, 0, 0x13, 0x21, 0, 0, 0, 0,
                                         0x00, 0x08, 0x00, 0x02, 7, 2, 2, 0x11, 0x13, 0, 0, 0x0D, 0, 0};
  // The buffer starts as 0xEE, so any byte EncodeDcb does not write shows up as a mismatch.
  // Expected layout: length 28, baud 0x2580 at 4, flags at 8, XonLim 0x0800 at 14, XoffLim 0x0200
  // at 16, sizes and parity at 18..20, characters at 21..25.
  std::vector<uint8_t> bytes(KD32_DCB_SIZE, 0xEE);
  EncodeDcb(d, bytes.data());
  EXPECT_EQ(bytes, expected);
  // Decoding the expected bytes gives the same record back, which checks the other direction.
  EXPECT_EQ(DecodeDcb(expected.data()), d);
}

// Bits 4-5 and 12-13 are missing from the cases because they hold the two-bit DTR and RTS fields
// tested at the end.
TEST(CommRecords, DcbFlagsEachHaveTheirBit) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool TDcb::*field;
  };
  const Case cases[] = {
      {"fBinary", 1u << 0, &TDcb::fBinary},           {"fParity", 1u << 1, &TDcb::fParity},
      {"fOutxCtsFlow", 1u << 2, &TDcb::fOutxCtsFlow}, {"fOutxDsrFlow", 1u << 3, &TDcb::fOutxDsrFlow},
      {"fDsrSensitivity", 1u << 6, &TDcb::fDsrSensitivity},
      {"fTXContinueOnXoff", 1u << 7, &TDcb::fTXContinueOnXoff},
      {"fOutX", 1u << 8, &TDcb::fOutX},               {"fInX", 1u << 9, &TDcb::fInX},
      {"fErrorChar", 1u << 10, &TDcb::fErrorChar},    {"fNull", 1u << 11, &TDcb::fNull},
      {"fAbortOnError", 1u << 14, &TDcb::fAbortOnError}};
  for (const Case& c : cases) {
    uint8_t bytes[KD32_DCB_SIZE] = {};
    // Every bit in the cases is below 16, so bytes 8 and 9 carry the whole flag word, low byte
    // first.
    bytes[8] = static_cast<uint8_t>(c.flags);
    bytes[9] = static_cast<uint8_t>(c.flags >> 8);
    const TDcb d = DecodeDcb(bytes);
    EXPECT_TRUE(d.*c.field) << c.name;
    int set = 0;
    // Exactly one boolean field may be set, which catches a bit that is decoded into two fields.
    for (const Case& other : cases) set += (d.*other.field) ? 1 : 0;
    EXPECT_EQ(set, 1) << c.name << " alone";
    EXPECT_EQ(d.fDtrControl, 0) << c.name;
    EXPECT_EQ(d.fRtsControl, 0) << c.name;
  }
  uint8_t bytes[KD32_DCB_SIZE] = {};
  // 0x30 in byte 8 sets bits 4 and 5 of the flag word, and 0x30 in byte 9 sets bits 12 and 13.
  bytes[8] = 0x30;  // DTR control 3 in bits 4-5
  bytes[9] = 0x30;  // RTS control 3 in bits 12-13
  EXPECT_EQ(DecodeDcb(bytes).fDtrControl, 3);
  EXPECT_EQ(DecodeDcb(bytes).fRtsControl, 3);
}

TEST(CommRecords, TimeoutsStatPropertiesAndConfig) {
  // Five little-endian 32-bit values: 0xFFFFFFFF, 1, 1000 (0x03E8), 2 and 10000 (0x2710).
  const uint8_t t[KD32_COMMTIMEOUTS_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xE8, 0x03, 0, 0,
                                             2, 0, 0, 0, 0x10, 0x27, 0, 0};
  const TCommTimeouts expected{0xFFFFFFFFu, 1, 1000, 2, 10000};
  EXPECT_EQ(DecodeCommTimeouts(t), expected);
  uint8_t back[KD32_COMMTIMEOUTS_SIZE];
  EncodeCommTimeouts(expected, back);
  EXPECT_EQ(0, std::memcmp(back, t, sizeof t));

  TComStat s;
  s.fCtsHold = true;
  s.fTxim = true;
  s.cbInQue = 5;
  s.cbOutQue = 0x0102;
  uint8_t stat[KD32_COMSTAT_SIZE];
  EncodeComStat(s, stat);
  // 0x41 is fCtsHold in bit 0 plus fTxim in bit 6. cbInQue is at 4 and cbOutQue 0x0102 is at 8,
  // low byte first.
  const uint8_t statBytes[KD32_COMSTAT_SIZE] = {0x41, 0, 0, 0, 5, 0, 0, 0, 0x02, 0x01, 0, 0};
  EXPECT_EQ(0, std::memcmp(stat, statBytes, sizeof stat));

  TCommProp p;
  p.dwSettableBaud = 0x11223344;
  p.wSettableData = 0x000F;
  p.wSettableStopParity = 0x1F07;
  p.dwCurrentTxQueue = 2000;
  p.dwCurrentRxQueue = 1000;
  uint8_t prop[KD32_COMMPROP_SIZE];
  EncodeCommProp(p, prop);
  // The encoder writes the packet length and version itself; dwSettableBaud starts at 36, low byte
  // 0x44 first.
  EXPECT_EQ(prop[0], 64);  // wPacketLength
  EXPECT_EQ(prop[2], 2);   // wPacketVersion
  EXPECT_EQ(prop[36], 0x44);
  EXPECT_EQ(prop[39], 0x11);
  EXPECT_EQ(prop[40], 0x0F);
  EXPECT_EQ(prop[42], 0x07);
  EXPECT_EQ(prop[43], 0x1F);
  EXPECT_EQ(prop[44] | (prop[45] << 8), 2000);
  EXPECT_EQ(prop[48] | (prop[49] << 8), 1000);

  TCommConfig c;
  c.dcb.BaudRate = 19200;
  c.dwProviderSubType = 1;
  uint8_t cfg[KD32_COMMCONFIG_SIZE];
  EncodeCommConfig(c, cfg);
  // The first byte is the record's size, 52. The DCB is embedded from byte 8, so its baud rate
  // lands at 12, and dwProviderSubType is at 36.
  EXPECT_EQ(cfg[0], 52);
  EXPECT_EQ(cfg[4], 1);     // wVersion
  EXPECT_EQ(cfg[8], 28);    // the DCB's own length opens it
  EXPECT_EQ(cfg[12], 0x00);  // 19200 = 0x4B00
  EXPECT_EQ(cfg[13], 0x4B);
  EXPECT_EQ(cfg[36], 1);
  EXPECT_EQ(DecodeCommConfig(cfg).dcb, c.dcb);
}

TEST(CommRecords, DeviceControlTexts) {
  struct Case {
    const char* text;
    DWORD baud;
    uint8_t parity, data, stop;
    bool outX, inX, ctsFlow, dsrFlow;
    uint8_t dtr, rts;
  };
  // A start value with flow control on shows which texts switch it off.
  TDcb start;
  // Baud 300, both XON/XOFF flags on and binary off, so each case shows what a text changes and
  // what it leaves.
  start.BaudRate = 300;
  start.fOutX = start.fInX = true;
  start.fBinary = false;
  // Per the table, keyword texts keep XON/XOFF unless xon=off. The comma form clears it unless it
  // ends in x, and p turns on CTS/DSR with handshake 2. "96" reads as 9600, and 110 baud without a
  // stop field gets two stop bits.
  const Case cases[] = {
      {"baud=1200 parity=N data=8 stop=1", 1200, NOPARITY, 8, ONESTOPBIT, true, true, false, false, 1, 1},
      {"COM1: baud=9600 parity=e data=7 stop=2 xon=off", 9600, EVENPARITY, 7, TWOSTOPBITS, false, false, false, false, 1, 1},
      {"baud=4800 data=5 stop=1.5 octs=on odsr=on dtr=hs rts=hs", 4800, NOPARITY, 5, ONE5STOPBITS, true, true, true, true, 2, 2},
      {"parity=m rts=tg dtr=off", 300, MARKPARITY, 8, ONESTOPBIT, true, true, false, false, 0, 3},
      {"9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT, false, false, false, false, 1, 1},
      {"COM2:19200,o,7,2,x", 19200, ODDPARITY, 7, TWOSTOPBITS, true, true, false, false, 1, 1},
      {"96,e,7,1,p", 9600, EVENPARITY, 7, ONESTOPBIT, false, false, true, true, 2, 2},
      {"110,s,8", 110, SPACEPARITY, 8, TWOSTOPBITS, false, false, false, false, 1, 1},
  };
  for (const Case& c : cases) {
    TDcb d = start;
    ASSERT_TRUE(BuildDcb(c.text, &d)) << c.text;
    EXPECT_EQ(d.BaudRate, c.baud) << c.text;
    EXPECT_EQ(d.Parity, c.parity) << c.text;
    EXPECT_EQ(d.ByteSize, c.data) << c.text;
    EXPECT_EQ(d.StopBits, c.stop) << c.text;
    EXPECT_EQ(d.fOutX, c.outX) << c.text;
    EXPECT_EQ(d.fInX, c.inX) << c.text;
    EXPECT_EQ(d.fOutxCtsFlow, c.ctsFlow) << c.text;
    EXPECT_EQ(d.fOutxDsrFlow, c.dsrFlow) << c.text;
    EXPECT_EQ(d.fDtrControl, c.dtr) << c.text;
    EXPECT_EQ(d.fRtsControl, c.rts) << c.text;
    // Every accepted text turns binary mode on, although the start record has it off.
    EXPECT_TRUE(d.fBinary) << c.text;
  }
}

// A rejected text must leave every field as it was; "dtr=tg" is rejected, while rts=tg is accepted
// above.
TEST(CommRecords, BadDeviceControlTextsChangeNothing) {
  const char* bad[] = {"",          "baud=",          "baud=fast", "parity=x",      "data=9",
                       "stop=3",    "xon=maybe",      "speed=9600", "9600,n,8,1,z", "9600,n,8,1,x,7",
                       "COM1 9600", "baud=9600 junk", ",n,8,1",     "dtr=tg"};
  for (const char* text : bad) {
    TDcb d;
    d.BaudRate = 2400;
    const TDcb before = d;
    EXPECT_FALSE(BuildDcb(text, &d)) << text;
    EXPECT_EQ(d, before) << text;
  }
  TDcb d;
  // A null text fails as well.
  EXPECT_FALSE(BuildDcb(nullptr, &d));
}

TEST(CommRecords, BuildCommDcbExportWorksOnTheCallersRecord) {
  uint8_t dcb[KD32_DCB_SIZE] = {};
  // The export fills the caller's 28-byte record: its length at 0, baud 38400 at 4..5, the binary
  // bit in byte 8 and the byte size at 18.
  ASSERT_EQ(p32BuildCommDCB("baud=38400 parity=N data=8 stop=1", dcb), 1);
  EXPECT_EQ(dcb[0], 28);
  EXPECT_EQ(dcb[4] | (dcb[5] << 8), 38400);
  EXPECT_EQ(dcb[8] & 1, 1) << "binary mode";
  EXPECT_EQ(dcb[18], 8);
  // A failed parse sets last error 87, and a null record is refused.
  EXPECT_EQ(p32BuildCommDCB("baud=38400 parity=Q", dcb), 0);
  EXPECT_EQ(p32GetLastError(), 87u);  // ERROR_INVALID_PARAMETER
  EXPECT_EQ(p32BuildCommDCB("baud=1200", nullptr), 0);
}

}  // namespace
}  // namespace kd32

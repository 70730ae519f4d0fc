// The line's bytes: frames and terminal bytes against bytes worked out by hand (CRC-32 with the
// reflected polynomial 0xEDB88320, computed bit by bit apart from this code), and the decoder's
// view of broken input.

#include <gtest/gtest.h>

#include <vector>

#include "rs485/line_frame.h"

using namespace line485;
using Bytes = std::vector<uint8_t>;

namespace {

// Feeds the bytes one at a time and keeps every result except Nothing, so each test sees one entry
// per decoded frame, terminal byte or reported error, in line order.
std::vector<TRxResult> FeedAll(TLineDecoder& d, const Bytes& bytes) {
  std::vector<TRxResult> out;
  for (uint8_t b : bytes) {
    TRxResult r = d.Feed(b);
    if (r.kind != TRxResult::Nothing) out.push_back(r);
  }
  return out;
}

}  // namespace

// The CRC-32 check value: "123456789" must give 0xCBF43926, which ties Crc32 to the reflected
// polynomial 0xEDB88320.
TEST(LineFrame, CrcOfTheCheckString) {
  const char* check = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

// One frame's fields and its complete line image, from the leading DLE STX to the closing DLE ETX.
struct EncodeCase {
  const char* name;
  uint8_t address, kind, sequence;
  Bytes payload;
  Bytes line;
};

TEST(LineFrame, EncodesFramesByteForByte) {
  const EncodeCase cases[] = {
      {"acknowledgement", 7, kAck, 1, {}, {0x10, 0x02, 0x07, 0x06, 0x01, 0xFF, 0xDB, 0x45, 0x07, 0x8C, 0x10, 0x03}},
      {"DNC mode", 0, kDncMode, 0, {}, {0x10, 0x02, 0x00, 0x44, 0x00, 0xBB, 0x04, 0x90, 0x64, 0x0A, 0x10, 0x03}},
      {"request LeseStatus",
       7, kRequest, 1, {4, 0, 0, 1},
       {0x10, 0x02, 0x07, 0x51, 0x01, 0xA8, 0x04, 0x00, 0x00, 0x01, 0x40, 0x94, 0x2B, 0x99, 0x10, 0x03}},
      // Address 0x10 is a DLE in the body: doubled.
      {"DLE in the body",
       0x10, kAck, 1, {},
       {0x10, 0x02, 0x10, 0x10, 0x06, 0x01, 0xE8, 0x3A, 0xAF, 0x1A, 0xC2, 0x10, 0x03}},
  };
  // Each case is checked both ways: encoding must give the hand-worked bytes exactly, and decoding
  // those bytes must give exactly one frame with the same fields.
  for (const EncodeCase& c : cases) {
    TFrame frame;
    frame.address = c.address;
    frame.kind = c.kind;
    frame.sequence = c.sequence;
    frame.payload = c.payload;
    EXPECT_EQ(EncodeFrame(frame), c.line) << c.name;
    TLineDecoder d;
    const std::vector<TRxResult> r = FeedAll(d, c.line);
    ASSERT_EQ(r.size(), 1u) << c.name;
    ASSERT_EQ(r[0].kind, TRxResult::Frame) << c.name;
    EXPECT_EQ(r[0].frame.address, c.address) << c.name;
    EXPECT_EQ(r[0].frame.kind, c.kind) << c.name;
    EXPECT_EQ(r[0].frame.sequence, c.sequence) << c.name;
    EXPECT_EQ(r[0].frame.payload, c.payload) << c.name;
  }
}

// Only the DLE is doubled; 0x00 and 0x02 pass as they are, and decoding gives back the four
// original bytes, each as a TerminalByte.
TEST(LineFrame, TerminalBytesPassWithDleDoubled) {
  Bytes line;
  const Bytes text{'a', 0x10, 0x00, 0x02};
  AppendTerminal(line, text.data(), text.size());
  EXPECT_EQ(line, (Bytes{'a', 0x10, 0x10, 0x00, 0x02}));
  TLineDecoder d;
  Bytes got;
  for (const TRxResult& r : FeedAll(d, line)) {
    ASSERT_EQ(r.kind, TRxResult::TerminalByte);
    got.push_back(r.byte);
  }
  EXPECT_EQ(got, text);
}

// Bytes before and after a frame stay terminal bytes and keep their order, with the frame reported
// as one result between them.
TEST(LineFrame, TerminalBytesAroundAFrameStayApart) {
  Bytes line{'x'};
  const Bytes ack = EncodeFrame({7, kAck, 1, {}});
  line.insert(line.end(), ack.begin(), ack.end());
  line.push_back('y');
  TLineDecoder d;
  const std::vector<TRxResult> r = FeedAll(d, line);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, TRxResult::TerminalByte);
  EXPECT_EQ(r[0].byte, 'x');
  EXPECT_EQ(r[1].kind, TRxResult::Frame);
  EXPECT_EQ(r[2].kind, TRxResult::TerminalByte);
  EXPECT_EQ(r[2].byte, 'y');
}

struct BrokenCase {
  const char* name;
  Bytes line;
  TRxError error;
};

// Every broken line is followed by a good acknowledgement, so each case checks two things: exactly
// one error of the expected kind, and that the decoder still takes the next frame. In "frame begun
// again" the unfinished frame is reported as Broken when the good frame's DLE STX arrives.
TEST(LineFrame, BrokenInputIsReportedOnceAndTheNextFrameIsTaken) {
  const BrokenCase cases[] = {
      // The acknowledgement of above with its last CRC byte changed: the head still holds.
      {"CRC", {0x10, 0x02, 0x07, 0x06, 0x01, 0xFF, 0xDB, 0x45, 0x07, 0x8D, 0x10, 0x03}, TRxError::Crc},
      {"header check", {0x10, 0x02, 0x07, 0x06, 0x01, 0xFE, 0xDB, 0x45, 0x07, 0x8C, 0x10, 0x03}, TRxError::HeaderCheck},
      {"too short", {0x10, 0x02, 0x07, 0x06, 0x01, 0xFF, 0x10, 0x03}, TRxError::TooShort},
      {"escape outside a frame", {0x10, 0x41}, TRxError::BadEscape},
      {"escape inside a frame", {0x10, 0x02, 0x07, 0x10, 0x41, 0x01, 0x10, 0x03}, TRxError::BadEscape},
      {"frame begun again", {0x10, 0x02, 0x07, 0x06}, TRxError::Broken},
  };
  const Bytes good = EncodeFrame({7, kAck, 1, {}});
  for (const BrokenCase& c : cases) {
    Bytes line = c.line;
    line.insert(line.end(), good.begin(), good.end());
    TLineDecoder d;
    const std::vector<TRxResult> r = FeedAll(d, line);
    ASSERT_EQ(r.size(), 2u) << c.name;
    EXPECT_EQ(r[0].kind, TRxResult::Error) << c.name;
    EXPECT_EQ(r[0].error, c.error) << c.name;
    EXPECT_EQ(r[1].kind, TRxResult::Frame) << c.name;
  }
}

// This is kRequest1 with its last CRC byte changed from 0x99 to 0x98. The error result still
// carries the address, kind and sequence read from the head.
TEST(LineFrame, CrcErrorKeepsTheHeadForTheNak) {
  TLineDecoder d;
  const std::vector<TRxResult> r =
      FeedAll(d, {0x10, 0x02, 0x07, 0x51, 0x01, 0xA8, 0x04, 0x00, 0x00, 0x01, 0x40, 0x94, 0x2B, 0x98, 0x10, 0x03});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, TRxError::Crc);
  EXPECT_EQ(r[0].frame.address, 7);
  EXPECT_EQ(r[0].frame.kind, kRequest);
  EXPECT_EQ(r[0].frame.sequence, 1);
}

// The body is kMaxBody + 5 bytes of 0x55. TooLong is reported once, the rest is skipped up to DLE
// ETX, and the following 'z' comes out as a terminal byte.
TEST(LineFrame, OverlongBodyIsDroppedUpToItsEnd) {
  Bytes line(2 + kMaxBody + 5, 0x55);
  line[0] = 0x10;
  line[1] = 0x02;
  line.push_back(0x10);
  line.push_back(0x03);
  line.push_back('z');
  TLineDecoder d;
  const std::vector<TRxResult> r = FeedAll(d, line);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].error, TRxError::TooLong);
  EXPECT_EQ(r[1].kind, TRxResult::TerminalByte);
  EXPECT_EQ(r[1].byte, 'z');
}

// After DLE STX and three body bytes (07 06 01), Abandon drops the partial frame and returns 3
// here, the count of body bytes fed. The next plain byte is then taken as terminal data.
TEST(LineFrame, AbandonDropsAnUnfinishedFrame) {
  TLineDecoder d;
  FeedAll(d, {0x10, 0x02, 0x07, 0x06, 0x01});
  EXPECT_TRUE(d.InFrame());
  EXPECT_EQ(d.Abandon(), 3u);
  EXPECT_FALSE(d.InFrame());
  const std::vector<TRxResult> r = FeedAll(d, {'q'});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, TRxResult::TerminalByte);
}

// The memory driver's request header, byte for byte.
#include "varnet/window_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(WindowRequest, HeaderIsOffsetCountAndAZeroWordLittleEndian) {
  uint8_t out[kWindowHeaderSize];
  std::fill(std::begin(out), std::end(out), 0xEE);
  // Offset 0x0800E2 becomes E2 00 08 00 and count 1024 (0x400) becomes 00 04 00 00, followed by a
  // zero word. The 0xEE fill shows that all ten bytes are written.
  EncodeWindowHeader({0x0800E2, 1024}, out);
  const std::vector<uint8_t> expected = {0xE2, 0x00, 0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kWindowHeaderSize), expected);

  TWindowHeader back;
  ASSERT_TRUE(DecodeWindowHeader(out, sizeof out, back));
  EXPECT_EQ(back, (TWindowHeader{0x0800E2, 1024}));
  EXPECT_FALSE(DecodeWindowHeader(out, kWindowHeaderSize - 1, back)) << "a short request has no header";
}

}  // namespace

// The datagram layout: request lengths by DNC type, standard and routing requests byte for byte,
// the answer's sequence byte and where the answer lands in the block; on the node's side, what a
// request decodes to, which requests are refused, and answers byte for byte.
#include "udp/udp_datagram.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One row per DNC type. Both sizes are whole datagram lengths: the type's data length plus a
// 6-byte request head or a 4-byte answer head. For example, type 4 gives 2 + 6 = 8 and 6 + 4 = 10.
struct SizeCase {
  uint8_t type;
  size_t request;  // request data + 6
  size_t answer;   // answer data + 4
};

// Telegram data lengths by type: request 0, 132, 4, 6, 2, 18, 134, 6, 136, 8, 0, 16, 0, 16 and
// answer 18, 0, 132, 0, 6, 18, 0, 134, 8, 136, 16, 0, 16, 0.
const SizeCase kSizes[] = {
    {0, 6, 22},    {1, 138, 4},  {2, 10, 136}, {3, 12, 4},    {4, 8, 10},
    {5, 24, 22},   {6, 140, 4},  {7, 12, 138}, {8, 142, 12},  {9, 14, 140},
    {10, 6, 20},   {11, 22, 4},  {12, 6, 20},  {13, 22, 4},
};

// Every block byte is set to first + i, wrapping through the uint8_t cast. Any byte of an encoded
// or decoded datagram then shows the block offset it came from. The tests overwrite only the named
// fields they need.
TJ5_DRV_DNC_PARAMS Block(uint8_t first) {
  TJ5_DRV_DNC_PARAMS p;
  auto* b = reinterpret_cast<uint8_t*>(&p);
  for (size_t i = 0; i < sizeof p; ++i) b[i] = static_cast<uint8_t>(first + i);
  return p;
}

// Both size tables are checked over types 0 to 13. Type 14 is the first with no entry, and 255 is
// the top of the uint8_t range. Both give an empty optional rather than a length of zero.
TEST(UdpDatagram, SizesByType) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(int(c.type));
    EXPECT_EQ(StandardRequestSize(c.type), c.request);
    EXPECT_EQ(ExpectedAnswerSize(c.type), c.answer);
  }
  EXPECT_FALSE(StandardRequestSize(14).has_value());
  EXPECT_FALSE(ExpectedAnswerSize(14).has_value());
  EXPECT_FALSE(StandardRequestSize(255).has_value());
}

// The address byte in the datagram comes from the argument (7), not from Cnc or Axis. Byte 3 is a
// fixed 1, followed by the type and the sequence number. Type 4 then carries 2 request data bytes,
// SubType and Count, so Data[0] lies beyond them.
TEST(UdpDatagram, LeseStatusToModuleId5) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Cnc = 1;
  p.Axis = 3;
  p.Type = 4;  // LeseStatus
  p.SubType = 2;
  p.Count = 1;
  p.Data[0] = 0xEE;  // not part of the request
  uint8_t out[kSendBufferSize];
  ASSERT_EQ(EncodeStandardRequest(p, 7, 0x2A, out), 8u);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x00, 0x7A, 0x07, 0x01, 0x04, 0x2A, 0x02, 0x01}));
}

// With Block(0), datagram byte i for i >= 6 is expected to be the block byte at the same offset,
// so its value is simply i. The 0xCC fill proves that the encoder stops exactly at the length it
// returns.
TEST(UdpDatagram, StandardRequestOfEveryType) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(int(c.type));
    TJ5_DRV_DNC_PARAMS p = Block(0);  // block byte i holds i
    p.Type = c.type;
    uint8_t out[kSendBufferSize];
    std::memset(out, 0xCC, sizeof out);
    ASSERT_EQ(EncodeStandardRequest(p, 0x11, 0x99, out), c.request);
    Bytes expected{0x00, 0x7A, 0x11, 0x01, c.type, 0x99};
    for (size_t i = 6; i < c.request; ++i) expected.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(Bytes(out, out + c.request), expected);
    EXPECT_EQ(out[c.request], 0xCC) << "nothing written past the datagram";
  }
}

// The block is shifted by the two tag bytes: datagram byte i + 2 is block byte i. The exceptions
// are block byte 3, which is forced to 1, and block byte 5, which takes the sequence number. The
// length is 256 whatever the type.
TEST(UdpDatagram, RoutingRequestOfEveryTypeIs256Bytes) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(int(c.type));
    TJ5_DRV_DNC_PARAMS p = Block(0x40);  // block byte i holds 0x40 + i
    p.Type = c.type;
    uint8_t out[kSendBufferSize];
    std::memset(out, 0xCC, sizeof out);
    ASSERT_EQ(EncodeRoutingRequest(p, 0x05, out), 256u);
    // Tag, then the block from Control on: flag byte, CNC and the client's axis byte unchanged,
    // byte 3 = 1, the type, the sequence number, the request data; zeros to the end.
    Bytes expected{0x00, 0x7A, 0x40, 0x41, 0x42, 0x01, c.type, 0x05};
    // Block byte i lands at datagram position i + 2, so request data taken from block offset 6
    // start at datagram byte 8.
    for (size_t i = 6; i < c.request; ++i) expected.push_back(static_cast<uint8_t>(0x40 + i));
    // Block bytes past the type's request data are not sent, even though Block filled them; zeros
    // pad the datagram to 256.
    expected.resize(256, 0x00);
    EXPECT_EQ(Bytes(out, out + 256), expected);
  }
}

// Type 14 has no length entry, so both encoders return 0 and write no datagram.
TEST(UdpDatagram, UnknownTypeIsNotEncoded) {
  TJ5_DRV_DNC_PARAMS p = Block(0);
  p.Type = 14;
  uint8_t out[kSendBufferSize];
  EXPECT_EQ(EncodeStandardRequest(p, 2, 1, out), 0u);
  EXPECT_EQ(EncodeRoutingRequest(p, 1, out), 0u);
}

// The sequence number is answer byte 3, so lengths 0 to 3 give no value. Length 4, the bare answer
// head, is the shortest that yields 0x77.
TEST(UdpDatagram, AnswerSequenceNeedsFourBytes) {
  const uint8_t d[] = {0x09, 0x01, 0x04, 0x77, 0x00};
  struct Case {
    size_t length;
    bool has;
  } cases[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::optional<uint8_t> s = AnswerSequence(d, c.length);
    ASSERT_EQ(s.has_value(), c.has);
    if (c.has) {
      EXPECT_EQ(*s, 0x77);
    }
  }
}

// The 10 answer bytes are copied to block offsets 2 to 11. Offsets 0 and 1 (0x80, 0x81) and
// offsets 12 and 13 (0x8C, 0x8D) keep the Block fill.
TEST(UdpDatagram, AnswerLandsFromBlockByte2) {
  TJ5_DRV_DNC_PARAMS p = Block(0x80);
  const uint8_t answer[] = {0x07, 0x03, 0x84, 0x2A, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00};
  DecodeAnswer(answer, sizeof answer, p);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  EXPECT_EQ(Bytes(b, b + 14), (Bytes{0x80, 0x81, 0x07, 0x03, 0x84, 0x2A, 0x00, 0x01, 0x03, 0x00,
                                     0x00, 0x00, 0x8C, 0x8D}));
}

// A 300-byte answer fills offsets 2 to 253, that is 252 bytes. Everything from 254 to the end of
// the block, and offsets 0 and 1, keep their Block(0) values.
TEST(UdpDatagram, AnswerIsClippedTo252Bytes) {
  TJ5_DRV_DNC_PARAMS p = Block(0);
  std::vector<uint8_t> answer(300, 0xAB);
  DecodeAnswer(answer.data(), answer.size(), p);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  for (size_t i = 2; i < 254; ++i) ASSERT_EQ(b[i], 0xAB) << i;
  // Block(0) stores static_cast<uint8_t>(i), so offsets above 255 wrap; offset 256 holds 0.
  for (size_t i = 254; i < kDncParamsSize; ++i) ASSERT_EQ(b[i], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 1);
}

}  // namespace

// ---- the node's side ---------------------------------------------------------------------------

namespace {

// Each datagram byte is placed at the same block offset it has in the datagram, 2 to 7 here.
// Offsets 0 and 1 are not carried by a standard request and stay zero.
TEST(UdpDatagram, NodeDecodesLeseStatusToModuleId5) {
  const Bytes d{0x00, 0x7A, 0x07, 0x01, 0x04, 0x2A, 0x02, 0x01};
  TUdpRequest r;
  ASSERT_EQ(DecodeStandardRequest(d, r), TUdpRequestError::None);
  EXPECT_EQ(r.addressByte, 0x07);
  EXPECT_EQ(r.sequence, 0x2A);
  const auto* b = reinterpret_cast<const uint8_t*>(&r.params);
  // No Control and no CNC in a standard request; the rest of the block stays zero.
  EXPECT_EQ(Bytes(b, b + 10), (Bytes{0x00, 0x00, 0x07, 0x01, 0x04, 0x2A, 0x02, 0x01, 0x00, 0x00}));
}

// In the standard round trip, only block offsets 2 up to the request size are set on the node's
// side: address, 1, type, sequence, then data. Everything else is zero.
TEST(UdpDatagram, NodeDecodesWhatTheServerEncodes) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(int(c.type));
    TJ5_DRV_DNC_PARAMS p = Block(0x10);  // block byte i holds 0x10 + i
    p.Type = c.type;
    uint8_t out[kSendBufferSize];
    const size_t n = EncodeStandardRequest(p, 0x23, 0x99, out);
    TUdpRequest r;
    ASSERT_EQ(DecodeStandardRequest(std::span<const uint8_t>(out, n), r), TUdpRequestError::None);
    EXPECT_EQ(r.addressByte, 0x23);
    EXPECT_EQ(r.sequence, 0x99);
    Bytes expected(kDncParamsSize, 0x00);
    expected[2] = 0x23;
    expected[3] = 0x01;
    expected[4] = c.type;
    expected[5] = 0x99;
    for (size_t i = 6; i < c.request; ++i) expected[i] = static_cast<uint8_t>(0x10 + i);
    const auto* b = reinterpret_cast<const uint8_t*>(&r.params);
    EXPECT_EQ(Bytes(b, b + kDncParamsSize), expected);

    // A routing datagram also carries the client's block bytes 0 to 2. The decoded block therefore
    // matches the client's from offset 0, apart from bytes 3 to 5, and addressByte is the client's
    // byte 2, 0x10 + 2.
    ASSERT_EQ(EncodeRoutingRequest(p, 0x42, out), 256u);
    ASSERT_EQ(DecodeRoutingRequest(std::span<const uint8_t>(out, 256), r), TUdpRequestError::None);
    EXPECT_EQ(r.addressByte, 0x12) << "the client's axis byte";
    EXPECT_EQ(r.sequence, 0x42);
    expected.assign(kDncParamsSize, 0x00);
    for (size_t i = 0; i < c.request; ++i) expected[i] = static_cast<uint8_t>(0x10 + i);
    expected[3] = 0x01;
    expected[4] = c.type;
    expected[5] = 0x42;
    EXPECT_EQ(Bytes(b, b + kDncParamsSize), expected);
  }
}

// Each case changes one thing in an otherwise valid datagram. Standard lengths 5 and 7 fall short
// of type 4's 8 bytes. For routing, 255 bytes and the 8-byte standard datagram are both refused as
// BadLength.
TEST(UdpDatagram, NodeRefusesMalformedRequests) {
  const Bytes lese{0x00, 0x7A, 0x07, 0x01, 0x04, 0x2A, 0x02, 0x01};
  auto with = [&](size_t at, uint8_t value) {
    Bytes d = lese;
    d[at] = value;
    return d;
  };
  // A zero block behind the tag. Routing datagram byte i + 2 is block byte i, so block bytes 3 and
  // 4 sit at datagram bytes 5 and 6.
  Bytes routed(256, 0x00);
  routed[1] = 0x7A;
  routed[5] = 0x01;  // block byte 3
  routed[6] = 0x04;  // LeseStatus
  Bytes badTag = routed, badByte3 = routed, badType = routed;
  badTag[0] = 0x7A;
  badTag[1] = 0x00;
  badByte3[5] = 0x02;
  // 0x80 lies outside types 0 to 13, so it is refused as UnknownType even though the length is
  // right.
  badType[6] = 0x80;
  struct Case {
    bool routing;
    Bytes datagram;
    TUdpRequestError error;
  } cases[] = {
      {false, Bytes(lese.begin(), lese.begin() + 5), TUdpRequestError::BadLength},
      {false, Bytes(lese.begin(), lese.begin() + 7), TUdpRequestError::BadLength},
      {false, with(0, 0x01), TUdpRequestError::BadTag},
      {false, with(1, 0x7B), TUdpRequestError::BadTag},
      {false, with(3, 0x00), TUdpRequestError::BadByte3},
      {false, with(4, 14), TUdpRequestError::UnknownType},
      {false, lese, TUdpRequestError::None},
      {true, Bytes(routed.begin(), routed.begin() + 255), TUdpRequestError::BadLength},
      {true, lese, TUdpRequestError::BadLength},
      {true, badTag, TUdpRequestError::BadTag},
      {true, badByte3, TUdpRequestError::BadByte3},
      {true, badType, TUdpRequestError::UnknownType},
      {true, routed, TUdpRequestError::None},
  };
  // The case index is streamed so a failure names which row broke.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    TUdpRequest r;
    const TUdpRequestError e =
        c.routing ? DecodeRoutingRequest(c.datagram, r) : DecodeStandardRequest(c.datagram, r);
    EXPECT_EQ(e, c.error) << "case " << i;
  }
}

// The head is the echo byte, AnswerAxis, Type and the sequence number. Block bytes from offset 6
// follow for the given data length, 6 here, giving 10 bytes. Data[4] sits at offset 12, one past
// those, so out[10] keeps its 0xCC.
TEST(UdpDatagram, NodeAnswerToLeseStatus) {
  TJ5_DRV_DNC_PARAMS p{};
  p.AnswerAxis = 3;
  p.Type = 4;
  p.SubType = 0;
  p.Count = 1;
  p.Data[0] = 1;     // operating mode
  p.Data[4] = 0xEE;  // beyond the answer data
  std::array<uint8_t, kMaxAnswerSize> out;
  out.fill(0xCC);
  ASSERT_EQ(EncodeAnswer(p, 0x07, 0x2A, 6, out), 10u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 11),
            (Bytes{0x07, 0x03, 0x04, 0x2A, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xCC}));
}

// AnswerAxis and Type of Block(0x20) hold 0x23 and 0x24, and 18 data bytes from offsets 6 to 23
// make 22 bytes in all. Decoding at the server puts each data byte back at the offset it had in
// the node's block.
TEST(UdpDatagram, NodeAnswerLandsInTheServersBlock) {
  TJ5_DRV_DNC_PARAMS answered = Block(0x20);  // block byte i holds 0x20 + i
  std::array<uint8_t, kMaxAnswerSize> out;
  const size_t n = EncodeAnswer(answered, 0x81, 0x5E, 18, out);
  ASSERT_EQ(n, 22u);
  EXPECT_EQ(AnswerSequence(out.data(), n), 0x5E);
  TJ5_DRV_DNC_PARAMS p{};
  DecodeAnswer(out.data(), n, p);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  // Echo, AnswerAxis (0x23) and Type (0x24) into bytes 2..4, the sequence into 5, data from 6.
  Bytes expected{0x00, 0x00, 0x81, 0x23, 0x24, 0x5E};
  for (size_t i = 6; i < 24; ++i) expected.push_back(static_cast<uint8_t>(0x20 + i));
  expected.resize(kDncParamsSize, 0x00);
  EXPECT_EQ(Bytes(b, b + kDncParamsSize), expected);
}

TEST(UdpDatagram, NodeAnswerIsCutToTheBlock) {
  const TJ5_DRV_DNC_PARAMS answered = Block(0);
  std::array<uint8_t, kMaxAnswerSize> out;
  // Head and block bytes 6 .. 277: 4 + 272 bytes.
  ASSERT_EQ(EncodeAnswer(answered, 0, 0, 1000, out), 276u);
  // out[4] is block byte 6, so the data start at offset 6. out[275] is the last byte, block byte
  // 277, whose Block(0) value wraps to 277 - 256 = 21.
  EXPECT_EQ(out[4], 6);
  EXPECT_EQ(out[275], static_cast<uint8_t>(277));
}

}  // namespace

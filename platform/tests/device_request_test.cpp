// The device messages byte for byte: requests and replies encoded as docs/device-requests.md
// shows them (the bytes below are written out by hand from that layout), and every way a message
// can break the rules refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "platform/device_request.h"

namespace {

using namespace devreq;
using Bytes = std::vector<uint8_t>;

// A read of 2 bytes at window offset 0x40 with the 10-byte header of the memory window requests.
TRequest WindowRead() {
  // The ten data bytes are two little-endian u32s, 0x40 and 2, followed by two zero bytes. The
  // room of 12 fits the reply in kWindowReplyBytes, which gives those ten bytes back followed by
  // the two bytes read, 0xAB 0xCD.
  TRequest r;
  r.op = TOp::Control;
  r.sequence = 1;
  r.code = 0x80022014u;
  r.outCapacity = 12;
  r.data = {0x40, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  return r;
}

// Every multi-byte field is little-endian, so code 0x80022014 appears as 14 20 02 80. The header
// is 24 bytes: 4 of magic, 2 of version, 2 of operation, then four u32s. Its input length of 10
// equals exactly the bytes that follow it.
const Bytes kWindowReadBytes = {
    0x44, 0x45, 0x56, 0x52,  // "DEVR"
    0x01, 0x00,              // version 1
    0x02, 0x00,              // Control
    0x01, 0x00, 0x00, 0x00,  // sequence 1
    0x14, 0x20, 0x02, 0x80,  // code 0x80022014
    0x0A, 0x00, 0x00, 0x00,  // 10 bytes of input
    0x0C, 0x00, 0x00, 0x00,  // room for 12
    0x40, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};

// The reply header has the same 24-byte shape, with error, returned count and data length where
// the request has code, input length and capacity. Request and reply magics differ only in their
// last byte, R against A, which is what lets DecodeReply refuse request bytes.
const Bytes kWindowReplyBytes = {
    0x44, 0x45, 0x56, 0x41,  // "DEVA"
    0x01, 0x00, 0x02, 0x00,  // version 1, Control
    0x01, 0x00, 0x00, 0x00,  // sequence 1
    0x00, 0x00, 0x00, 0x00,  // success
    0x0C, 0x00, 0x00, 0x00,  // 12 returned
    0x0C, 0x00, 0x00, 0x00,  // 12 bytes follow
    0x40, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD};

TEST(DeviceMessages, RequestAndReplyEncodeAsDocumented) {
  EXPECT_EQ(EncodeRequest(WindowRead()), kWindowReadBytes);
  TReply reply;
  reply.op = TOp::Control;
  reply.sequence = 1;
  reply.returned = 12;
  reply.data = {0x40, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD};
  // reply.error is never set, so it must encode as the four zero bytes marked success.
  EXPECT_EQ(EncodeReply(reply), kWindowReplyBytes);

  TRequest open;
  open.op = TOp::Open;
  open.sequence = 7;
  open.data = OpenData(0xC0000000u, 0);
  // OpenData(0xC0000000, 0) must give eight bytes, the two u32s in little-endian order. So the
  // input length is 8, and the code and capacity stay 0 as an open requires.
  EXPECT_EQ(EncodeRequest(open), (Bytes{0x44, 0x45, 0x56, 0x52, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00}));
}

TEST(DeviceMessages, DecodedMessagesGiveBackTheirFields) {
  TRequest r;
  ASSERT_EQ(DecodeRequest(kWindowReadBytes.data(), kWindowReadBytes.size(), r), TCheck::Ok);
  EXPECT_EQ(r.op, TOp::Control);
  EXPECT_EQ(r.sequence, 1u);
  EXPECT_EQ(r.code, 0x80022014u);
  EXPECT_EQ(r.outCapacity, 12u);
  EXPECT_EQ(r.data, WindowRead().data);
  TReply reply;
  ASSERT_EQ(DecodeReply(kWindowReplyBytes.data(), kWindowReplyBytes.size(), reply), TCheck::Ok);
  EXPECT_EQ(reply.returned, 12u);
  EXPECT_EQ(reply.data.size(), 12u);
  EXPECT_EQ(reply.data[10], 0xAB);
  // The decoded reply is matched against a fresh WindowRead: same operation, sequence 1, and 12
  // returned fits its room of 12.
  EXPECT_EQ(MatchReply(WindowRead(), reply), TCheck::Ok);
}

// One field broken at a time, on a valid request.
TEST(DeviceMessages, MalformedRequestsAreRefused) {
  struct Case {
    const char* what;
    size_t offset;  // byte to change, or SIZE_MAX for a length change
    uint32_t value;  // u32 written at offset (u16 for version and operation)
    // Selects PutU16 for the two-byte version and operation fields, so the changed value does not
    // spill into the next field.
    bool word16;
    TCheck expected;
  };
  // Input lengths one above and one below the 10 bytes sent both fail, so the length must match
  // exactly, not merely fit. A capacity over the limit is a BadField, not a BadLength.
  const Case cases[] = {
      {"magic", rq::Magic, 0x52564545u, false, TCheck::BadMagic},
      {"reply magic in a request", rq::Magic, kReplyMagic, false, TCheck::BadMagic},
      {"version 2", rq::Version, 2, true, TCheck::BadVersion},
      {"operation 0", rq::Operation, 0, true, TCheck::BadOperation},
      {"operation 5", rq::Operation, 5, true, TCheck::BadOperation},
      {"input length one more than sent", rq::InLength, 11, false, TCheck::BadLength},
      {"input length one less than sent", rq::InLength, 9, false, TCheck::BadLength},
      {"input length huge", rq::InLength, 0xFFFFFFF0u, false, TCheck::BadLength},
      {"capacity above the limit", rq::OutCapacity, kMaxData + 1, false, TCheck::BadField},
  };
  for (const Case& c : cases) {
    // A fresh copy on each pass keeps every case a valid request with just one field broken.
    Bytes b = kWindowReadBytes;
    if (c.word16) dnc::PutU16(&b[c.offset], static_cast<uint16_t>(c.value));
    else dnc::PutU32(&b[c.offset], c.value);
    TRequest r;
    EXPECT_EQ(DecodeRequest(b.data(), b.size(), r), c.expected) << c.what;
  }
  TRequest r;
  // One byte short of a full header gives Short, before any field is judged.
  EXPECT_EQ(DecodeRequest(kWindowReadBytes.data(), kHeaderSize - 1, r), TCheck::Short);
  // The header is copied and its input length is set to the size of the tail, so the total size of
  // kMaxMessage + 1 is the only fault and must give TooLong.
  Bytes huge(kMaxMessage + 1, 0);
  std::copy(kWindowReadBytes.begin(), kWindowReadBytes.begin() + kHeaderSize, huge.begin());
  dnc::PutU32(&huge[rq::InLength], static_cast<uint32_t>(huge.size() - kHeaderSize));
  EXPECT_EQ(DecodeRequest(huge.data(), huge.size(), r), TCheck::TooLong);
  // One byte less is accepted with an input length of kMaxData. Because the input length must
  // match exactly, this holds only while kMaxMessage equals kHeaderSize plus kMaxData.
  Bytes largest = huge;
  largest.pop_back();
  dnc::PutU32(&largest[rq::InLength], kMaxData);
  EXPECT_EQ(DecodeRequest(largest.data(), largest.size(), r), TCheck::Ok) << "64 KiB of input is allowed";
}

TEST(DeviceMessages, EachOperationKeepsItsOwnRules) {
  struct Case {
    const char* what;
    TOp op;
    uint32_t code;
    uint32_t capacity;
    size_t dataSize;
    TCheck expected;
  };
  // Open needs exactly 8 data bytes and no code or capacity. Read carries no data or code but may
  // ask for room. Write may not ask for room. Control with neither data nor room is allowed.
  const Case cases[] = {
      {"open", TOp::Open, 0, 0, 8, TCheck::Ok},
      {"open with 7 bytes", TOp::Open, 0, 0, 7, TCheck::BadField},
      {"open with a code", TOp::Open, 1, 0, 8, TCheck::BadField},
      {"open with a capacity", TOp::Open, 0, 4, 8, TCheck::BadField},
      {"read", TOp::Read, 0, 100, 0, TCheck::Ok},
      {"read with data", TOp::Read, 0, 100, 1, TCheck::BadField},
      {"read with a code", TOp::Read, 5, 100, 0, TCheck::BadField},
      {"write", TOp::Write, 0, 0, 3, TCheck::Ok},
      {"write with a capacity", TOp::Write, 0, 1, 3, TCheck::BadField},
      {"control without data or room", TOp::Control, 0x80022010u, 0, 0, TCheck::Ok},
  };
  for (const Case& c : cases) {
    // The buffer is filled with 0x5A so the data bytes are non-zero; the header is then
    // overwritten field by field at the rq offsets.
    Bytes b(kHeaderSize + c.dataSize, 0x5A);
    dnc::PutU32(&b[rq::Magic], kRequestMagic);
    dnc::PutU16(&b[rq::Version], kVersion);
    dnc::PutU16(&b[rq::Operation], static_cast<uint16_t>(c.op));
    dnc::PutU32(&b[rq::Sequence], 3);
    dnc::PutU32(&b[rq::Code], c.code);
    dnc::PutU32(&b[rq::InLength], static_cast<uint32_t>(c.dataSize));
    dnc::PutU32(&b[rq::OutCapacity], c.capacity);
    TRequest r;
    EXPECT_EQ(DecodeRequest(b.data(), b.size(), r), c.expected) << c.what;
  }
}

TEST(DeviceMessages, RepliesThatDoNotAnswerTheRequestAreRefused) {
  const TRequest request = WindowRead();
  TRequest write;
  write.op = TOp::Write;
  write.sequence = 4;
  write.data = {1, 2, 3};
  struct Case {
    const char* what;
    const TRequest* to;
    TOp op;
    uint32_t sequence, error, returned;
    size_t dataSize;
    TCheck expected;
  };
  // Returned may be below the room but not above it, and for control it must equal the data size.
  // A write reply counts bytes written, at most the 3 sent, and carries no data. Error 31 may not
  // come with data, while 234 may come with data filling the room.
  const Case cases[] = {
      {"a right answer", &request, TOp::Control, 1, 0, 12, 12, TCheck::Ok},
      {"fewer bytes than room", &request, TOp::Control, 1, 0, 3, 3, TCheck::Ok},
      {"more data, cut to the room", &request, TOp::Control, 1, 234, 12, 12, TCheck::Ok},
      {"another sequence number", &request, TOp::Control, 2, 0, 12, 12, TCheck::BadField},
      {"another operation", &request, TOp::Read, 1, 0, 12, 12, TCheck::BadField},
      {"more than the room", &request, TOp::Control, 1, 0, 13, 13, TCheck::BadField},
      {"count differs from the data", &request, TOp::Control, 1, 0, 11, 12, TCheck::BadField},
      {"data with a failure", &request, TOp::Control, 1, 31, 0, 2, TCheck::BadField},
      {"a failure without data", &request, TOp::Control, 1, 31, 0, 0, TCheck::Ok},
      {"write of all", &write, TOp::Write, 4, 0, 3, 0, TCheck::Ok},
      {"write of more than sent", &write, TOp::Write, 4, 0, 4, 0, TCheck::BadField},
      {"write with data back", &write, TOp::Write, 4, 0, 3, 1, TCheck::BadField},
  };
  for (const Case& c : cases) {
    TReply reply;
    reply.op = c.op;
    reply.sequence = c.sequence;
    reply.error = c.error;
    reply.returned = c.returned;
    // The data is 0x11 filler; only its size is judged.
    reply.data.assign(c.dataSize, 0x11);
    EXPECT_EQ(MatchReply(*c.to, reply), c.expected) << c.what;
  }
  Bytes b = kWindowReplyBytes;
  // Declaring 11 data bytes while 12 follow is BadLength, the reply's own exact-length rule.
  dnc::PutU32(&b[rp::DataLength], 11);
  TReply reply;
  EXPECT_EQ(DecodeReply(b.data(), b.size(), reply), TCheck::BadLength);
  EXPECT_EQ(DecodeReply(kWindowReadBytes.data(), kWindowReadBytes.size(), reply), TCheck::BadMagic)
      << "a request is no reply";
}

TEST(DeviceMessages, DeviceNamesAndTheirSockets) {
  // A 64-character name is accepted and a 65-character one refused, as are empty names and names
  // containing a slash, backslash, space or tab.
  for (const char* good : {"KD_Varnet", "kd_varn_pci", "A", "0123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_TRUE(ValidDeviceName(good)) << good;
  }
  for (const char* bad : {"", "a/b", "a\\b", "with space", "tab\t", "01234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(ValidDeviceName(bad)) << bad;
  }
  // The socket path is the runtime directory, then the prefix, then ".dev.", then the name in
  // lower case. With both variables unset it falls back to /run/dnc-server and the prefix kd. They
  // are unset afterwards so they do not reach later tests.
  setenv("DNC_RUNTIME_DIR", "/tmp/rt", 1);
  setenv("DNC_OBJECT_PREFIX", "pre", 1);
  EXPECT_EQ(DeviceSocketPath("KD_Varnet"), "/tmp/rt/pre.dev.kd_varnet");
  unsetenv("DNC_RUNTIME_DIR");
  unsetenv("DNC_OBJECT_PREFIX");
  EXPECT_EQ(DeviceSocketPath("KD_485Com"), "/run/dnc-server/kd.dev.kd_485com");
}

}  // namespace

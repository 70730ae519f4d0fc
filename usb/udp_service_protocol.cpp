// The UDP service's datagrams, field by field.

#include "usb/udp_service_protocol.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace usbsvc {

namespace {
// Header layout: reply port, 2 bytes at 0; MsgType, 4 at 2; OkCnt, 4 at 6; command, 4 at 10. This
// makes kHeaderSize 14.
constexpr size_t kReplyPortAt = 0, kMsgTypeAt = 2, kOkCntAt = 6, kCommandAt = 10;
constexpr size_t kIdentityAt = 14;
// Offsets overlap by message kind: a start's stream port and a write's count both sit at 18, and
// an answer's result and read count sit at 18 and 19.
constexpr size_t kParameterAt = 14, kStreamPortAt = 18, kWriteCountAt = 18, kWriteCharsAt = 19;
constexpr size_t kResultAt = 18, kReadCountAt = 19, kReadCharsAt = 20;
}  // namespace

bool DecodeHeader(std::span<const uint8_t> datagram, THeader& header) {
  if (datagram.size() < kMinRequestSize) return false;
  const uint8_t* p = datagram.data();
  header.replyPort = dnc::GetU16(p + kReplyPortAt);
  header.msgType = dnc::GetI32(p + kMsgTypeAt);
  header.okCnt = dnc::GetU32(p + kOkCntAt);
  // A datagram of 10 to 13 bytes still decodes, with command 0.
  header.command = datagram.size() >= kHeaderSize ? dnc::GetI32(p + kCommandAt) : 0;
  return true;
}

void EncodeHeader(const THeader& header, uint8_t* out) {
  dnc::PutU16(out + kReplyPortAt, header.replyPort);
  dnc::PutU32(out + kMsgTypeAt, static_cast<uint32_t>(header.msgType));
  dnc::PutU32(out + kOkCntAt, header.okCnt);
  dnc::PutU32(out + kCommandAt, static_cast<uint32_t>(header.command));
}

void EncodeServerMessage(const THeader& header, const char* identity, uint8_t* out) {
  EncodeHeader(header, out);
  if (!identity) return;
  const size_t n = strnlen(identity, kIdentitySize);
  // The whole field is zeroed first, so a text shorter than 128 bytes leaves no trace of an
  // earlier answer; a 128-byte text fills the field with no NUL, which the bounded strnlen in
  // DecodeIdentity allows.
  std::memset(out + kIdentityAt, 0, kIdentitySize);
  std::memcpy(out + kIdentityAt, identity, n);
}

std::string DecodeIdentity(std::span<const uint8_t, kServerMessageSize> answer) {
  const char* text = reinterpret_cast<const char*>(answer.data() + kIdentityAt);
  return std::string(text, strnlen(text, kIdentitySize));
}

void EncodeTerminalRequest(const TTerminalRequest& request, uint8_t* out) {
  std::memset(out, 0, kTerminalMessageSize);
  EncodeHeader(request.header, out);
  dnc::PutU32(out + kParameterAt, static_cast<uint32_t>(request.parameter));
  if (request.header.command == kTermStart) dnc::PutU16(out + kStreamPortAt, request.streamPort);
  if (request.header.command == kTermWrite) {
    // Example: a count of 250 writes 250 here but copies only 240 characters, and the server
    // refuses such a write.
    out[kWriteCountAt] = request.count;
    // The message holds kTerminalCharsMax characters whatever the count byte says.
    if (request.chars) std::memcpy(out + kWriteCharsAt, request.chars, std::min<size_t>(request.count, kTerminalCharsMax));
  }
}

void DecodeTerminalRequest(std::span<const uint8_t, kTerminalMessageSize> datagram, TTerminalRequest& request) {
  const uint8_t* p = datagram.data();
  // A 259-byte span always holds a full header, so the result is not needed.
  DecodeHeader(datagram, request.header);
  request.parameter = dnc::GetI32(p + kParameterAt);
  // Both overlapping fields are read whatever the command; only the one matching the command means
  // anything.
  request.streamPort = dnc::GetU16(p + kStreamPortAt);
  request.count = p[kWriteCountAt];
  request.chars = p + kWriteCharsAt;
}

void EncodeTerminalAnswer(const TTerminalAnswer& answer, uint8_t* out) {
  EncodeHeader(answer.header, out);
  dnc::PutU32(out + kParameterAt, static_cast<uint32_t>(answer.parameter));
  out[kResultAt] = answer.result;
  out[kReadCountAt] = answer.readCount;
  // Header 14, parameter 4, result 1, count 1 and 240 characters fill all 260 bytes, so out need
  // not be cleared first.
  std::memcpy(out + kReadCharsAt, answer.chars, kTerminalCharsMax);
}

bool DecodeTerminalAnswer(std::span<const uint8_t> datagram, TTerminalAnswer& answer) {
  if (datagram.size() != kTerminalAnswerSize) return false;
  const uint8_t* p = datagram.data();
  DecodeHeader(datagram, answer.header);
  answer.parameter = dnc::GetI32(p + kParameterAt);
  answer.result = p[kResultAt];
  answer.readCount = p[kReadCountAt];
  std::memcpy(answer.chars, p + kReadCharsAt, kTerminalCharsMax);
  return true;
}

}  // namespace usbsvc

// Encoding and checking of the device request and reply messages (layout in device_request.h and
// docs/device-requests.md).

#include "platform/device_request.h"

#include "platform/byte_order.h"
#include "platform/object_names.h"

namespace devreq {

namespace {

// The operation word is valid only from Open (1) to Write (4), so a header carrying 0 or 5 fails
// as BadOperation.
bool KnownOp(uint16_t op) { return op >= static_cast<uint16_t>(TOp::Open) && op <= static_cast<uint16_t>(TOp::Write); }

// Header fields common to both messages; what differs are the three words at 12, 16 and 20.
std::vector<uint8_t> Encode(uint32_t magic, TOp op, uint32_t sequence, uint32_t w12, uint32_t w16, uint32_t w20,
                            const std::vector<uint8_t>& data) {
  // The vector starts zero-filled at 24 header bytes plus the data, and the seven puts below cover
  // offsets 0 through 23 exactly.
  std::vector<uint8_t> out(kHeaderSize + data.size());
  dnc::PutU32(&out[0], magic);
  dnc::PutU16(&out[4], kVersion);
  dnc::PutU16(&out[6], static_cast<uint16_t>(op));
  dnc::PutU32(&out[8], sequence);
  dnc::PutU32(&out[12], w12);
  dnc::PutU32(&out[16], w16);
  dnc::PutU32(&out[20], w20);
  if (!data.empty()) std::copy(data.begin(), data.end(), out.begin() + kHeaderSize);
  return out;
}

// Size, magic, version and operation; the data length word at lengthAt must count the bytes
// after the header exactly.
TCheck CheckHeader(const uint8_t* b, size_t size, uint32_t magic, size_t lengthAt) {
  // Size is checked first, so the field reads that follow stay inside the buffer; anything over
  // 65560 bytes is TooLong before any field is looked at.
  if (size < kHeaderSize) return TCheck::Short;
  if (size > kMaxMessage) return TCheck::TooLong;
  if (dnc::GetU32(b) != magic) return TCheck::BadMagic;
  if (dnc::GetU16(b + 4) != kVersion) return TCheck::BadVersion;
  if (!KnownOp(dnc::GetU16(b + 6))) return TCheck::BadOperation;
  // Subtracting is safe because size is at least 24 here; a 30-byte message must carry 6 in its
  // length word.
  if (dnc::GetU32(b + lengthAt) != size - kHeaderSize) return TCheck::BadLength;
  return TCheck::Ok;
}

// ERROR_MORE_DATA is, besides success, the only error under which a reply may still carry data.
constexpr uint32_t kErrorMoreData = 234;

}  // namespace

const char* CheckText(TCheck c) {
  switch (c) {
    case TCheck::Ok: return "ok";
    case TCheck::Short: return "shorter than its header";
    case TCheck::TooLong: return "longer than the largest message";
    case TCheck::BadMagic: return "wrong magic";
    case TCheck::BadVersion: return "unknown version";
    case TCheck::BadOperation: return "unknown operation";
    case TCheck::BadLength: return "data length differs from the message";
    case TCheck::BadField: return "field out of range for its operation";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to TCheck.
  return "?";
}

std::vector<uint8_t> EncodeRequest(const TRequest& r) {
  // Requests put the data length at offset 16 and replies at offset 20, which is why the decoders
  // pass different lengthAt offsets to CheckHeader.
  return Encode(kRequestMagic, r.op, r.sequence, r.code, static_cast<uint32_t>(r.data.size()), r.outCapacity, r.data);
}

std::vector<uint8_t> EncodeReply(const TReply& r) {
  return Encode(kReplyMagic, r.op, r.sequence, r.error, r.returned, static_cast<uint32_t>(r.data.size()), r.data);
}

TCheck DecodeRequest(const uint8_t* b, size_t size, TRequest& out) {
  const TCheck c = CheckHeader(b, size, kRequestMagic, rq::InLength);
  if (c != TCheck::Ok) return c;
  // This cast is safe because CheckHeader has already rejected any operation outside Open to
  // Write.
  const TOp op = static_cast<TOp>(dnc::GetU16(b + rq::Operation));
  const uint32_t code = dnc::GetU32(b + rq::Code);
  const uint32_t in = dnc::GetU32(b + rq::InLength);
  const uint32_t cap = dnc::GetU32(b + rq::OutCapacity);
  // Per-operation rules: an Open with 8 data bytes, capacity 0 and code 0 passes; a Read carrying
  // even 1 data byte is BadField.
  if (cap > kMaxData) return TCheck::BadField;
  if (op != TOp::Control && code != 0) return TCheck::BadField;
  if (op == TOp::Open && (in != kOpenDataSize || cap != 0)) return TCheck::BadField;
  if (op == TOp::Read && in != 0) return TCheck::BadField;
  if (op == TOp::Write && cap != 0) return TCheck::BadField;
  out.op = op;
  out.sequence = dnc::GetU32(b + rq::Sequence);
  out.code = code;
  out.outCapacity = cap;
  // The remainder of the message is exactly the input length, since CheckHeader matched the two.
  out.data.assign(b + kHeaderSize, b + size);
  return TCheck::Ok;
}

TCheck DecodeReply(const uint8_t* b, size_t size, TReply& out) {
  const TCheck c = CheckHeader(b, size, kReplyMagic, rp::DataLength);
  if (c != TCheck::Ok) return c;
  out.op = static_cast<TOp>(dnc::GetU16(b + rp::Operation));
  out.sequence = dnc::GetU32(b + rp::Sequence);
  out.error = dnc::GetU32(b + rp::Error);
  out.returned = dnc::GetU32(b + rp::Returned);
  out.data.assign(b + kHeaderSize, b + size);
  return TCheck::Ok;
}

// Take a Read with capacity 100. A success carrying 40 bytes with returned 40 matches, while
// returned 41 does not. ERROR_MORE_DATA with 100 bytes matches, and any other error must carry no
// data and return 0.
TCheck MatchReply(const TRequest& request, const TReply& reply) {
  if (reply.op != request.op || reply.sequence != request.sequence) return TCheck::BadField;
  const bool delivers = reply.error == 0 || reply.error == kErrorMoreData;
  const size_t n = reply.data.size();
  switch (request.op) {
    case TOp::Open:
      return n == 0 && reply.returned == 0 ? TCheck::Ok : TCheck::BadField;
    case TOp::Control:
    case TOp::Read:
      if (!delivers) return n == 0 && reply.returned == 0 ? TCheck::Ok : TCheck::BadField;
      return n <= request.outCapacity && reply.returned == n ? TCheck::Ok : TCheck::BadField;
    case TOp::Write:
      if (n != 0) return TCheck::BadField;
      // A Write never gets data back; its returned count may not exceed the bytes sent, and must
      // be 0 on an error.
      return (delivers ? reply.returned <= request.data.size() : reply.returned == 0) ? TCheck::Ok : TCheck::BadField;
  }
  // Reached only when the request's own operation lies outside the enumerators.
  return TCheck::BadOperation;
}

std::vector<uint8_t> OpenData(uint32_t access, uint32_t shareMode) {
  std::vector<uint8_t> d(kOpenDataSize);
  dnc::PutU32(&d[0], access);
  dnc::PutU32(&d[4], shareMode);
  return d;
}

bool ValidDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Only characters 0x21 to 0x7E pass, and slashes are refused, so the name can never add a
    // directory level to the socket path.
    if (c <= ' ' || c > '~' || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string DeviceSocketPath(std::string_view name) {
  std::string lower = "dev.";
  // Only ASCII A to Z are lowered, so "COM1" and "com1" both give "dev.com1".
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return RuntimeSocketPath(lower);
}

}  // namespace devreq

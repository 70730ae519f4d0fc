// The node side of the datagrams; see module_node_datagram.h.

#include "sim/module_node_datagram.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"

namespace {

// The bytes of the parameter block from SubType to its end; telegram data is never placed past
// them.
constexpr size_t kMaxTelegramData = kDncParamsSize - blk::SubType;

// n bytes of telegram data into the block from SubType on (n <= kMaxTelegramData).
void PutTelegramData(TJ5_DRV_DNC_PARAMS& p, const uint8_t* src, size_t n) {
  // SubType and Count are separate fields, so the first two bytes go one by one and the rest into
  // Data; for n = 5, SubType = src[0], Count = src[1] and Data[0..2] = src[2..4], while n = 0
  // writes nothing.
  if (n > 0) p.SubType = src[0];
  if (n > 1) p.Count = src[1];
  if (n > 2) std::memcpy(p.Data, src + 2, n - 2);
}

// The mirror of PutTelegramData, reading the same bytes back out of the block in the same order.
void GetTelegramData(const TJ5_DRV_DNC_PARAMS& p, uint8_t* dst, size_t n) {
  if (n > 0) dst[0] = p.SubType;
  if (n > 1) dst[1] = p.Count;
  if (n > 2) std::memcpy(dst + 2, p.Data, n - 2);
}

}  // namespace

const char* RequestErrorText(TSimRequestError e) {
  switch (e) {
    case TSimRequestError::None:
      return "ok";
    case TSimRequestError::BadTag:
      return "does not start with 00 7a";
    case TSimRequestError::BadLength:
      return "wrong length for its type";
    case TSimRequestError::BadByte3:
      return "block byte 3 is not 1";
    case TSimRequestError::UnknownType:
      return "unknown DNC type";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

TSimRequestError DecodeStandardRequest(std::span<const uint8_t> d, TSimNodeRequest& out) {
  // The short-length check comes first so that the tag and type bytes are read within the
  // datagram; the type comes before the length check because the expected length depends on it.
  if (d.size() < kStandardHeaderSize) return TSimRequestError::BadLength;
  if (dnc::GetU16(d.data()) != kDatagramTag) return TSimRequestError::BadTag;
  const auto size = StandardRequestSize(d[4]);
  if (!size) return TSimRequestError::UnknownType;
  if (d.size() != *size) return TSimRequestError::BadLength;
  if (d[3] != kRequestMarker) return TSimRequestError::BadByte3;
  out = TSimNodeRequest{};
  out.echo = d[2];
  out.sequence = d[5];
  out.params.Axis = d[2];
  out.params.AnswerAxis = d[3];
  out.params.Type = d[4];
  out.params.Reserved5 = d[5];
  // The request data is the type's whole request size less the six-byte head, so it always fills
  // the datagram after the head.
  PutTelegramData(out.params, d.data() + kStandardHeaderSize, *size - kStandardHeaderSize);
  return TSimRequestError::None;
}

TSimRequestError DecodeRoutingRequest(std::span<const uint8_t> d, TSimNodeRequest& out) {
  // The length is fixed, and the zero bytes after the type's request data are not checked.
  if (d.size() != kRoutingDatagramSize) return TSimRequestError::BadLength;
  if (dnc::GetU16(d.data()) != kDatagramTag) return TSimRequestError::BadTag;
  const uint8_t* block = d.data() + 2;
  const auto size = StandardRequestSize(block[blk::Type]);
  if (!size) return TSimRequestError::UnknownType;
  if (block[blk::Marker] != kRequestMarker) return TSimRequestError::BadByte3;
  out = TSimNodeRequest{};
  out.echo = block[blk::Axis];
  out.sequence = block[blk::Sequence];
  out.params.Control = block[blk::Control];
  out.params.Cnc = block[blk::Cnc];
  out.params.Axis = block[blk::Axis];
  out.params.AnswerAxis = block[blk::Marker];
  out.params.Type = block[blk::Type];
  out.params.Reserved5 = block[blk::Sequence];
  // Request data of the type: the standard request's size less its head.
  PutTelegramData(out.params, block + blk::SubType, *size - kStandardHeaderSize);
  return TSimRequestError::None;
}

size_t EncodeAnswer(const TJ5_DRV_DNC_PARAMS& answered, uint8_t echo, uint8_t sequence,
                    size_t dataLength, std::span<uint8_t, kSimMaxAnswer> out) {
  // Cut to kMaxTelegramData so that the head plus data fit the kSimMaxAnswer span; with dataLength
  // 10 the result is kAnswerHeaderSize + 10.
  const size_t n = std::min(dataLength, kMaxTelegramData);
  out[0] = echo;
  out[1] = answered.AnswerAxis;
  out[2] = answered.Type;
  out[kAnswerSequenceOffset] = sequence;
  GetTelegramData(answered, out.data() + kAnswerHeaderSize, n);
  return kAnswerHeaderSize + n;
}

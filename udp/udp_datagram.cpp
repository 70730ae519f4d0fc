// The UDP DNC datagram codec: requests and answers in both directions, built and read byte by
// byte at the offsets of udp_datagram.h. No sockets and no server logic: the simulated nodes
// link this as well as the server.

#include "udp/udp_datagram.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "core/dnc_tables.h"

namespace {

// The block is a plain array of bytes on every link; its offsets are those of blk.
static_assert(offsetof(TJ5_DRV_DNC_PARAMS, Axis) == blk::Axis);
// The sequence number travels in the field named Reserved5: EncodeRoutingRequest and
// DecodeStandardRequest write it at block byte 5.
static_assert(offsetof(TJ5_DRV_DNC_PARAMS, Reserved5) == blk::Sequence);
static_assert(offsetof(TJ5_DRV_DNC_PARAMS, SubType) == blk::SubType);

// Views a parameter block as raw bytes so that the blk offsets index it directly; the non-const
// overload lets the decoders write into it.
const uint8_t* Bytes(const TJ5_DRV_DNC_PARAMS& p) { return reinterpret_cast<const uint8_t*>(&p); }
uint8_t* Bytes(TJ5_DRV_DNC_PARAMS& p) { return reinterpret_cast<uint8_t*>(&p); }

}  // namespace

// Adds the six-byte head to the request data length of the DNC table; a type the table does not
// know gives nullopt, which the callers treat as an unknown type. Example: 4 bytes of request data
// give 10.
std::optional<size_t> StandardRequestSize(uint8_t type) {
  const std::optional<uint8_t> data = dnc::DncRequestLength(type);
  if (!data) return std::nullopt;
  return kStandardHeaderSize + *data;
}

// Same scheme for answers, with the four-byte head: 8 bytes of answer data give 12.
std::optional<size_t> ExpectedAnswerSize(uint8_t type) {
  const std::optional<uint8_t> data = dnc::DncAnswerLength(type);
  if (!data) return std::nullopt;
  return kAnswerHeaderSize + *data;
}

// ---- the server's side -------------------------------------------------------------------------

size_t EncodeStandardRequest(const TJ5_DRV_DNC_PARAMS& params, uint8_t moduleAddress,
                             uint8_t sequence, uint8_t (&out)[kSendBufferSize]) {
  // A return of 0 means nothing was built, and out is left untouched.
  const std::optional<size_t> size = StandardRequestSize(params.Type);
  if (!size || *size > kSendBufferSize) return 0;
  dnc::PutU16(out + req::Tag, kDatagramTag);
  out[req::ModuleAddress] = moduleAddress;
  out[req::Marker] = kRequestMarker;
  out[req::Type] = params.Type;
  out[req::Sequence] = sequence;
  // The request data starts at block byte 6 and is the size minus the six-byte head long, so a
  // type without request data copies nothing.
  std::memcpy(out + req::Data, Bytes(params) + blk::SubType, *size - kStandardHeaderSize);
  return *size;
}

size_t EncodeRoutingRequest(const TJ5_DRV_DNC_PARAMS& params, uint8_t sequence,
                            uint8_t (&out)[kSendBufferSize]) {
  const std::optional<size_t> size = StandardRequestSize(params.Type);
  // The block slice must fit after the two-byte tag: a request size of 20 occupies datagram bytes
  // 2..21 of the 256.
  if (!size || kRoutingBlockOffset + *size > kRoutingDatagramSize) return 0;
  // Zeroing the whole datagram first gives the padding after the block.
  std::memset(out, 0, kRoutingDatagramSize);
  dnc::PutU16(out + req::Tag, kDatagramTag);
  uint8_t* block = out + kRoutingBlockOffset;
  // Block bytes 0 up to the request size are sent as they stand; the marker and sequence are then
  // overwritten, so the block's own values in bytes 3 and 5 never go out.
  std::memcpy(block, Bytes(params), *size);
  block[blk::Marker] = kRequestMarker;
  block[blk::Sequence] = sequence;
  return kRoutingDatagramSize;
}

std::optional<uint8_t> AnswerSequence(const uint8_t* datagram, size_t length) {
  // Byte 3 is only present when the length is at least 4.
  if (length <= ans::Sequence) return std::nullopt;
  return datagram[ans::Sequence];
}

void DecodeAnswer(const uint8_t* datagram, size_t available, TJ5_DRV_DNC_PARAMS& params) {
  static_assert(kAnswerBlockOffset + kAnswerRoom <= kDncParamsSize);
  // At most 252 bytes land from block byte 2 on, which the static_assert proves stays inside the
  // block. A 300-byte buffer is cut at 252. The answer's echo, axis and type fill block bytes 2..4
  // and its sequence fills byte 5.
  const size_t n = std::min(available, kAnswerRoom);
  std::memcpy(Bytes(params) + kAnswerBlockOffset, datagram, n);
}

// ---- the node's side ---------------------------------------------------------------------------

TUdpRequestError DecodeStandardRequest(std::span<const uint8_t> d, TUdpRequest& out) {
  // The head is checked before the type is read, and the exact length only once the type is known;
  // the first failed check is reported.
  if (d.size() < kStandardHeaderSize) return TUdpRequestError::BadLength;
  if (dnc::GetU16(d.data() + req::Tag) != kDatagramTag) return TUdpRequestError::BadTag;
  const auto size = StandardRequestSize(d[req::Type]);
  if (!size) return TUdpRequestError::UnknownType;
  if (d.size() != *size) return TUdpRequestError::BadLength;
  if (d[req::Marker] != kRequestMarker) return TUdpRequestError::BadByte3;
  // out is reset only after every check has passed, so a rejected datagram leaves it as it was.
  out = TUdpRequest{};
  out.addressByte = d[req::ModuleAddress];
  out.sequence = d[req::Sequence];
  uint8_t* block = Bytes(out.params);
  // The module address is also stored in block byte 2, which rebuilds the block head that a
  // routing request carries whole.
  block[blk::Axis] = d[req::ModuleAddress];
  block[blk::Marker] = d[req::Marker];
  block[blk::Type] = d[req::Type];
  block[blk::Sequence] = d[req::Sequence];
  std::memcpy(block + blk::SubType, d.data() + req::Data, *size - kStandardHeaderSize);
  return TUdpRequestError::None;
}

TUdpRequestError DecodeRoutingRequest(std::span<const uint8_t> d, TUdpRequest& out) {
  // Routing datagrams are always 256 bytes long, so beyond a known type there is no per-type
  // length check.
  if (d.size() != kRoutingDatagramSize) return TUdpRequestError::BadLength;
  if (dnc::GetU16(d.data() + req::Tag) != kDatagramTag) return TUdpRequestError::BadTag;
  const uint8_t* block = d.data() + kRoutingBlockOffset;
  const auto size = StandardRequestSize(block[blk::Type]);
  if (!size) return TUdpRequestError::UnknownType;
  if (block[blk::Marker] != kRequestMarker) return TUdpRequestError::BadByte3;
  out = TUdpRequest{};
  out.addressByte = block[blk::Axis];
  out.sequence = block[blk::Sequence];
  // The block's head and the request data of the type: as long as a standard request.
  std::memcpy(Bytes(out.params), block, *size);
  return TUdpRequestError::None;
}

size_t EncodeAnswer(const TJ5_DRV_DNC_PARAMS& answered, uint8_t echo, uint8_t sequence,
                    size_t dataLength, std::span<uint8_t, kMaxAnswerSize> out) {
  // Cutting to kMaxAnswerSize minus the head equals the block from SubType on, so the copy never
  // reads past the block. Example: a dataLength larger than that copies the whole remainder of the
  // block.
  const size_t n = std::min(dataLength, kMaxAnswerSize - kAnswerHeaderSize);
  out[ans::Echo] = echo;
  out[ans::AnswerAxis] = answered.AnswerAxis;
  out[ans::Type] = answered.Type;
  out[ans::Sequence] = sequence;
  std::memcpy(out.data() + ans::Data, Bytes(answered) + blk::SubType, n);
  return kAnswerHeaderSize + n;
}

#include "udp/udp_datagram.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"
#include "core/dnc_tables.h"

namespace {

const uint8_t* Bytes(const TJ5_DRV_DNC_PARAMS& p) { return reinterpret_cast<const uint8_t*>(&p); }

}  // namespace

std::optional<size_t> StandardRequestSize(uint8_t type) {
  const std::optional<uint8_t> data = dnc::DncRequestLength(type);
  if (!data) return std::nullopt;
  return kStandardHeaderSize + *data;
}

std::optional<size_t> ExpectedAnswerSize(uint8_t type) {
  const std::optional<uint8_t> data = dnc::DncAnswerLength(type);
  if (!data) return std::nullopt;
  return kAnswerHeaderSize + *data;
}

size_t EncodeStandardRequest(const TJ5_DRV_DNC_PARAMS& params, uint8_t moduleAddress,
                             uint8_t sequence, uint8_t (&out)[kSendBufferSize]) {
  const std::optional<size_t> size = StandardRequestSize(params.Type);
  if (!size || *size > kSendBufferSize) return 0;
  dnc::PutU16(out, kDatagramTag);
  out[2] = moduleAddress;
  out[3] = kRequestMarker;
  out[4] = params.Type;
  out[5] = sequence;
  std::memcpy(out + kStandardHeaderSize, Bytes(params) + blk::SubType, *size - kStandardHeaderSize);
  return *size;
}

size_t EncodeRoutingRequest(const TJ5_DRV_DNC_PARAMS& params, uint8_t sequence,
                            uint8_t (&out)[kSendBufferSize]) {
  const std::optional<size_t> size = StandardRequestSize(params.Type);
  if (!size || 2 + *size > kRoutingDatagramSize) return 0;
  std::memset(out, 0, kRoutingDatagramSize);
  dnc::PutU16(out, kDatagramTag);
  std::memcpy(out + 2, Bytes(params), *size);
  out[2 + blk::Marker] = kRequestMarker;
  out[2 + blk::Sequence] = sequence;
  return kRoutingDatagramSize;
}

std::optional<uint8_t> AnswerSequence(const uint8_t* datagram, size_t length) {
  if (length <= kAnswerSequenceOffset) return std::nullopt;
  return datagram[kAnswerSequenceOffset];
}

void DecodeAnswer(const uint8_t* datagram, size_t available, TJ5_DRV_DNC_PARAMS& params) {
  static_assert(kAnswerBlockOffset + kAnswerRoom <= kDncParamsSize);
  const size_t n = std::min(available, kAnswerRoom);
  std::memcpy(reinterpret_cast<uint8_t*>(&params) + kAnswerBlockOffset, datagram, n);
}

// The PBus message: request headers and the read and write telegrams of a DNC command, written
// byte by byte.

#include "pbus/pbus_message.h"

#include <algorithm>
#include <optional>

#include "core/dnc_tables.h"
#include "platform/byte_order.h"

// Answer, error and extension are zeroed, so a reused message keeps none of an earlier answer's
// bytes.
void SetPBusRequestHeader(TPBusMessage& msg, uint8_t command, uint8_t ln, uint8_t number) {
  uint8_t* h = msg.Bytes;
  h[kPBusReceiver] = kPBusProfibusTask;
  h[kPBusSender] = kPBusHostApplication;
  h[kPBusLn] = ln;
  h[kPBusNumber] = number;
  h[kPBusAnswer] = 0;
  h[kPBusError] = 0;
  h[kPBusCommand] = command;
  h[kPBusExtension] = 0;
}

namespace {

void SetXHdr(uint8_t* x, uint8_t axis, uint16_t index, uint8_t length, uint8_t direction) {
  // Axis 2 gives station 5. Bytes 1 and 4 are always written as zero.
  x[kXHdrStation] = static_cast<uint8_t>(axis + kStationOffset);
  x[1] = 0;
  dnc::PutU16(x + kXHdrIndex, index);
  x[4] = 0;
  x[kXHdrLength] = length;
  x[kXHdrSlot] = kXHdrSlotValue;
  x[kXHdrDirection] = direction;
}

}  // namespace

bool BuildPBusWriteRequest(TPBusMessage& msg, uint8_t command, uint8_t number, const TJ5_DRV_DNC_PARAMS& p,
                           uint8_t sequence) {
  const std::optional<uint8_t> request = dnc::DncRequestLength(p.Type);
  // The block and both headers must fit the 255 data bytes.
  if (!request || *request + kDncBlockHeaderSize + kXHdrSize > kPBusMaxData) return false;
  const uint8_t l = static_cast<uint8_t>(*request + kDncBlockHeaderSize);
  SetPBusRequestHeader(msg, command, static_cast<uint8_t>(l + kXHdrSize), number);
  uint8_t* x = msg.Data();
  SetXHdr(x, p.Axis, kXHdrWriteIndex, l, kXHdrWrite);
  uint8_t* block = x + kXHdrSize;
  // Axis 2 gives bus address 4 in the block head, one below its station 5.
  block[0] = static_cast<uint8_t>(p.Axis + kBusAddressOffset);
  block[1] = 1;
  block[2] = p.Type;
  block[3] = sequence;
  // The payload is the parameters from SubType on: SubType, Count, Data...
  uint8_t* payload = block + kDncBlockHeaderSize;
  // The request length limits what is copied. Length 1 writes SubType only, and length 10 copies 8
  // bytes of Data.
  if (*request > 0) payload[0] = p.SubType;
  if (*request > 1) payload[1] = p.Count;
  if (*request > 2) std::copy_n(p.Data, *request - 2, payload + 2);
  return true;
}

bool BuildPBusReadRequest(TPBusMessage& msg, uint8_t command, uint8_t number, const TJ5_DRV_DNC_PARAMS& p) {
  const std::optional<uint8_t> response = dnc::DncAnswerLength(p.Type);
  // The answer length is checked the same way, so the answer block fits the data bytes when it is
  // read. The read telegram itself is only the XHdr.
  if (!response || *response + kDncBlockHeaderSize + kXHdrSize > kPBusMaxData) return false;
  SetPBusRequestHeader(msg, command, kXHdrSize, number);
  SetXHdr(msg.Data(), p.Axis, kXHdrReadIndex, static_cast<uint8_t>(*response + kDncBlockHeaderSize), kXHdrRead);
  return true;
}

void PutDncPayload(TJ5_DRV_DNC_PARAMS& p, const uint8_t* payload, size_t length) {
  // Length 0 leaves the parameters untouched, and Data never receives more than its own size.
  if (length > 0) p.SubType = payload[0];
  if (length > 1) p.Count = payload[1];
  if (length > 2) std::copy_n(payload + 2, std::min(length - 2, sizeof p.Data), p.Data);
}

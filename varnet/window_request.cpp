/*
 * Packs and unpacks the 10-byte window header: offset at byte 0, count at 4, and a zero word at 8
 * that decoding skips.
 */
#include "varnet/window_request.h"

#include "platform/byte_order.h"

void EncodeWindowHeader(const TWindowHeader& header, uint8_t* out) {
  dnc::PutU32(out, header.Offset);
  dnc::PutU32(out + 4, header.Count);
  dnc::PutU16(out + 8, 0);
}

bool DecodeWindowHeader(const uint8_t* in, size_t length, TWindowHeader& header) {
  // Short input returns before any assignment, so header keeps its prior values.
  if (length < kWindowHeaderSize) return false;
  header.Offset = dnc::GetU32(in);
  header.Count = dnc::GetU32(in + 4);
  return true;
}

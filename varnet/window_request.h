// The memory driver's device requests: read or write bytes of the DP-RAM window. Each request
// starts with a 10-byte header (offset from the window's start, byte count, a zero word); a
// write carries the data after it, a read returns the header followed by the data. The Varnet
// and the Profibus servers use the same layout with a pair of request codes each.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kWindowReadRequest = 0x80022014;
constexpr uint32_t kWindowWriteRequest = 0x80022010;
constexpr uint32_t kProfibusReadRequest = 0x80022008;
constexpr uint32_t kProfibusWriteRequest = 0x80022004;

// The pair of request codes one server uses on the memory driver's device.
struct TWindowRequestCodes {
  uint32_t Read;
  uint32_t Write;
};
constexpr TWindowRequestCodes kVarnetWindowRequests{kWindowReadRequest, kWindowWriteRequest};
constexpr TWindowRequestCodes kProfibusWindowRequests{kProfibusReadRequest, kProfibusWriteRequest};

constexpr size_t kWindowHeaderSize = 10;
// The most bytes one request moves.
constexpr uint32_t kMaxWindowTransfer = 1024;

struct TWindowHeader {
  uint32_t Offset = 0;  // from the start of the window
  uint32_t Count = 0;   // bytes to read or write
  bool operator==(const TWindowHeader&) const = default;
};

// Little-endian: offset at 0, count at 4, the u16 0 at 8.
void EncodeWindowHeader(const TWindowHeader& header, uint8_t* out);
// False when fewer than kWindowHeaderSize bytes are given. The zero word is not checked: it
// carries nothing.
bool DecodeWindowHeader(const uint8_t* in, size_t length, TWindowHeader& header);

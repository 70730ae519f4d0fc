// The UDP DNC datagrams: one request per DNC command, to a module's node or to the routing
// computer, and the answer that comes back. The byte layout lives here and nowhere else: the
// server and the simulated nodes build and read datagrams only through these constants and
// functions. Little-endian; every byte is placed by its offset, no struct is laid over a datagram.
//
// Standard request (to a module's node, port 31232), length = request data + 6:
//   0: u16 0x7A00 (bytes 00 7A)  2: module address = Id + 2  3: 1  4: DNC type  5: sequence
//   6..: request data of the type (block bytes 6..)
// Routing request (to the routing computer), always 256 bytes:
//   0: u16 0x7A00  2..: block bytes 0 .. request data + 5 (byte 3 = 1, byte 5 = sequence),
//   zero bytes up to 256
// Answer (both formats), length = answer data + 4:
//   0..2: land in block bytes 2..4  3: sequence of the request  4..: answer data (block bytes 6..)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/dnc_record.h"

// Module nodes listen on this port, and our own socket is bound to it.
constexpr uint16_t kDncUdpPort = 0x7A00;  // 31232
// First u16 (little-endian) of every request, in both modes.
constexpr uint16_t kDatagramTag = 0x7A00;
// Default port of the routing computer.
constexpr uint16_t kDefaultRoutingPort = 0x6200;  // 25088

// Block byte offsets that the exchange reads or writes.
namespace blk {
constexpr size_t Control = 0;
constexpr size_t Cnc = 1;
constexpr size_t Axis = 2;
constexpr size_t Marker = 3;  // AnswerAxis in the answer
constexpr size_t Type = 4;
constexpr size_t Sequence = 5;
constexpr size_t SubType = 6;  // request and answer data start here
}  // namespace blk

// Offsets in a standard request.
namespace req {
constexpr size_t Tag = 0;  // u16
constexpr size_t ModuleAddress = 2;
constexpr size_t Marker = 3;
constexpr size_t Type = 4;
constexpr size_t Sequence = 5;
constexpr size_t Data = 6;
}  // namespace req

// Offsets in an answer.
namespace ans {
constexpr size_t Echo = 0;        // lands in block byte 2
constexpr size_t AnswerAxis = 1;  // lands in block byte 3
constexpr size_t Type = 2;        // lands in block byte 4
constexpr size_t Sequence = 3;
constexpr size_t Data = 4;
}  // namespace ans

constexpr size_t kSendBufferSize = 256;
// Standard request: tag, module address, 1, DNC type, sequence number, then the request data.
constexpr size_t kStandardHeaderSize = req::Data;
// Routing request: tag, then the block from Control on; always this long, zero-padded.
constexpr size_t kRoutingBlockOffset = 2;
constexpr size_t kRoutingDatagramSize = 256;
// Answer: three bytes handed back as received, the sequence number, then the answer data.
constexpr size_t kAnswerHeaderSize = ans::Data;
// The answer lands in the parameter block from this block offset on, at most kAnswerRoom bytes.
constexpr size_t kAnswerBlockOffset = blk::Axis;
constexpr size_t kAnswerRoom = 252;
// Largest answer a node builds: the head and the whole block from SubType on.
constexpr size_t kMaxAnswerSize = kAnswerHeaderSize + kDncParamsSize - blk::SubType;

// A module's address on the wire is its Id inside the node plus this.
constexpr uint8_t kModuleAddressBase = 2;
// Byte 3 of every request (block byte 3).
constexpr uint8_t kRequestMarker = 1;

// Module address byte of an Id, and back (8-bit arithmetic).
inline uint8_t ModuleAddressOfId(uint8_t id) { return static_cast<uint8_t>(id + kModuleAddressBase); }
inline uint8_t IdOfModuleAddress(uint8_t address) {
  return static_cast<uint8_t>(address - kModuleAddressBase);
}

// Length of a standard request for a DNC type (request data + 6); nullopt above 13.
std::optional<size_t> StandardRequestSize(uint8_t type);
// Length of a valid answer for a DNC type (answer data + 4); nullopt above 13.
std::optional<size_t> ExpectedAnswerSize(uint8_t type);

// ---- the server's side: requests out, answers in -----------------------------------------------

// Builds a standard request from the block: tag, moduleAddress, 1, the block's type, sequence,
// then the request data from block byte 6 on. Returns the length, 0 for a type above 13.
size_t EncodeStandardRequest(const TJ5_DRV_DNC_PARAMS& params, uint8_t moduleAddress,
                             uint8_t sequence, uint8_t (&out)[kSendBufferSize]);
// Builds a routing request: tag, then block bytes 0 .. request data + 5 with byte 3 = 1 and byte 5
// = sequence, zeros up to 256 bytes. Returns 256, or 0 for a type above 13.
size_t EncodeRoutingRequest(const TJ5_DRV_DNC_PARAMS& params, uint8_t sequence,
                            uint8_t (&out)[kSendBufferSize]);

// The sequence byte of an answer; none when the datagram is too short to carry one.
std::optional<uint8_t> AnswerSequence(const uint8_t* datagram, size_t length);
// Copies an answer into the block from byte 2 on: at most kAnswerRoom bytes, and no more than
// available of them (the bytes held in datagram, which may be fewer than the datagram's length).
void DecodeAnswer(const uint8_t* datagram, size_t available, TJ5_DRV_DNC_PARAMS& params);

// ---- the node's side: requests in, answers out -------------------------------------------------

enum class TUdpRequestError : uint8_t {
  None,
  BadTag,       // first two bytes are not 00 7A
  BadLength,    // not request data + 6 (standard) or 256 (routing); too short for a head
  BadByte3,     // block byte 3 is not 1
  UnknownType,  // DNC type above 13: no lengths, so no answer
};

// What a request carries.
struct TUdpRequest {
  // Block byte 2 as the request carried it: the module address (standard) or the client's axis
  // byte (routing).
  uint8_t addressByte = 0;
  uint8_t sequence = 0;
  // The block as far as the datagram carries it; everything else is zero. Standard requests
  // carry no Control and no CNC.
  TJ5_DRV_DNC_PARAMS params{};
};

TUdpRequestError DecodeStandardRequest(std::span<const uint8_t> datagram, TUdpRequest& out);
TUdpRequestError DecodeRoutingRequest(std::span<const uint8_t> datagram, TUdpRequest& out);

// Builds an answer from a block: echo, the block's AnswerAxis and Type, sequence, then
// dataLength bytes of the block from SubType on (cut to what the block holds). Returns the length.
size_t EncodeAnswer(const TJ5_DRV_DNC_PARAMS& answered, uint8_t echo, uint8_t sequence,
                    size_t dataLength, std::span<uint8_t, kMaxAnswerSize> out);

// The UDP DNC datagrams: one request per DNC command, to a module's node or to the routing
// computer, and the answer that comes back. The byte layout lives here and nowhere else; the
// server builds and checks datagrams only through these functions. Layout summary in README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/dnc_record.h"

// Module nodes listen on this port, and our own socket is bound to it.
constexpr uint16_t kDncUdpPort = 0x7A00;  // 31232
// First u16 (little-endian) of every request, in both modes.
constexpr uint16_t kDatagramTag = 0x7A00;
// Default port of the routing computer.
constexpr uint16_t kDefaultRoutingPort = 0x6200;  // 25088

constexpr size_t kSendBufferSize = 256;
// Standard request: tag, module address, 1, DNC type, sequence number, then the request data.
constexpr size_t kStandardHeaderSize = 6;
// Routing request: tag, then the block from Control on; always this long, zero-padded.
constexpr size_t kRoutingDatagramSize = 256;
// Answer: three bytes handed back as received, the sequence number, then the answer data.
constexpr size_t kAnswerHeaderSize = 4;
// The answer lands in the parameter block from this block offset on, at most kAnswerRoom bytes.
constexpr size_t kAnswerBlockOffset = 2;
constexpr size_t kAnswerRoom = 252;
constexpr size_t kAnswerSequenceOffset = 3;

// A module's address on the wire is its Id inside the node plus this.
constexpr uint8_t kModuleAddressBase = 2;
// Byte 3 of every request (block byte 3).
constexpr uint8_t kRequestMarker = 1;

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

// Length of a standard request for a DNC type (request data + 6); nullopt above 13.
std::optional<size_t> StandardRequestSize(uint8_t type);
// Length of a valid answer for a DNC type (answer data + 4); nullopt above 13.
std::optional<size_t> ExpectedAnswerSize(uint8_t type);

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

// The node side of the UDP DNC datagrams: requests in (standard and routing format), answers
// out. The layout constants and lengths come from the server's udp/udp_datagram.h; the decoding
// of requests and the encoding of answers, which the server does not need, live here and nowhere
// else in sim/, so they can move next to the server's encoders in one step.
//
// Standard request (to a module node, port 31232), length = request data + 6:
//   0: u16 0x7A00 (bytes 00 7A)  2: module address = Id + 2  3: 1  4: DNC type  5: sequence
//   6..: request data of the type (the block from SubType on)
// Routing request (to the routing computer), always 256 bytes:
//   0: u16 0x7A00  2..: the block from Control on, request data + 6 bytes (block byte 3 = 1,
//   byte 5 = sequence), zero bytes up to 256
// Answer (both formats), length = answer data + 4:
//   0..2: land in block bytes 2..4 at the server  3: sequence of the request  4..: answer data
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/dnc_record.h"
#include "udp/udp_datagram.h"

constexpr uint16_t kSimNodePort = kDncUdpPort;
constexpr uint16_t kSimDefaultRoutingPort = kDefaultRoutingPort;
// Largest answer a node builds: the head and the whole block from SubType on.
constexpr size_t kSimMaxAnswer = kAnswerHeaderSize + kDncParamsSize - blk::SubType;

enum class TSimRequestError : uint8_t {
  None,
  BadTag,       // first two bytes are not 00 7A
  BadLength,    // not request data + 6 (standard) or 256 (routing); too short for a head
  BadByte3,     // block byte 3 is not 1
  UnknownType,  // DNC type above 13: no lengths, so no answer
};
const char* RequestErrorText(TSimRequestError e);

// What a node takes from one request.
struct TSimNodeRequest {
  // Block byte 2 as the request carried it: the module address (standard) or the client's axis
  // byte (routing). The answer's first byte echoes it, so the server hands back what it sent.
  uint8_t echo = 0;
  uint8_t sequence = 0;
  // The block as far as the datagram carries it; everything else is zero. Standard requests
  // carry no Control and no CNC: the node fills Cnc and Axis from its Id map.
  TJ5_DRV_DNC_PARAMS params{};
};

TSimRequestError DecodeStandardRequest(std::span<const uint8_t> datagram, TSimNodeRequest& out);
TSimRequestError DecodeRoutingRequest(std::span<const uint8_t> datagram, TSimNodeRequest& out);

// Builds the answer to a request after the module executed the block: echo, AnswerAxis, Type,
// sequence, then dataLength bytes of the block from SubType on (cut to what the block holds).
// Returns the datagram length.
size_t EncodeAnswer(const TJ5_DRV_DNC_PARAMS& answered, uint8_t echo, uint8_t sequence,
                    size_t dataLength, std::span<uint8_t, kSimMaxAnswer> out);

// Module address byte of an Id, and back (8-bit arithmetic, as the server computes it).
inline uint8_t ModuleAddressOfId(uint8_t id) {
  return static_cast<uint8_t>(id + kModuleAddressBase);
}
inline uint8_t IdOfModuleAddress(uint8_t address) {
  return static_cast<uint8_t>(address - kModuleAddressBase);
}

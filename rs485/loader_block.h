// The system loader's blocks on the terminal stream (docs/rs485-line-protocol.md, section 6):
// '!', code, u32 address or exit argument, data (code '1' only), and a checksum that makes
// address, data and checksum sum to 0 modulo 256. The loader answers '+' to a good block; to a
// read ('2') it answers the data and their plain 8-bit sum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace loader485 {
constexpr uint8_t kStart = '!';
constexpr uint8_t kClear = '0', kSend = '1', kGet = '2', kExit = '3';
constexpr uint8_t kAck = '+';
constexpr size_t kHeadSize = 6;               // '!', code, u32
constexpr size_t kFrameSize = kHeadSize + 1;  // a block without data
}  // namespace loader485

// The plain 8-bit sum of the bytes.
uint8_t LoaderSum(const uint8_t* bytes, size_t count);
// Writes the block into out (room for count + 7 bytes); returns its length.
size_t EncodeLoaderBlock(uint8_t code, uint32_t address, const uint8_t* data, size_t count, uint8_t* out);

// The system loader's block layout and its checksums.

#include "rs485/loader_block.h"

#include <cstring>

#include "platform/byte_order.h"

// The sum wraps modulo 256: 0xFF + 0x02 gives 0x01.
uint8_t LoaderSum(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

size_t EncodeLoaderBlock(uint8_t code, uint32_t address, const uint8_t* data, size_t count, uint8_t* out) {
  out[0] = loader485::kStart;
  out[1] = code;
  dnc::PutU32(out + 2, address);
  if (count != 0) std::memmove(out + loader485::kHeadSize, data, count);
  // The checksum is the negated sum of address and data, so those bytes plus the checksum sum to
  // 0. For example, a sum of 0x30 gives 0xD0. The block length is 7 + count.
  out[loader485::kHeadSize + count] = static_cast<uint8_t>(-LoaderSum(out + 2, 4 + count));
  return loader485::kFrameSize + count;
}

// IPv4 addresses between the socket's network byte order and the host list's u32 form, byte by
// byte so that the host's own byte order never matters.

#include "udp/ipv4_address.h"

#include <cstring>

uint32_t AddressFromInAddr(const void* inAddr) {
  uint8_t b[4];
  std::memcpy(b, inAddr, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void AddressToInAddr(uint32_t address, void* inAddr) {
  const uint8_t b[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
  std::memcpy(inAddr, b, 4);
}

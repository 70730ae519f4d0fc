// CTerminalBlockSender: where the USB reader thread sends raw terminal blocks of the converter
// (the UDP service thread, which derives from it). SendData sends one datagram to an IPv4 address
// (network order) and port and tells whether it went out; it may be called from any thread.
#pragma once

#include <cstdint>

class CTerminalBlockSender {
 public:
  virtual ~CTerminalBlockSender() = default;
  virtual bool SendData(const uint8_t* data, uint16_t length, uint16_t port, uint32_t address) = 0;
};

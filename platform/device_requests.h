// TDeviceRequests: buffered requests to one opened device, as the card servers send them. The
// server programs send them to a driver process through TDeviceHandle; tests and in-process
// simulations answer them directly.
#pragma once

#include <cstdint>

#include "platform/win32.h"

class TDeviceRequests {
 public:
  virtual ~TDeviceRequests() = default;
  // True with the count the driver returned, or false with the error code.
  virtual bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                       uint32_t& returned, DWORD& error) = 0;
};

// TDpRamWindow: bytes of the card's DP-RAM window, read and written by offset from the window's
// start. The server reaches the window through the memory driver's device; tests and the
// in-process simulation put a window of their own in its place.
#pragma once

#include <cstdint>

class TDpRamWindow {
 public:
  virtual ~TDpRamWindow() = default;
  // False when the bytes could not be moved; a read's data are then not to be used.
  virtual bool Read(uint32_t offset, uint8_t* data, uint32_t count) = 0;
  virtual bool Write(uint32_t offset, const uint8_t* data, uint32_t count) = 0;
};

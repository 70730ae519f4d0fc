// TMemDriver: what the memory driver does with one device request on the DP-RAM window. Four
// request codes in two pairs (the Varnet and the Profibus servers' own), the same for both: a
// 10-byte header (offset from the window's start, byte count, zero word), followed by the data
// of a write; a read returns the header and the data, 10 + count bytes. At most 1024 bytes per
// request, and never a byte outside the window.
//
// Paging: with UsePages, the 16-bit latch register at LatchOffset selects the page the window
// shows. The master areas lie in page 0, so the driver selects page 0 when it starts and then
// refuses every request that would touch the latch's two bytes: no server can switch the page
// away beneath another. A latch outside the window is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32.h"
#include "varnet/card_config.h"
#include "varnet/memory_window.h"

// The memory driver's window, from its service key.
struct TMemDriverSettings {
  uint32_t MemAddress = 0xD0000;
  uint32_t MemRange = 2048;
  bool UsePages = false;
  uint32_t LatchOffset = 0x6000;
  // A window file instead of the card (simulation); empty: physical memory at MemAddress.
  std::string WindowFile;
};
constexpr const char* kRegWindowFile = "WindowFile";
// The settings as the card configuration reads them, and the window file beside them.
LONG ReadMemDriverSettings(TMemDriverSettings& settings);

class TMemDriver {
 public:
  TMemDriver(TMemoryWindow& window, const TMemDriverSettings& settings);

  // Selects page 0 when the window is paged. False when the latch could not be written.
  bool Start();
  // One request: ERROR_SUCCESS and the count returned, or the error. ERROR_INVALID_FUNCTION for
  // an unknown code, ERROR_INVALID_PARAMETER for a short header, a count above 1024, a write
  // without all its data, or bytes outside the window; ERROR_INSUFFICIENT_BUFFER when a read's
  // output cannot take 10 + count bytes; ERROR_ACCESS_DENIED for the latch register.
  DWORD Request(uint32_t code, const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                size_t& returned);

 private:
  bool TouchesLatch(uint32_t offset, uint32_t count) const;

  TMemoryWindow& mWindow;
  TMemDriverSettings mSettings;
  bool mLatchGuarded = false;
};

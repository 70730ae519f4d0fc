// Where the Profibus card's DP-RAM lies: the memory driver's window (its start and length, the
// card kind) and the card's physical start, from the driver's service key. The window offset is
// what a DP-RAM offset of the card becomes in the driver's window.
#pragma once

#include <cstdint>

struct TPBusCardConfig {
  int32_t MemAddress = 0xD2000;  // physical start of the driver's window
  int32_t MemRange = 8192;       // its length (the driver's business)
  bool IsIsaCard = true;         // likewise
  int32_t ProfiBusStart = 0;     // physical start of the card's DP-RAM
  bool operator==(const TPBusCardConfig&) const = default;

  int32_t WindowOffset() const { return ProfiBusStart - MemAddress; }
};

// Opens the service key, creating it; reads MemAddress, MemRange, IsIsaCard and ProfiBusStart in
// this order, and writes each one that is missing with its value in `config`, so that the driver
// finds what the server assumes. A key that cannot be opened leaves `config` as it is. Returns
// ERROR_SUCCESS or the key's (or the first write's) failure.
long ReadPBusCardConfig(TPBusCardConfig& config);

// Where the Profibus card's DP-RAM lies: the memory driver's window (its start and length, the
// card kind) and the card's physical start, from the driver's service key. The window offset is
// what a DP-RAM offset of the card becomes in the driver's window.
#pragma once

#include <cstdint>
#include <string>

struct TPBusCardConfig {
  int32_t MemAddress = 0xD2000;  // physical start of the driver's window
  int32_t MemRange = 8192;       // its length (the driver's business)
  bool IsIsaCard = true;         // likewise
  int32_t ProfiBusStart = 0;     // physical start of the card's DP-RAM
  bool operator==(const TPBusCardConfig&) const = default;

  int32_t WindowOffset() const { return ProfiBusStart - MemAddress; }
  // A card is configured (ProfiBusStart 0 means none) and does not begin below the driver's
  // window; otherwise every mailbox access would fail. How far the window reaches is the
  // driver's business: it refuses what lies beyond.
  bool CardPlaced() const;
};

// "ProfiBusStart 0xD2000, window 0xD2000..0xD3FFF": where the card and the window lie.
std::string CardPlaceText(const TPBusCardConfig& config);

// Opens the service key, creating it; reads MemAddress, MemRange, IsIsaCard and ProfiBusStart in
// this order, and writes each one that is missing with its value in `config`, so that the driver
// finds what the server assumes. A key that cannot be opened leaves `config` as it is. Returns
// ERROR_SUCCESS or the key's (or the first write's) failure. With writeMissing false (the
// simulated card, which only looks) the key is opened read-only and nothing is written.
long ReadPBusCardConfig(TPBusCardConfig& config, bool writeMissing = true);
// Writes all four values, creating the key: ERROR_SUCCESS or the first failure (the other values
// are still written).
long WritePBusCardConfig(const TPBusCardConfig& config);

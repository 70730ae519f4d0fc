// The Profibus card's place in the memory driver's window, read from the driver's service key
// with every missing value written back.

#include "pbus/pbus_card_config.h"

#include <cstdio>


#include "platform/registry_settings.h"
#include "varnet/card_config.h"

// A key that cannot be opened returns its code before `c` is touched. With writeMissing false it
// is opened read-only, so no value is written back.
long ReadPBusCardConfig(TPBusCardConfig& c, bool writeMissing) {
  TRegistrySettings reg;
  const LONG opened = writeMissing ? reg.OpenKey(kMemDriverServiceKey, true) : reg.OpenKeyReadOnly(kMemDriverServiceKey);
  if (opened != ERROR_SUCCESS) return opened;
  LONG result = ERROR_SUCCESS;
  // Only the first failing write is kept in `result`. Later values are still read, and still
  // written when missing.
  auto keep = [&result](LONG rc) {
    if (result == ERROR_SUCCESS) result = rc;
  };
  auto integer = [&](const char* name, int32_t& value) {
    if (reg.ValueExists(name)) {
      // The value already in `c` is passed as the fallback, so a read that fails leaves it
      // unchanged.
      value = reg.ReadInteger(name, value);
    } else if (writeMissing) {
      keep(reg.WriteInteger(name, value));
    }
  };
  integer("MemAddress", c.MemAddress);
  integer("MemRange", c.MemRange);
  if (reg.ValueExists("IsIsaCard")) {
    c.IsIsaCard = reg.ReadBool("IsIsaCard", c.IsIsaCard);
  } else if (writeMissing) {
    keep(reg.WriteBool("IsIsaCard", c.IsIsaCard));
  }
  integer("ProfiBusStart", c.ProfiBusStart);
  return result;
}

long WritePBusCardConfig(const TPBusCardConfig& c) {
  TRegistrySettings reg;
  const LONG opened = reg.OpenKey(kMemDriverServiceKey, true);
  if (opened != ERROR_SUCCESS) return opened;
  LONG result = ERROR_SUCCESS;
  // All four writes in the braced list run before the loop starts. The loop only picks out the
  // first failure, so one failed write never stops the others.
  for (const LONG rc : {reg.WriteInteger("MemAddress", c.MemAddress), reg.WriteInteger("MemRange", c.MemRange),
                        reg.WriteBool("IsIsaCard", c.IsIsaCard), reg.WriteInteger("ProfiBusStart", c.ProfiBusStart)}) {
    if (result == ERROR_SUCCESS) result = rc;
  }
  return result;
}

// With MemAddress 0xD2000, a ProfiBusStart of 0xD2000 gives WindowOffset 0 and counts as placed. A
// ProfiBusStart of 0xD1000 lies below the window and does not.
bool TPBusCardConfig::CardPlaced() const { return ProfiBusStart != 0 && ProfiBusStart >= MemAddress; }

std::string CardPlaceText(const TPBusCardConfig& c) {
  char text[96];
  std::snprintf(text, sizeof text, "ProfiBusStart 0x%X, window 0x%X..0x%X", static_cast<unsigned>(c.ProfiBusStart),
                static_cast<unsigned>(c.MemAddress), static_cast<unsigned>(c.MemAddress + c.MemRange - 1));
  return text;
}

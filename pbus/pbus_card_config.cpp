// The Profibus card's place in the memory driver's window, read from the driver's service key
// with every missing value written back.

#include "pbus/pbus_card_config.h"

#include "platform/registry_settings.h"
#include "varnet/card_config.h"

long ReadPBusCardConfig(TPBusCardConfig& c) {
  TRegistrySettings reg;
  const LONG opened = reg.OpenKey(kMemDriverServiceKey, true);
  if (opened != ERROR_SUCCESS) return opened;
  LONG result = ERROR_SUCCESS;
  auto keep = [&result](LONG rc) {
    if (result == ERROR_SUCCESS) result = rc;
  };
  auto integer = [&](const char* name, int32_t& value) {
    if (reg.ValueExists(name)) {
      value = reg.ReadInteger(name, value);
    } else {
      keep(reg.WriteInteger(name, value));
    }
  };
  integer("MemAddress", c.MemAddress);
  integer("MemRange", c.MemRange);
  if (reg.ValueExists("IsIsaCard")) {
    c.IsIsaCard = reg.ReadBool("IsIsaCard", c.IsIsaCard);
  } else {
    keep(reg.WriteBool("IsIsaCard", c.IsIsaCard));
  }
  integer("ProfiBusStart", c.ProfiBusStart);
  return result;
}

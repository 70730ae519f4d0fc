/*
 * Keeps the Varnet card values in two registry keys and prepares them for the dialogs and the
 * handshake. Reading and writing each handle the driver's service key first and the server's key
 * second, and return the first failure of the two. Reads lay stored values over those already in
 * the structure, so the caller hands in a default-built or earlier-read configuration. The
 * remaining functions are pure helpers for the configuration dialog's fields.
 */
#include "varnet/card_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/registry_settings.h"

// PCI is checked first, so a configuration with both IsPciCard and IsIsaCard set counts as PCI;
// with neither it is the built-in card.
TVarnetCard CardType(const TVarnetCardConfig& config) {
  if (config.IsPciCard != 0) return TVarnetCard::Pci;
  return config.IsIsaCard != 0 ? TVarnetCard::Isa : TVarnetCard::BuiltIn;
}

// The difference is cut to its low 16 bits, e.g. master 2 at 0xD0800 in a window at 0xD0000 gives
// 0x800.
uint16_t MasterAreaOffset(uint32_t masterStart, uint32_t memAddress) {
  return static_cast<uint16_t>(masterStart - memAddress);
}

namespace {

// A stored value of either integer width or a boolean stored as text; a value of another type is
// passed over and keeps the default.
bool ReadValue(TRegistrySettings& reg, const char* name, uint32_t& value) {
  // A DWORD read is tried first; only if it fails is the value read as a boolean, with the current
  // value as default, and taken only when the settings report ERROR_SUCCESS. On false the value
  // stays as it was.
  if (!reg.ValueExists(name)) return false;
  uint32_t v = 0;
  if (reg.ReadDwordValue(name, v)) {
    value = v;
    return true;
  }
  const bool b = reg.ReadBool(name, value != 0);
  if (reg.LastError() != ERROR_SUCCESS) return false;
  value = b ? 1 : 0;
  return true;
}

// Booleans read as 0 or 1 whatever number was stored.
bool ReadFlag(TRegistrySettings& reg, const char* name, uint32_t& value) {
  if (!ReadValue(reg, name, value)) return false;
  value = value != 0 ? 1 : 0;
  return true;
}

// A key that does not exist counts as success but stays closed, so the caller's IsOpen check skips
// it and its defaults stay.
LONG Open(TRegistrySettings& reg, const char* key) {
  const LONG rc = reg.OpenKeyReadOnly(key);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

LONG ReadVarnetCardConfig(TVarnetCardConfig& c) {
  TRegistrySettings service;
  LONG result = Open(service, kMemDriverServiceKey);
  if (service.IsOpen()) {
    ReadValue(service, "MemAddress", c.MemAddress);
    ReadValue(service, "MemRange", c.MemRange);
    ReadFlag(service, "UsePages", c.UsePages);
    ReadValue(service, "LatchOffset", c.LatchOffset);
    // Taken only together: a key written by another program may hold the window alone.
    uint32_t isa = c.IsIsaCard, start1 = c.Varnet1Start, start2 = c.Varnet2Start;
    const bool haveIsa = ReadFlag(service, "IsIsaCard", isa);
    const bool haveStart1 = ReadValue(service, "Varnet1Start", start1);
    const bool haveStart2 = ReadValue(service, "Varnet2Start", start2);
    if (haveIsa && haveStart1 && haveStart2) {
      c.IsIsaCard = isa;
      c.Varnet1Start = start1;
      c.Varnet2Start = start2;
    } else {
      // The fallback uses MemAddress and UsePages as just read, so those reads must come first;
      // e.g. UsePages 1 and MemAddress 0xD0000 give the built-in card with master 1 at 0xD0000.
      c.IsIsaCard = c.UsePages != 0 ? 0 : 1;
      c.Varnet1Start = c.MemAddress;
      c.Varnet2Start = 0;
    }
  }
  TRegistrySettings server;
  const LONG serverResult = Open(server, kVarnetServerKey);
  // The server key's code replaces the result only while the service key's was a success, so the
  // first failure is kept.
  if (result == ERROR_SUCCESS) result = serverResult;
  if (server.IsOpen()) {
    ReadFlag(server, "IsPciCard", c.IsPciCard);
    ReadFlag(server, "UseChecksum", c.UseChecksum);
    ReadFlag(server, "DpRamCheckEnable", c.DpRamCheckEnable);
  }
  return result;
}

LONG WriteVarnetCardConfig(const TVarnetCardConfig& c, const TVarnetCardConfig* unchangedFrom) {
  LONG result = ERROR_SUCCESS;
  auto keep = [&result](LONG rc) {
    if (result == ERROR_SUCCESS) result = rc;
  };
  // Without unchangedFrom every value counts as changed, so all of them are written.
  auto changed = [&](uint32_t TVarnetCardConfig::*value) { return !unchangedFrom || c.*value != unchangedFrom->*value; };
  auto number = [&](TRegistrySettings& reg, const char* name, uint32_t TVarnetCardConfig::*value) {
    if (changed(value)) keep(reg.WriteDword(name, c.*value));
  };
  auto flag = [&](TRegistrySettings& reg, const char* name, uint32_t TVarnetCardConfig::*value) {
    if (changed(value)) keep(reg.WriteBool(name, c.*value != 0));
  };
  using C = TVarnetCardConfig;
  const bool serviceChanged = changed(&C::MemAddress) || changed(&C::MemRange) || changed(&C::UsePages) ||
                              changed(&C::LatchOffset) || changed(&C::IsIsaCard) || changed(&C::Varnet1Start) ||
                              changed(&C::Varnet2Start);
  // A key is opened, with creation, only when one of its own values changed; a failed open becomes
  // the result and the other key is still tried.
  TRegistrySettings service;
  if (!serviceChanged) {
    // nothing of the driver's key to write: it is not even created
  } else if (const LONG rc = service.OpenKey(kMemDriverServiceKey, true); rc != ERROR_SUCCESS) {
    keep(rc);
  } else {
    number(service, "MemAddress", &C::MemAddress);
    number(service, "MemRange", &C::MemRange);
    flag(service, "UsePages", &C::UsePages);
    number(service, "LatchOffset", &C::LatchOffset);
    flag(service, "IsIsaCard", &C::IsIsaCard);
    number(service, "Varnet1Start", &C::Varnet1Start);
    number(service, "Varnet2Start", &C::Varnet2Start);
  }
  const bool serverChanged = changed(&C::IsPciCard) || changed(&C::UseChecksum) || changed(&C::DpRamCheckEnable);
  TRegistrySettings server;
  if (!serverChanged) {
    // likewise the server's
  } else if (const LONG rc = server.OpenKey(kVarnetServerKey, true); rc != ERROR_SUCCESS) {
    keep(rc);
  } else {
    flag(server, "IsPciCard", &C::IsPciCard);
    flag(server, "UseChecksum", &C::UseChecksum);
    flag(server, "DpRamCheckEnable", &C::DpRamCheckEnable);
  }
  return result;
}

void DeriveVarnetWindow(TVarnetCardConfig& c) {
  const uint32_t s1 = c.Varnet1Start, s2 = c.Varnet2Start;
  if (s1 != 0 && s2 != 0) {
    c.MemAddress = std::min(s1, s2);
    // e.g. masters at 0xD0000 and 0xD8000 give a window at 0xD0000 of 0x8000 + 2048 = 0x8800
    // bytes.
    c.MemRange = std::max(s1, s2) - c.MemAddress + kMasterAreaSize;
  } else if (s1 != 0 || s2 != 0) {
    c.MemAddress = s1 != 0 ? s1 : s2;
    c.MemRange = kMasterAreaSize;
  } else {
    return;
  }
  // With paging the latch's two bytes need room: one master's 2048 bytes with LatchOffset 0x6000
  // grow to 0x6002.
  if (c.UsePages != 0 && c.MemRange < c.LatchOffset + 2) c.MemRange = c.LatchOffset + 2;
}

std::optional<uint32_t> ParseNumberText(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  const size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  std::string_view s(text.data() + b, e - b + 1);
  int base = 10;
  // The hex prefix counts only with a digit after it, so a bare "0x" is read in base 10, stops at
  // the x and yields nothing.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // A sign, a blank or other character inside the digits, or a value above 32 bits
  // (result_out_of_range) all yield nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string AddressText(uint32_t address) {
  if (address == 0) return "  ---";
  char buf[24];
  // Padded to at least five digits, e.g. 0x800 shows as "  0x00800".
  std::snprintf(buf, sizeof buf, "  0x%05X", address);
  return buf;
}

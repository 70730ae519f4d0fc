// The Varnet card configuration: ten values that say which card is fitted, where its DP-RAM
// window lies in physical memory and where the one or two bus masters' areas begin in it. The
// memory driver reads its part from its service key when it starts; the server its own part
// from the server's key. Both keys are written together after the configuration dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32.h"

constexpr const char* kVarnetServerName = "KD_VARNET_DNC_SERVER";
constexpr const char* kVarnetServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_VARNET_DNC_SERVER";
// The memory driver's service, shared with the Profibus servers.
constexpr const char* kMemDriverServiceName = "KD_Varnet";
constexpr const char* kMemDriverServiceKey = "SYSTEM\\CurrentControlSet\\Services\\KD_Varnet";

// Length of one master's area in the window.
constexpr uint32_t kMasterAreaSize = 2048;

// In the order the main window hands them to the configuration dialog and back.
struct TVarnetCardConfig {
  uint32_t MemAddress = 0xD0000;  // physical start of the window
  uint32_t MemRange = 2048;       // length of the window
  uint32_t UsePages = 0;          // 1: paged through the latch register
  uint32_t LatchOffset = 0x6000;  // offset of the latch register in the window
  uint32_t IsIsaCard = 1;
  uint32_t IsPciCard = 0;          // wins over IsIsaCard
  uint32_t Varnet1Start = 0xD0000;  // physical start of master 1's area; 0: no master 1
  uint32_t Varnet2Start = 0;        // likewise master 2
  uint32_t UseChecksum = 1;
  uint32_t DpRamCheckEnable = 0;   // read back every request written
  bool operator==(const TVarnetCardConfig&) const = default;
};

enum class TVarnetCard {
  Isa,      // ISA card: DP-RAM in the memory window
  BuiltIn,  // the controller's built-in card, paged through the latch
  Pci,      // PCI card: its own driver runs the handshake
};
TVarnetCard CardType(const TVarnetCardConfig& config);

// Where a master's area begins in the window: its start minus the window's start, as the 16 bits
// the handshake addresses with.
uint16_t MasterAreaOffset(uint32_t masterStart, uint32_t memAddress);

// Reads both keys. Every value that exists replaces its default, except that IsIsaCard,
// Varnet1Start and Varnet2Start count only when all three exist; otherwise the card is ISA unless
// it uses pages, master 1 begins at the window and there is no master 2. A key that does not exist
// leaves its defaults. Returns ERROR_SUCCESS, or the first failure of a key that exists but
// cannot be read (the values read so far stay).
LONG ReadVarnetCardConfig(TVarnetCardConfig& config);
// Writes every value of both keys, creating them; booleans as booleans. ERROR_SUCCESS or the
// first failure (the other values are still written). With `unchangedFrom` (the values as read),
// only the values that differ from it: an administrator's edit of another value survives.
LONG WriteVarnetCardConfig(const TVarnetCardConfig& config, const TVarnetCardConfig* unchangedFrom = nullptr);

// The configuration dialogs' number fields: decimal or "0x" hexadecimal, blanks around it
// allowed; nothing for any other text.
std::optional<uint32_t> ParseNumberText(const std::string& text);
// An address as the dialogs show it: "  0x" and five hex digits, or "  ---" for none (0).
std::string AddressText(uint32_t address);

// After a master start changed: the window from the masters' starts (both: the lower start to
// 2048 bytes past the higher one; one: its own 2048 bytes; none: unchanged), then with a master
// and paging at least up to the latch register's two bytes.
void DeriveVarnetWindow(TVarnetCardConfig& config);

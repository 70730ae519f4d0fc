// The choice between the device library's servers and the DP-RAM servers, and its settings.

#include "pbus/pbus_server_choice.h"

#include <algorithm>

#include "core/dnc_server.h"
#include "pbus/pbus_class1_cifdev_server.h"
#include "pbus/pbus_class2_cifdev_server.h"
#include "platform/registry_settings.h"

// Returns without touching settings when the key cannot be opened, so the caller's defaults stand.
void ReadPBusCifdevSettings(const char* serverName, TPBusCifdevSettings& settings) {
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(std::string(kServerKeyBase) + serverName) != ERROR_SUCCESS) return;
  // The current value is passed as ReadBool's default, so a value that cannot be read keeps what
  // settings already held.
  if (reg.ValueExists(kUseCifdevValue)) settings.useCifdev = reg.ReadBool(kUseCifdevValue, settings.useCifdev);
  if (reg.ValueExists(kCifdevBoardNumberValue)) {
    // A board the library does not have stays what it is, so that opening it fails and says so.
    const int32_t board = reg.ReadInteger(kCifdevBoardNumberValue, settings.boardNumber);
    // The value is clamped before narrowing: -1 becomes 0 and 70000 becomes 65535. An in-range but
    // unknown board such as 7 is kept as it is.
    settings.boardNumber = static_cast<uint16_t>(std::clamp<int32_t>(board, 0, UINT16_MAX));
  }
  std::string library;
  // An empty or missing string keeps the previous library name.
  if (reg.ReadStringValue(kCifdevLibraryValue, library) && !library.empty()) settings.library = library;
}

long WritePBusCifdevSettings(const char* serverName, const TPBusCifdevSettings& settings) {
  TRegistrySettings reg;
  LONG result = reg.OpenKey(std::string(kServerKeyBase) + serverName, true);
  if (result != ERROR_SUCCESS) return result;
  // All three writes run before any result is checked. The loop then returns the first failure in
  // the order written.
  const LONG writes[] = {reg.WriteBool(kUseCifdevValue, settings.useCifdev),
                         reg.WriteInteger(kCifdevBoardNumberValue, settings.boardNumber),
                         reg.WriteString(kCifdevLibraryValue, settings.library)};
  for (LONG w : writes) {
    if (w != ERROR_SUCCESS) return w;
  }
  return ERROR_SUCCESS;
}

// A null or unloaded library selects the DP-RAM server even when useCifdev is true.
bool ChoosesCifdevServer(const TPBusCifdevSettings& settings, const TCifDeviceLibrary* library) {
  return settings.useCifdev && library != nullptr && library->Loaded();
}

std::unique_ptr<TPBusServer> MakePBusServer(TPBusClass kind, const TPBusCifdevSettings& settings,
                                            const TCifDeviceLibrary* library, const char* programFileName,
                                            const char* dncTraceFileName, TVarnetLink link) {
  // library is dereferenced only on this branch, where ChoosesCifdevServer has already ruled out
  // null. link is moved only into the DP-RAM servers.
  if (ChoosesCifdevServer(settings, library)) {
    if (kind == TPBusClass::Class2) {
      return std::make_unique<TPBusClass2CifdevServer>(programFileName, dncTraceFileName, *library,
                                                       settings.boardNumber);
    }
    return std::make_unique<TPBusClass1CifdevServer>(programFileName, dncTraceFileName, *library,
                                                     settings.boardNumber);
  }
  if (kind == TPBusClass::Class2) {
    return std::make_unique<TPBusClass2Server>(programFileName, dncTraceFileName, std::move(link));
  }
  return std::make_unique<TPBusClass1Server>(programFileName, dncTraceFileName, std::move(link));
}

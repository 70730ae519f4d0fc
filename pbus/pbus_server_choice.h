// Which Profibus server a program makes: the device library's class when its settings ask for
// the library (UseCifdev, true by default) and the library is loaded, else the DP-RAM class over
// the memory driver, whatever UseCifdev says. The program loads the library once, when its
// window is made (TCifDeviceLibrary with the file name from CifdevLibrary), keeps it for its
// whole run and hands it to MakePBusServer each time it (re)makes its server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pbus/cif_device_library.h"
#include "pbus/pbus_server.h"
#include "varnet/varnet_server.h"

// Values under SOFTWARE\KELDOR\DNC-Server\<server name>.
constexpr const char* kUseCifdevValue = "UseCifdev";                  // boolean, default true
constexpr const char* kCifdevBoardNumberValue = "CifdevBoardNumber";  // integer, board 0 to 3, default 0
constexpr const char* kCifdevLibraryValue = "CifdevLibrary";          // string, default kCifdevDefaultLibrary

struct TPBusCifdevSettings {
  bool useCifdev = true;
  uint16_t boardNumber = 0;
  std::string library = kCifdevDefaultLibrary;
  bool operator==(const TPBusCifdevSettings&) const = default;
};

// Reads the values that exist (the key opened read-only); the others keep what settings holds.
void ReadPBusCifdevSettings(const char* serverName, TPBusCifdevSettings& settings);
// Writes all three, creating the key: ERROR_SUCCESS or the first failure.
long WritePBusCifdevSettings(const char* serverName, const TPBusCifdevSettings& settings);

enum class TPBusClass { Class2, Class1 };

// True when the device library's class is to be made.
bool ChoosesCifdevServer(const TPBusCifdevSettings& settings, const TCifDeviceLibrary* library);

// The program's server, not yet initialised: TPBusClass2CifdevServer / TPBusClass1CifdevServer
// on settings.boardNumber of library (which must outlive it), or TPBusClass2Server /
// TPBusClass1Server over link.
std::unique_ptr<TPBusServer> MakePBusServer(TPBusClass kind, const TPBusCifdevSettings& settings,
                                            const TCifDeviceLibrary* library, const char* programFileName,
                                            const char* dncTraceFileName, TVarnetLink link);

// TMainForm of dncvarnet: keeps the program's settings (the common ones, the ten card values and
// the debug file length), creates the server by card type (the PCI card's server over its
// driver's device, else the DP-RAM server over the memory driver), and installs the memory
// driver's service after the start.
#pragma once

#include <cstdint>
#include <string>

#include "core/main_form_base.h"
#include "varnet/card_config.h"

constexpr const char* kVarnetDefaultLogFile = "TracePciVarnet.txt";

class TVarnetMainForm : public TMainFormBase {
 public:
  TVarnetMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath);
  ~TVarnetMainForm() override;

  // Init, then the memory driver's service installed (where the card needs it), then the server
  // registered for its clients.
  bool StartServer() override;
  void CreateServer() override;
  // Without the configuration dialog: installs the driver's service, registers the server and
  // prints where the settings live.
  void ConfigureDriver() override;
  void ReadSettings() override;
  void WriteSettings() override;

  const TVarnetCardConfig& CardConfig() const { return mConfig; }
  uint32_t MaxLinesPerDebugFile() const { return mMaxLinesPerDebugFile; }

 private:
  // The server's CreateServiceA; false after a status text that names the service and the reason.
  bool InstallDriver();
  void PrintSettingsLocation() const;

  TVarnetCardConfig mConfig;
  TVarnetCardConfig mStoredConfig;  // as read, so that only changes are written back
  uint32_t mMaxLinesPerDebugFile;
};

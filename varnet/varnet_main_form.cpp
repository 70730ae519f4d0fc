// TVarnetMainForm: dncvarnet's main form; settings, the server by card type, and the memory
// driver's service.

#include "varnet/varnet_main_form.h"

#include <cstdio>
#include <memory>

#include "platform/device_handle.h"
#include "platform/file_io.h"
#include "platform/registry_settings.h"
#include "varnet/mem_driver_service.h"
#include "varnet/pci_varnet_server.h"
#include "varnet/varnet_server.h"

namespace {

constexpr const char* kRegMaxLinesPerDebugFile = "MaxLinesPerDebugFile";

std::unique_ptr<TDeviceRequests> OpenPciDevice(std::string& reason) {
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<TDeviceHandle> device = TDeviceHandle::Open(kPciDeviceName, error);
  if (!device) {
    reason = DeviceOpenFailure("the PCI card's device", kPciDeviceName, error, "start the card's driver kdvarnpci");
  }
  return device;
}

}  // namespace

TVarnetMainForm::TVarnetMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath)
    : TMainFormBase(view, std::move(commandLine), std::move(programPath)),
      mMaxLinesPerDebugFile(kDefaultMaxLinesPerDebugFile) {}

TVarnetMainForm::~TVarnetMainForm() = default;

void TVarnetMainForm::ReadSettings() {
  ReadCommonSettings(kVarnetServerName);
  if (mLogFileName.empty()) mLogFileName = TraceFileDirectory(mProgramPath) + kVarnetDefaultLogFile;
  ReadVarnetCardConfig(mConfig);
  mStoredConfig = mConfig;
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(kVarnetServerKey) == ERROR_SUCCESS) {
    uint32_t lines = 0;
    if (reg.ReadDwordValue(kRegMaxLinesPerDebugFile, lines)) mMaxLinesPerDebugFile = lines;
  }
}

void TVarnetMainForm::WriteSettings() {
  WriteCommonSettings(kVarnetServerName);
  WriteVarnetCardConfig(mConfig, &mStoredConfig);
}

void TVarnetMainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  mpServer.reset();
  if (CardType(mConfig) == TVarnetCard::Pci) {
    mpServer = std::make_unique<TPciVarnetServer>(mProgramPath.c_str(), mLogFileName.c_str(), mMaxLinesPerDebugFile,
                                                  OpenPciDevice);
  } else {
    mpServer = std::make_unique<TVarnetServer>(kVarnetMaxLength, mConfig, mProgramPath.c_str(), mLogFileName.c_str(),
                                               MemDriverLink());
  }
}

bool TVarnetMainForm::InstallDriver() {
  if (mpServer->CreateServiceA()) return true;
  const DWORD error = GetLastError();
  mView.SetStatusBarText(std::string("the memory driver's service ") + kMemDriverServiceName +
                         " could not be installed: " + SystemErrorText(error));
  return false;
}

bool TVarnetMainForm::StartServer() {
  const bool ok = TMainFormBase::StartServer();
  // Installed also after a failed Init: the service is there for the next start.
  InstallDriver();
  if (ok) mpServer->RgisterServer();
  return ok;
}

void TVarnetMainForm::ConfigureDriver() {
  if (!mpServer) return;
  if (InstallDriver()) mpServer->RgisterServer();
  PrintSettingsLocation();
}

void TVarnetMainForm::PrintSettingsLocation() const {
  const TVarnetCardConfig& c = mConfig;
  const TVarnetCard card = CardType(c);
  if (card == TVarnetCard::Pci) {
    std::fprintf(stderr,
                 "dncvarnet: PCI card on %s; change the card with kdreg under HKLM\\%s (IsPciCard) and the "
                 "card driver's window under HKLM\\SYSTEM\\CurrentControlSet\\Services\\%s\n",
                 DevicePath(kPciDeviceName).c_str(), kVarnetServerKey, kPciDeviceName);
    return;
  }
  std::fprintf(stderr,
               "dncvarnet: %s card, window 0x%X (%u bytes)%s, master 1 at 0x%X, master 2 at 0x%X, checksum %s, "
               "read-back %s; memory driver service %s; change them with kdreg under HKLM\\%s and HKLM\\%s\n",
               card == TVarnetCard::Isa ? "ISA" : "built-in", c.MemAddress, c.MemRange,
               c.UsePages ? ", paged" : "", c.Varnet1Start, c.Varnet2Start, c.UseChecksum ? "on" : "off",
               c.DpRamCheckEnable ? "on" : "off", kMemDriverServiceName, kVarnetServerKey, kMemDriverServiceKey);
}

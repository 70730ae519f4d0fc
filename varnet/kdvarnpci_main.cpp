// kdvarnpci: the PCI Varnet card's driver. It maps the card's window (the card's PCI resource
// file, or a simulated card's window file), runs the handshake with bus master 1 itself and serves
// whole DNC exchanges, statistics and the debug record on the device \\.\kd_varn_pci, until
// SIGTERM or SIGINT. Its settings live in its service key, as a kernel driver's do:
//   HKLM\SYSTEM\CurrentControlSet\Services\kd_varn_pci
//     WindowFile    the file to map (required): /sys/bus/pci/devices/<slot>/resource<n>, or a
//                   window file that dncvarnetsim serves
//     WindowSize    bytes of the window (default 2048)
//     MasterOffset  where master 1's 2048-byte area begins in the window (default 0)
//   kdvarnpci [DEVICE]

#include <cstdio>
#include <string>

#include "platform/device_driver.h"
#include "platform/registry_settings.h"
#include "varnet/card_config.h"
#include "varnet/dp_ram_window.h"
#include "varnet/driver_program.h"
#include "varnet/pci_card_driver.h"
#include "varnet/pci_varnet_server.h"

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// The mapped window as the handshake reads and writes it.
class TMappedWindow : public TDpRamWindow {
 public:
  explicit TMappedWindow(TMemoryWindow& window) : mWindow(window) {}
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override { return mWindow.Read(offset, data, count); }
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    return mWindow.Write(offset, data, count);
  }

 private:
  TMemoryWindow& mWindow;
};

}  // namespace

int main(int argc, char** argv) {
  const auto usage = [](FILE* f) {
    std::fprintf(f,
                 "usage: kdvarnpci [DEVICE]\n"
                 "Serves the PCI Varnet card on \\\\.\\DEVICE (default %s); its settings are in\n"
                 "HKLM\\%sDEVICE: WindowFile (required), WindowSize (default %u), MasterOffset (default 0).\n",
                 kPciDeviceName, kServicesKey, kMasterAreaSize);
  };
  std::string name;
  if (auto exit = DriverDeviceName(argc, argv, kPciDeviceName, usage, name)) return *exit;
  const std::string key = kServicesKey + name;
  std::string file;
  uint32_t size = kMasterAreaSize, master = 0;
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(key) == ERROR_SUCCESS) {
    reg.ReadStringValue("WindowFile", file);
    reg.ReadDwordValue("WindowSize", size);
    reg.ReadDwordValue("MasterOffset", master);
  }
  if (file.empty()) {
    std::fprintf(stderr, "kdvarnpci: no WindowFile in HKLM\\%s: the card's resource file or a window file is needed\n",
                 key.c_str());
    return 1;
  }
  if (master > size || size - master < kMasterAreaSize) {
    std::fprintf(stderr, "kdvarnpci: master 1's area at 0x%X does not fit the window of %u bytes (HKLM\\%s)\n", master,
                 size, key.c_str());
    return 1;
  }
  std::unique_ptr<TMemoryWindow> window = MapDriverWindow("kdvarnpci", file, 0, size);
  if (!window) return 1;
  TMappedWindow mapped(*window);
  TPciCardDriver driver(mapped, master);
  driver.Start();
  char at[64];
  std::snprintf(at, sizeof at, " (%u bytes), master 1 at 0x%X", size, master);
  return ServeDriverDevice("kdvarnpci", name,
                           {kPciExchangeRequest, kPciReadStatisticsRequest, kPciClearStatisticsRequest,
                            kPciStartDebugRequest, kPciStopDebugRequest, kPciFetchDebugRequest},
                           [&driver](uint32_t code, const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                                     size_t& returned) {
                             return driver.Request(code, in, inLength, out, outCapacity, returned);
                           },
                           file + at);
}

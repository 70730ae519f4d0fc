// kdmemdrv: the memory window driver (driver file KDMEMDRV.SYS, service KD_Varnet). The service
// manager starts it as "kdmemdrv KD_Varnet"; it reads the window from its service key, maps it
// (a window file when WindowFile is set, else /dev/mem at MemAddress) and serves the window's byte
// reads and writes on the device named after the service, until SIGTERM or SIGINT.
//   kdmemdrv [SERVICE]

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/device_driver.h"
#include "varnet/driver_program.h"
#include "varnet/mem_driver.h"
#include "varnet/window_request.h"

int main(int argc, char** argv) {
  const auto usage = [](FILE* f) {
    std::fprintf(f,
                 "usage: kdmemdrv [SERVICE]\n"
                 "Serves the DP-RAM window of HKLM\\%s (MemAddress, MemRange, UsePages, LatchOffset;\n"
                 "WindowFile: a window file instead of /dev/mem) on the device \\\\.\\SERVICE (default %s).\n",
                 kMemDriverServiceKey, kMemDriverServiceName);
  };
  std::string name;
  if (auto exit = DriverDeviceName(argc, argv, kMemDriverServiceName, usage, name)) return *exit;
  TMemDriverSettings settings;
  if (const LONG rc = ReadMemDriverSettings(settings); rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "kdmemdrv: the settings in HKLM\\%s cannot be read: %s\n", kMemDriverServiceKey,
                 SystemErrorText(rc));
    return 1;
  }
  std::unique_ptr<TMemoryWindow> window =
      MapDriverWindow("kdmemdrv", settings.WindowFile, settings.MemAddress, settings.MemRange);
  if (!window) return 1;
  TMemDriver driver(*window, settings);
  if (!driver.Start()) {
    std::fprintf(stderr, "kdmemdrv: the latch register at window offset 0x%X cannot be written\n", settings.LatchOffset);
    return 1;
  }
  char at[32];
  std::snprintf(at, sizeof at, " at 0x%X", settings.MemAddress);
  const std::string what = std::to_string(settings.MemRange) + " bytes of " +
                           (settings.WindowFile.empty() ? "physical memory" + std::string(at) : settings.WindowFile) +
                           (settings.UsePages ? ", page 0 latched" : "");
  return ServeDriverDevice("kdmemdrv", name,
                           {kWindowReadRequest, kWindowWriteRequest, kProfibusReadRequest, kProfibusWriteRequest},
                           [&driver](uint32_t code, const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                                     size_t& returned) {
                             return driver.Request(code, in, inLength, out, outCapacity, returned);
                           },
                           what);
}

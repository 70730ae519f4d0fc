// TKdSerialDeviceManager: the serial ports the RS-485 driver can take over, and the binding of the
// driver to one of them. The ports come from a TSerialPortSource (the system's tty devices through
// libudev, or pseudo-terminals in tests); a port is offered when one of its identifiers is in the
// accepted list. The driver is bound to a port by its service's UseController (driver_port.h);
// binding or releasing restarts a running driver so that it takes the new port at once. A restart
// of the machine is never needed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One tty device with a parent device, as the system reports it.
struct TSerialPortEntry {
  std::string devicePath;    // "/dev/ttyS0"
  std::string friendlyName;  // "" when the system gives none
  // What identifies its hardware, compared upper-cased with the accepted list: "*PNP0501" for a
  // platform UART, "USB:0403:6001" (vendor:model) for a USB adapter, "PCI:1415:9501" for a PCI
  // card, "DRIVER:ftdi_sio" for the kernel driver of the port's device.
  std::vector<std::string> identifiers;
};

class TSerialPortSource {
 public:
  virtual ~TSerialPortSource() = default;
  // Fills ports; 0 after a complete enumeration, else a system error code.
  virtual int32_t Enumerate(std::vector<TSerialPortEntry>& ports) = 0;
};

// The system's tty devices through libudev.
std::unique_ptr<TSerialPortSource> MakeUdevSerialPortSource();
// The ports of system, then each of paths that exists, named by its path and identified as
// "PATH:<path>".
std::unique_ptr<TSerialPortSource> WithListedPorts(std::unique_ptr<TSerialPortSource> system,
                                                   std::vector<std::string> paths);

// The identifiers always accepted; the setting AcceptedPortIds adds more.
extern const char* const kAcceptedHardwareIds[4];

struct TDeviceInfo {
  int32_t index = 0;  // in the source's list
  std::string friendlyName;
  bool driverInstalled = false;
  std::string devicePath;
};

class TKdSerialDeviceManager {
 public:
  // Enumerates. extraIds: accepted besides kAcceptedHardwareIds.
  TKdSerialDeviceManager(TSerialPortSource& source, const std::vector<std::string>& extraIds,
                         std::string driverName);

  // true when the code is >= 0; 0 after a complete enumeration.
  bool GetLastError(int32_t& code) const {
    code = mLastError;
    return code >= 0;
  }
  int Count() const { return static_cast<int>(mDevices.size()); }
  const TDeviceInfo* Item(int i) const;
  // Binds the driver to port i (install) or takes it away from it. rebootNeeded is always false.
  // False for an index out of range or when the driver's settings cannot be written (last error
  // set).
  bool InstallDriver(int i, bool install, bool& rebootNeeded);
  const std::string& DriverName() const { return mDriverName; }

  // "AcceptedPortIds": identifiers separated by blanks, commas or semicolons.
  static std::vector<std::string> SplitIds(const std::string& text);

 private:
  std::string mDriverName;
  int32_t mLastError = 0;
  std::vector<TDeviceInfo> mDevices;
};

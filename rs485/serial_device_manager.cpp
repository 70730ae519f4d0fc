// TKdSerialDeviceManager: ports by accepted identifier, the driver's port by UseController, and
// the binding with a restart of the running driver.

#include "rs485/serial_device_manager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/service_manager.h"
#include "platform/win32.h"
#include "rs485/driver_port.h"

// Builds the list of serial ports the RS-485 driver may take and moves the driver between them.
// The constructor enumerates a TSerialPortSource once. It keeps each port that has an identifier
// matching kAcceptedHardwareIds or the extra ids, comparing them upper-cased. Each kept port is
// marked as holding the driver when the driver's UseController names it. InstallDriver writes
// UseController, sets the flags so at most one entry holds the driver, then stops and, when
// binding, starts the driver's service through the service control manager. WithListedPorts wraps
// a source so fixed paths follow the system's ports.
const char* const kAcceptedHardwareIds[4] = {"*PNP0501", "PCMCIA\\SILICOM_LTD.-SERIAL_PORT_CARD-4415",
                                             "MF\\S2S_SERIAL_CARD_A", "MF\\S2S_SERIAL_CARD_B"};

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F, which are negative
  // as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Closes its handle when it goes out of scope, so every early return in RestartDriver releases
// what it opened; the service handle, declared later, closes before the manager's.
struct TScHandle {
  SC_HANDLE h;
  ~TScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// A running driver lets go of its old port and, when it has one, takes the new one. A driver that
// does not run takes its port when the server starts it.
DWORD RestartDriver(const std::string& driverName, bool start) {
  TScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return GetLastError();
  TScHandle service{OpenServiceA(manager.h, driverName.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS)};
  // A driver service that is not installed counts as success: there is nothing to restart.
  if (!service.h) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : GetLastError();
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.h, &status)) return GetLastError();
  // A stopped service is left stopped; it takes its port from UseController when it is next
  // started.
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) return GetLastError();
  // With start false, as on release, the driver is only stopped.
  if (start && !StartServiceA(service.h, 0, nullptr)) return GetLastError();
  return ERROR_SUCCESS;
}

class TListedPortSource : public TSerialPortSource {
 public:
  TListedPortSource(std::unique_ptr<TSerialPortSource> system, std::vector<std::string> paths)
      : mSystem(std::move(system)), mPaths(std::move(paths)) {}
  int32_t Enumerate(std::vector<TSerialPortEntry>& ports) override {
    // Without a system source only the listed paths are offered; a failing system enumeration
    // returns its code before any path is added.
    const int32_t error = mSystem ? mSystem->Enumerate(ports) : 0;
    if (error != 0) return error;
    for (const std::string& path : mPaths) {
      std::error_code ec;
      // An error from exists leaves ec set and counts as absent instead of throwing. The path
      // serves as both device path and name, and is offered only if "PATH:<path>" is among the
      // manager's accepted ids.
      if (std::filesystem::exists(path, ec)) ports.push_back({path, path, {"PATH:" + path}});
    }
    return 0;
  }

 private:
  std::unique_ptr<TSerialPortSource> mSystem;
  std::vector<std::string> mPaths;
};

}  // namespace

std::unique_ptr<TSerialPortSource> WithListedPorts(std::unique_ptr<TSerialPortSource> system,
                                                   std::vector<std::string> paths) {
  return std::make_unique<TListedPortSource>(std::move(system), std::move(paths));
}

TKdSerialDeviceManager::TKdSerialDeviceManager(TSerialPortSource& source, const std::vector<std::string>& extraIds,
                                               std::string driverName)
    : mDriverName(std::move(driverName)) {
  std::vector<std::string> accepted(std::begin(kAcceptedHardwareIds), std::end(kAcceptedHardwareIds));
  // Upper-casing both sides makes the match case-blind: an extra id "usb:0403:6001" accepts a port
  // reporting "USB:0403:6001".
  for (const std::string& id : extraIds) accepted.push_back(Upper(id));
  std::vector<TSerialPortEntry> ports;
  mLastError = source.Enumerate(ports);
  // On failure no port is listed, Count() is 0, and GetLastError gives the code.
  if (mLastError != 0) return;
  const std::string controller = ReadController(mDriverName);
  for (size_t i = 0; i < ports.size(); ++i) {
    const TSerialPortEntry& p = ports[i];
    const bool taken = std::any_of(p.identifiers.begin(), p.identifiers.end(), [&](const std::string& id) {
      return std::find(accepted.begin(), accepted.end(), Upper(id)) != accepted.end();
    });
    if (!taken) continue;
    // index is the position in the source's list, not in mDevices: with ttyS0 rejected and ttyS1
    // accepted, mDevices[0].index is 1. An empty friendly name falls back to the device path.
    mDevices.push_back({static_cast<int32_t>(i), p.friendlyName.empty() ? p.devicePath : p.friendlyName,
                        ControllerNamesPort(controller, p.devicePath), p.devicePath});
  }
}

const TDeviceInfo* TKdSerialDeviceManager::Item(int i) const {
  // Out-of-range indexes, negative ones included, give null.
  return i >= 0 && i < Count() ? &mDevices[static_cast<size_t>(i)] : nullptr;
}

bool TKdSerialDeviceManager::InstallDriver(int i, bool install, bool& rebootNeeded) {
  rebootNeeded = false;
  if (i < 0 || i >= Count()) {
    // Leaves the port list and UseController untouched.
    mLastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  TDeviceInfo& device = mDevices[static_cast<size_t>(i)];
  if (!install) {
    // Only the port the driver holds is released. The same device listed under a second name (a
    // link to it) gives up that name only: the driver stays on the device under the other one.
    const std::string controller = ReadController(mDriverName);
    const bool sameDeviceKeeps = std::any_of(mDevices.begin(), mDevices.end(), [&](const TDeviceInfo& d) {
      return &d != &device && d.driverInstalled && ControllerNamesPort(controller, d.devicePath);
    });
    // Releasing a port the driver does not hold clears only its flag: nothing is written and the
    // service is not stopped.
    if (!ControllerNamesPort(controller, device.devicePath) || sameDeviceKeeps) {
      device.driverInstalled = false;
      return true;
    }
  }
  if (!WriteController(mDriverName, install ? device.devicePath : kNoController)) {
    const DWORD error = ::GetLastError();
    // A write that fails with no system error is reported as ERROR_ACCESS_DENIED, so the stored
    // code never reads as 0, the value of a complete enumeration.
    mLastError = static_cast<int32_t>(error ? error : ERROR_ACCESS_DENIED);
    return false;
  }
  // UseController names one port: the others have lost the driver.
  for (TDeviceInfo& d : mDevices) d.driverInstalled = install && &d == &device;
  // The flags already follow the new UseController, so a failed restart returns false with the
  // setting changed.
  if (const DWORD error = RestartDriver(mDriverName, install); error != ERROR_SUCCESS) {
    mLastError = static_cast<int32_t>(error);
    return false;
  }
  return true;
}

// Splits on blanks, tabs, commas and semicolons. The appended blank flushes the last id, and runs
// of separators yield no empty ids: "A, B;;C" gives A, B and C. Case is kept here; the constructor
// upper-cases.
std::vector<std::string> TKdSerialDeviceManager::SplitIds(const std::string& text) {
  std::vector<std::string> ids;
  std::string id;
  for (char c : text + ' ') {
    if (c == ' ' || c == ',' || c == ';' || c == '\t') {
      if (!id.empty()) ids.push_back(id);
      id.clear();
    } else {
      id += c;
    }
  }
  return ids;
}

// UseController of the RS-485 driver: the port's path, and the settings that go with a binding.

#include "rs485/driver_port.h"

#include <cstdlib>
#include <filesystem>
#include <strings.h>
#include <system_error>

#include "platform/registry_settings.h"
#include "platform/service_manager.h"

namespace {

struct TScHandle {
  SC_HANDLE h;
  ~TScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

std::string Canonical(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// The serial service's dependency list: the driver (a one-entry list, double-NUL terminated) or
// none. The service database keeps the entry even where no serial service program runs: it
// records that the port is the driver's and no login terminal's.
void WriteSerialDependency(const std::string& driverName, bool bound) {
  TScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!manager.h) return;
  TScHandle service{OpenServiceA(manager.h, kSerialServiceName, SERVICE_CHANGE_CONFIG)};
  if (!service.h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
    service.h = CreateServiceA(manager.h, kSerialServiceName, kSerialServiceName, SERVICE_CHANGE_CONFIG,
                               SERVICE_KERNEL_DRIVER, SERVICE_DISABLED, SERVICE_ERROR_IGNORE,
                               "%SystemRoot%\\system32\\drivers\\serial.sys", nullptr, nullptr, nullptr, nullptr,
                               nullptr);
  }
  if (!service.h) return;
  // Each entry ends in a NUL; c_str() adds the list's closing one.
  const std::string list = bound ? driverName + '\0' : std::string();
  ChangeServiceConfigA(service.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                       list.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

std::string ControllerPortPath(const std::string& controller) {
  if (controller.empty() || controller[0] == '-') return {};
  if (controller.size() > 3 && strncasecmp(controller.c_str(), "COM", 3) == 0) {
    char* end = nullptr;
    const long n = std::strtol(controller.c_str() + 3, &end, 10);
    if (*end == '\0' && n >= 1 && n <= 99) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return controller;
}

bool ControllerNamesPort(const std::string& controller, const std::string& devicePath) {
  const std::string path = ControllerPortPath(controller);
  return !path.empty() && !devicePath.empty() && (path == devicePath || Canonical(path) == Canonical(devicePath));
}

std::string ReadController(const std::string& driverName) {
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(kDriverServicesKey + driverName) != ERROR_SUCCESS) return {};
  return reg.ReadString("UseController");
}

bool WriteController(const std::string& driverName, const std::string& port) {
  {
    TRegistrySettings reg;
    if (reg.OpenKey(kDriverServicesKey + driverName, true) != ERROR_SUCCESS) return false;
    if (reg.WriteString("UseController", port) != ERROR_SUCCESS) return false;
  }
  {
    TRegistrySettings reg;
    if (reg.OpenKey(kDriverEventLogKey, true) == ERROR_SUCCESS) {
      reg.WriteString("EventMessageFile", kDriverEventMessageFile);
      reg.WriteInteger("TypesSupportetd", kDriverEventTypes);
    }
  }
  WriteSerialDependency(driverName, port.empty() || port[0] != '-');
  return true;
}

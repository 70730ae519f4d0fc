// The memory driver's service and device for the ISA and built-in card server.

#include "varnet/mem_driver_service.h"

#include "platform/device_handle.h"
#include "platform/service_manager.h"
#include "varnet/card_config.h"
#include "varnet/mem_driver_window.h"

namespace {

// Closes a service manager handle at the end of a scope.
struct TScHandle {
  // The handle is null when the open failed, and the destructor then closes nothing.
  SC_HANDLE h;
  ~TScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

}  // namespace

// `error` is always set, and ERROR_SUCCESS also covers a service that already exists.
bool InstallMemDriverService(DWORD& error) {
  TScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!manager.h) {
    error = GetLastError();
    return false;
  }
  // This creates a demand-started kernel driver service whose name and display name are the same.
  // Its handle is closed at the end of the scope because only the creation matters.
  TScHandle service{CreateServiceA(manager.h, kMemDriverServiceName, kMemDriverServiceName, SERVICE_ALL_ACCESS,
                                   SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   kMemDriverImagePath, nullptr, nullptr, nullptr, nullptr, nullptr)};
  error = service.h ? ERROR_SUCCESS : GetLastError();
  // An existing service counts as installed, so repeating the install succeeds.
  if (error == ERROR_SERVICE_EXISTS) error = ERROR_SUCCESS;
  return error == ERROR_SUCCESS;
}

DWORD StartMemDriverService() {
  // Connect rights are enough to open the service, which needs only start and status rights.
  TScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return GetLastError();
  TScHandle service{OpenServiceA(manager.h, kMemDriverServiceName, SERVICE_START | SERVICE_QUERY_STATUS)};
  if (!service.h) return GetLastError();
  if (StartServiceA(service.h, 0, nullptr)) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  // A service that is already running counts as started.
  return error == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SUCCESS : error;
}

std::string DeviceOpenFailure(const std::string& what, const std::string& device, DWORD error,
                              const std::string& driverHint) {
  std::string text = what + " " + DevicePath(device) + " cannot be opened: " + SystemErrorText(error);
  // Each known error adds a hint: FILE_NOT_FOUND names the caller's driver hint, and ACCESS_DENIED
  // names the two likely holders.
  if (error == ERROR_FILE_NOT_FOUND) text += " (no driver serves it: " + driverHint + ")";
  if (error == ERROR_ACCESS_DENIED) text += " (another program has it open, or its socket refuses this user)";
  return text;
}

namespace {

// `startError` only shapes the hint. ERROR_SUCCESS advises starting the service, and any other
// value reports why the start failed.
std::unique_ptr<TDpRamWindow> OpenWindow(std::string& reason, DWORD startError, TWindowRequestCodes codes) {
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<TDeviceHandle> device = TDeviceHandle::Open(kMemDriverServiceName, error);
  if (device) return std::make_unique<TMemDriverWindow>(std::move(device), codes);
  const std::string service = kMemDriverServiceName;
  const std::string hint = startError == ERROR_SUCCESS
                               ? "start its service " + service
                               : "its service " + service + " did not start: " + SystemErrorText(startError);
  reason = DeviceOpenFailure("the memory driver's device", service, error, hint);
  return nullptr;
}

}  // namespace

std::unique_ptr<TDpRamWindow> OpenMemDriverWindow(std::string& reason, TWindowRequestCodes codes) {
  // No start has been tried here, so the hint advises starting the service.
  return OpenWindow(reason, ERROR_SUCCESS, codes);
}

TVarnetLink MemDriverLink(TWindowRequestCodes codes) {
  TVarnetLink link;
  // The start's outcome does not stop Init; it only explains a device that then cannot be opened.
  auto startError = std::make_shared<DWORD>(ERROR_SUCCESS);
  // Both lambdas share one DWORD, so the latest start's result reaches every later OpenWindow
  // call. The value lives as long as any copy of the link.
  link.StartDriver = [startError] { *startError = StartMemDriverService(); };
  link.OpenWindow = [startError, codes](std::string& reason) { return OpenWindow(reason, *startError, codes); };
  link.InstallDriver = [] {
    DWORD error = ERROR_SUCCESS;
    const bool ok = InstallMemDriverService(error);
    // The outcome is passed on through the thread's last error, because the function returns only
    // a bool.
    SetLastError(error);
    return ok;
  };
  return link;
}

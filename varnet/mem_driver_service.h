// The memory driver as the ISA and built-in card server reaches it: its service installed and
// started through the service control manager, and its device opened as the server's window.
#pragma once

#include <memory>
#include <string>

#include "platform/win32.h"
#include "varnet/dp_ram_window.h"
#include "varnet/varnet_server.h"
#include "varnet/window_request.h"

// The driver file the service names; the service manager runs the driver program for it.
constexpr const char* kMemDriverImagePath = "%SystemRoot%\\system32\\drivers\\KDMEMDRV.SYS";

// Creates the service KD_Varnet (kernel driver, started on demand, normal error control): true
// when it was created or exists already; otherwise false with the error in `error`.
bool InstallMemDriverService(DWORD& error);
// Starts the service; one that runs already counts as started. ERROR_SUCCESS or the failure.
DWORD StartMemDriverService();
// The window through the device \\.\KD_Varnet with the caller's request codes; null and the
// reason (naming the device) when it cannot be opened.
std::unique_ptr<TDpRamWindow> OpenMemDriverWindow(std::string& reason,
                                                  TWindowRequestCodes codes = kVarnetWindowRequests);
// The three together, as the servers take them (the Profibus servers with their own codes).
TVarnetLink MemDriverLink(TWindowRequestCodes codes = kVarnetWindowRequests);

// Why a card's device did not open, in words: the device, the error text, and for a device that
// nobody serves the driver that should.
std::string DeviceOpenFailure(const std::string& what, const std::string& device, DWORD error,
                              const std::string& driverHint);

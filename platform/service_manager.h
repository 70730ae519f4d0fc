// The service control manager as the servers use it for their kernel drivers. The database is
// the settings store, as on Windows: HKLM\SYSTEM\CurrentControlSet\Services\<name> with Type,
// Start, ErrorControl, ImagePath, DisplayName, DependOnService, Group. A kernel-driver service
// stands for a Linux driver program (the table in service_manager.cpp maps the driver file named
// in ImagePath to it); starting the service runs that program detached as "<program> <service
// name>", and it serves the device named after the service. The service runs while that device's
// socket accepts connections; stopping it sends the program SIGTERM.
//
// Every call keeps its Win32 result and sets the last error. Driver programs are looked up in
// $DNC_DRIVER_DIR, or else in the running program's directory.
#pragma once

#include "platform/win32.h"

struct ServiceHandleObject;  // private to service_manager.cpp
using SC_HANDLE = ServiceHandleObject*;

// Rights on the manager.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001u;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002u;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004u;
constexpr DWORD SC_MANAGER_LOCK = 0x0008u;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010u;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020u;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003Fu;
// Rights on a service.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001u;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002u;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004u;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008u;
constexpr DWORD SERVICE_START = 0x0010u;
constexpr DWORD SERVICE_STOP = 0x0020u;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040u;
constexpr DWORD SERVICE_INTERROGATE = 0x0080u;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100u;
constexpr DWORD SERVICE_DELETE = 0x00010000u;  // the standard right DELETE
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FFu;

// Service types, start types, error control.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01u;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02u;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10u;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20u;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100u;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;
constexpr char SC_GROUP_IDENTIFIER = '+';

// States and controls.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1u;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// Only the local machine (machine null or empty) and its active database (null or "ServicesActive").
// Rights beyond connecting, enumerating and querying need a settings store this process may
// write: ERROR_ACCESS_DENIED otherwise.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
// dependencies: names each ended by a zero, the list by a second zero; a name beginning with
// SC_GROUP_IDENTIFIER is a load group (DependOnGroup). tagId is always 0 here. ERROR_SERVICE_EXISTS
// for a name in use, ERROR_DUPLICATE_SERVICE_NAME for a display name in use by another service.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPath,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char* password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access);
// Kernel-driver services only (ERROR_NOT_SUPPORTED for others). Waits until the device accepts
// (ERROR_SERVICE_REQUEST_TIMEOUT after $DNC_DRIVER_START_MS, default 10000 ms; the program is
// then killed); ERROR_PROCESS_ABORTED when the program ends before; ERROR_FILE_NOT_FOUND without
// a program for the driver file.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
// SERVICE_CONTROL_STOP: SIGTERM to the driver, then waits (bounded) for its end; the status
// tells SERVICE_STOPPED, or SERVICE_STOP_PENDING if it takes longer. SERVICE_CONTROL_INTERROGATE
// reports the state.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// SERVICE_NO_CHANGE and null pointers leave a setting as it is; dependencies "" (one zero more)
// empties the list.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char* binaryPath, const char* loadOrderGroup, DWORD* tagId,
                          const char* dependencies, const char* serviceStartName, const char* password,
                          const char* displayName);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// A stopped service goes at once; a running one is marked (DeleteFlag) and goes when it stops.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Linux addition: the program that stands for a driver file ("KDMEMDRV.SYS", any case, with or
// without a path before it), or "" when the table has none.
const char* DriverProgramName(const char* imagePath);

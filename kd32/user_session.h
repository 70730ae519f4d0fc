// The user's name and logging the user off. Log-off asks the login manager (systemd-logind)
// over the system bus to end the caller's session; $DBUS_SYSTEM_BUS_ADDRESS may point to
// another bus, as sd-bus allows.
#pragma once

#include "platform/win32.h"

namespace kd32 {

// GetUserNameA: the name of the process's user; *size is the buffer size in, the length with
// its zero out. A short buffer gives ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetUserNameA(char* buffer, DWORD* size);
// ExitWindowsEx(0, 0): true once the login manager took the request.
BOOL LogOffSession();

}  // namespace kd32

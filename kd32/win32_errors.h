// Win32 error codes the helper library reports beyond those of platform/win32.h, and the mapping of
// errno values to them, so that p32GetLastError gives a client what the Win32 call would.
#pragma once

#include "platform/win32.h"

namespace kd32 {

constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;

// The Win32 code for an errno value; ErrnoToWin32 for those without one.
DWORD Win32ErrorOf(int e);
// SetLastError(Win32ErrorOf(e)).
void SetErrnoLastError(int e);

}  // namespace kd32

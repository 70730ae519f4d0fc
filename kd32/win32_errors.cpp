// The mapping of errno values to the Win32 error codes the helper library reports, so that a
// client sees what the Win32 call would have given.

#include "kd32/win32_errors.h"

#include <cerrno>

namespace kd32 {

DWORD Win32ErrorOf(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;  // a lock held by another opener
    case ENOTTY: case ENOSYS: case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENXIO: case ENODEV: return ERROR_NOT_READY;
    default: return ErrnoToWin32(e);
  }
}

void SetErrnoLastError(int e) { SetLastError(Win32ErrorOf(e)); }

}  // namespace kd32

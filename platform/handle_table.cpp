// The handle table: handle values, the checks every operation makes of a handle, the end of a
// handle's object, and errno values as Win32 error codes. The rest of platform/ builds on it.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/kernel_object_internal.h"

namespace {
std::atomic<DWORD> gNextHandleValue{4};
}  // namespace

DWORD NextHandleValue() { return gNextHandleValue.fetch_add(4, std::memory_order_relaxed); }

KernelObject* CheckAnyHandle(HANDLE h) {
  if (!h || h->magic != KernelObject::kAlive) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return h;
}

KernelObject* CheckHandle(HANDLE h, ObjectKind kind) {
  KernelObject* o = CheckAnyHandle(h);
  if (o && o->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

DWORD HandleValue(HANDLE h) {
  KernelObject* o = CheckAnyHandle(h);
  return o ? o->value : 0;
}

void DestroyObject(KernelObject* o) {
  if (o->shared) {
    o->shared.reset();
  } else {
    if (o->seg) munmap(o->seg, o->segSize);
    if (o->fd >= 0) close(o->fd);
  }
  o->magic = 0;
  delete o;
}

void SetErrnoError(int e) {
  switch (e) {
    case ENOENT: SetLastError(ERROR_FILE_NOT_FOUND); break;
    case EACCES: case EPERM: SetLastError(ERROR_ACCESS_DENIED); break;
    case ENOMEM: SetLastError(ERROR_NOT_ENOUGH_MEMORY); break;
    case EINVAL: SetLastError(ERROR_INVALID_PARAMETER); break;
    case ETIMEDOUT: SetLastError(ERROR_TIMEOUT); break;
    default: SetLastError(ErrnoToWin32(e)); break;
  }
}


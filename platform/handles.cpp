// The calls every kind of handle takes: CloseHandle and the waits, each handed to the code of its
// kind (kernel objects, processes, devices). Kept apart so that none of those depends on another.

#include "platform/kernel_object_internal.h"

BOOL CloseHandle(HANDLE h) {
  KernelObject* o = CheckAnyHandle(h);
  if (!o) return false;
  if (o->kind == ObjectKind::CurrentProcess) return true;
  if (o->kind == ObjectKind::Process) CloseProcessObject(o);
  else if (o->kind == ObjectKind::Device) CloseDeviceObject(o);
  else CloseKernelObject(o);
  return true;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  KernelObject* o = CheckAnyHandle(h);
  if (!o) return WAIT_FAILED;
  if (o->kind == ObjectKind::Mutex) return WaitMutexObject(o, milliseconds);
  if (o->kind == ObjectKind::Process) return WaitProcess(o, milliseconds);
  return WaitForMultipleObjectsSpin(1, &h, milliseconds, 0);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (waitAll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (count == 1 && handles) return WaitForSingleObject(handles[0], milliseconds);
  return WaitForMultipleObjectsSpin(count, handles, milliseconds, 0);
}

// What a HANDLE points to. Private to platform/: the servers only see HANDLE.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32.h"

enum class ObjectKind : uint32_t { Event, Semaphore, Mutex, Mapping, Process, CurrentProcess, Device };

// A mapped segment shared by several handles of this process (duplicates of another process's
// object); unmapped when the last of them goes.
struct SharedSegment;

// The connection of an open device to its driver process (device_io.cpp).
struct DeviceLink;

struct KernelObject {
  static constexpr uint32_t kAlive = 0x4B4F424Au;  // guards against stale or foreign pointers
  uint32_t magic = kAlive;
  ObjectKind kind;
  DWORD value = 0;          // handle value in this process
  int fd = -1;              // shm segment (objects) or pidfd (processes)
  void* seg = nullptr;      // mapped segment of an event, semaphore or mutex
  size_t segSize = 0;
  std::string shmName;      // "/<prefix>.<kind>.<name>", empty for duplicates
  bool unlinkOnClose = false;  // unnamed objects: the creator removes the name
  bool named = false;          // named event/semaphore/mutex: last holder removes the name
  size_t mapSize = 0;          // mappings: size given at creation or found at open
  pid_t pid = 0;               // processes
  bool child = false;          // processes started by us: reaped on close
  std::shared_ptr<SharedSegment> shared;  // set: seg and fd belong to it, not to this handle
  std::shared_ptr<DeviceLink> device;     // devices: the connection, closed with the handle
};

// Checks a handle and its kind; sets ERROR_INVALID_HANDLE on failure.
KernelObject* CheckHandle(HANDLE h, ObjectKind kind);
KernelObject* CheckAnyHandle(HANDLE h);
DWORD NextHandleValue();
void SetErrnoError(int e);

// The handle table (handle_table.cpp), which everything below builds on.
void DestroyObject(KernelObject* o);  // frees what the object holds, and the object

// Kernel objects (kernel_objects.cpp): events, semaphores, mutexes, mappings.
void CloseKernelObject(KernelObject* o);
DWORD WaitMutexObject(KernelObject* o, DWORD ms);
KernelObject* OpenByHandleValue(pid_t pid, DWORD value);

// Devices (device_io.cpp).
void CloseDeviceObject(KernelObject* o);

// Processes (process.cpp).
DWORD WaitProcess(KernelObject* o, DWORD ms);
void CloseProcessObject(KernelObject* o);  // reaps an ended child, frees the object

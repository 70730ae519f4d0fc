// TSharedMemory: one named file mapping and its view, created, opened and mapped through the
// Win32-shaped mapping functions.

#include "platform/shared_memory.h"

#include <cstdlib>
#include <cstring>

// The name is copied with strdup, so the caller's string may end right after construction; a null
// name stays null and is passed on to the mapping calls as it is.
TSharedMemory::TSharedMemory(const char* name) : mpName(name ? strdup(name) : nullptr) {}

TSharedMemory::~TSharedMemory() {
  CloseFileMapping();
  free(mpName);
}

bool TSharedMemory::CreateFileMappingA(uint32_t size) {
  // Any mapping or view held from before is released first, so one object never holds two
  // mappings.
  CloseFileMapping();
  mhMapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, mpName);
  // When the name already exists, the call still returns a handle to the existing mapping and
  // reports ERROR_ALREADY_EXISTS. The handle is dropped because only the first creator counts as
  // owner. The error is then set again because CloseHandle may change the last error.
  if (mhMapping && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mhMapping);  // somebody else created it: we are not its owner
    mhMapping = nullptr;
    SetLastError(ERROR_ALREADY_EXISTS);
  }
  return mhMapping != nullptr;
}

bool TSharedMemory::OpenFileMappingA() {
  CloseFileMapping();
  mhMapping = ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, false, mpName);
  return mhMapping != nullptr;
}

bool TSharedMemory::MapView(uint32_t size) {
  if (!mhMapping) return false;
  if (mpView) UnMapView();
  mpView = MapViewOfFile(mhMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  return mpView != nullptr;
}

bool TSharedMemory::UnMapView() {
  if (!mpView) return false;
  // The view pointer is cleared even when unmapping fails, so no later call unmaps it again.
  bool ok = UnmapViewOfFile(mpView);
  mpView = nullptr;
  return ok;
}

bool TSharedMemory::CloseFileMapping() {
  // False here only means nothing was open. The destructor and the create and open calls rely on
  // this being harmless.
  if (!mhMapping) return false;
  if (mpView) UnMapView();
  bool ok = CloseHandle(mhMapping);
  mhMapping = nullptr;
  return ok;
}

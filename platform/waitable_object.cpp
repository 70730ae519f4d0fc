// TWaitableObject, TEvent, TSemaphore and TMutex, each the owner of one kernel handle, on the
// Win32-shaped kernel functions; and the process-local TCritSect.

#include "platform/waitable_object.h"

#include <cstdlib>
#include <cstring>

namespace {
// The object owns this copy, and each derived destructor frees it. A null name stays null, which
// gives an unnamed object.
char* CopyName(const char* name) { return name ? strdup(name) : nullptr; }
}  // namespace

TWaitableObject::~TWaitableObject() { Close(); }

bool TWaitableObject::Close() {
  if (!mHandle) return true;
  // The handle is cleared even when CloseHandle fails, so it is never closed twice.
  bool ok = CloseHandle(mHandle);
  mHandle = nullptr;
  return ok;
}

TEvent::TEvent(const char* name) : mpName(CopyName(name)) {}
TEvent::~TEvent() { free(mpName); }

bool TEvent::Create(bool manualReset, bool initiallySignalled) {
  // Any handle already held is closed before the new one is made, so calling Create or Open again
  // replaces it.
  Close();
  mHandle = CreateEventA(nullptr, manualReset, initiallySignalled, mpName);
  return mHandle != nullptr;
}

bool TEvent::Open(uint32_t desiredAccess) {
  Close();
  mHandle = OpenEventA(desiredAccess, false, mpName);
  return mHandle != nullptr;
}

// Without a handle these return false instead of passing null to the kernel function.
bool TEvent::Set() { return mHandle && SetEvent(mHandle); }
bool TEvent::Reset() { return mHandle && ResetEvent(mHandle); }
bool TEvent::Pulse() { return mHandle && PulseEvent(mHandle); }

TSemaphore::TSemaphore(const char* name) : mpName(CopyName(name)) {}
TSemaphore::~TSemaphore() { free(mpName); }

bool TSemaphore::Create(uint16_t count) {
  Close();
  // count is both the initial and the maximum count, so the semaphore starts full. Each Release
  // gives back one unit.
  mHandle = CreateSemaphoreA(nullptr, count, count, mpName);
  return mHandle != nullptr;
}

bool TSemaphore::Open(uint32_t desiredAccess) {
  Close();
  mHandle = OpenSemaphoreA(desiredAccess, false, mpName);
  return mHandle != nullptr;
}

bool TSemaphore::Release() { return mHandle && ReleaseSemaphore(mHandle, 1, nullptr); }

TMutex::TMutex(const char* name) : mpName(CopyName(name)) {}
TMutex::~TMutex() { free(mpName); }

bool TMutex::Create(bool initiallyOwned) {
  Close();
  mHandle = CreateMutexA(nullptr, initiallyOwned, mpName);
  return mHandle != nullptr;
}

bool TMutex::Open(uint32_t desiredAccess) {
  Close();
  mHandle = OpenMutexA(desiredAccess, false, mpName);
  return mHandle != nullptr;
}

bool TMutex::Release() { return mHandle && ReleaseMutex(mHandle); }

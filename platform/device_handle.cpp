// TDeviceHandle: a card server's handle on its driver's device, opened again after the driver
// died, so that restarting the driver is all it takes to bring the server back.

#include "platform/device_handle.h"

#include "platform/device_io.h"

namespace {

// The codes after which the device layer keeps a handle failed: only a new open helps.
bool HandleFailed(DWORD error) {
  // Any other code leaves the handle open, since the device answered the request.
  return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_SEM_TIMEOUT || error == ERROR_GEN_FAILURE;
}

HANDLE OpenDevice(const std::string& name, DWORD& error) {
  // Share mode 0 opens the device without sharing; OPEN_EXISTING never creates it.
  const HANDLE h = CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  // Set on both paths, so callers can always read error.
  error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return h;
}

}  // namespace

std::string DevicePath(const std::string& name) { return "\\\\.\\" + name; }

std::unique_ptr<TDeviceHandle> TDeviceHandle::Open(const std::string& name, DWORD& error) {
  const HANDLE h = OpenDevice(name, error);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<TDeviceHandle>(new TDeviceHandle(name, h));
}

TDeviceHandle::~TDeviceHandle() { Close(); }

void TDeviceHandle::Close() {
  if (mHandle == INVALID_HANDLE_VALUE) return;
  CloseHandle(mHandle);
  mHandle = INVALID_HANDLE_VALUE;
}

bool TDeviceHandle::EnsureOpen(DWORD& error) {
  // Reopens only after Close; when the handle is already open, error is left as it was.
  if (mHandle == INVALID_HANDLE_VALUE) mHandle = OpenDevice(mName, error);
  return mHandle != INVALID_HANDLE_VALUE;
}

bool TDeviceHandle::Failed(DWORD& error) {
  // Read before Close, whose CloseHandle could change the last error.
  error = GetLastError();
  if (HandleFailed(error)) Close();
  return false;
}

bool TDeviceHandle::Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                            uint32_t& returned, DWORD& error) {
  // Reset first, so a failed reopening reports 0.
  returned = 0;
  if (!EnsureOpen(error)) return false;
  DWORD count = 0;
  const BOOL ok = DeviceIoControl(mHandle, code, in, inLength, out, outCapacity, &count, nullptr);
  // Kept even when the call fails, so the caller still sees the length of a partial answer.
  returned = count;
  if (!ok) return Failed(error);
  error = ERROR_SUCCESS;
  return true;
}

bool TDeviceHandle::Read(void* buffer, uint32_t toRead, uint32_t& read, DWORD& error) {
  read = 0;
  if (!EnsureOpen(error)) return false;
  DWORD count = 0;
  const BOOL ok = ReadFile(mHandle, buffer, toRead, &count, nullptr);
  // Copied before the failure check, as in Request.
  read = count;
  if (!ok) return Failed(error);
  error = ERROR_SUCCESS;
  return true;
}

bool TDeviceHandle::Write(const void* data, uint32_t toWrite, uint32_t& written, DWORD& error) {
  written = 0;
  if (!EnsureOpen(error)) return false;
  DWORD count = 0;
  // The count reaches the caller on failure too.
  const BOOL ok = WriteFile(mHandle, data, toWrite, &count, nullptr);
  written = count;
  if (!ok) return Failed(error);
  error = ERROR_SUCCESS;
  return true;
}

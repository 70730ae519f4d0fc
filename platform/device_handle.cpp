// TDeviceHandle: a card server's handle on its driver's device, opened again after the driver
// died, so that restarting the driver is all it takes to bring the server back.

#include "platform/device_handle.h"

#include "platform/device_io.h"

namespace {

// The codes after which the device layer keeps a handle failed: only a new open helps.
bool HandleFailed(DWORD error) {
  return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_SEM_TIMEOUT || error == ERROR_GEN_FAILURE;
}

HANDLE OpenDevice(const std::string& name, DWORD& error) {
  const HANDLE h = CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool TDeviceHandle::Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                            uint32_t& returned, DWORD& error) {
  returned = 0;
  if (mHandle == INVALID_HANDLE_VALUE) {
    mHandle = OpenDevice(mName, error);
    if (mHandle == INVALID_HANDLE_VALUE) return false;
  }
  DWORD count = 0;
  if (DeviceIoControl(mHandle, code, in, inLength, out, outCapacity, &count, nullptr)) {
    returned = count;
    error = ERROR_SUCCESS;
    return true;
  }
  error = GetLastError();
  returned = count;
  if (HandleFailed(error)) Close();
  return false;
}

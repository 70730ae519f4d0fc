// TMemDriverWindow: window reads and writes as memory driver requests on its device.

#include "varnet/mem_driver_window.h"

#include <cstring>

TMemDriverWindow::TMemDriverWindow(std::unique_ptr<TDeviceRequests> device, TWindowRequestCodes codes)
    : mpDevice(std::move(device)), mCodes(codes) {}

bool TMemDriverWindow::Read(uint32_t offset, uint8_t* data, uint32_t count) {
  mLastError = ERROR_SUCCESS;
  if (count > kMaxWindowTransfer) return false;
  uint8_t header[kWindowHeaderSize];
  EncodeWindowHeader({offset, count}, header);
  uint32_t returned = 0;
  DWORD error = ERROR_SUCCESS;
  const uint32_t wanted = static_cast<uint32_t>(kWindowHeaderSize) + count;
  if (!mpDevice->Request(mCodes.Read, header, sizeof header, mBuffer, wanted, returned, error)) {
    mLastError = error;
    return false;
  }
  // A short reply is a failed read: its bytes are not the window's.
  if (returned != wanted) return false;
  std::memcpy(data, mBuffer + kWindowHeaderSize, count);
  return true;
}

bool TMemDriverWindow::Write(uint32_t offset, const uint8_t* data, uint32_t count) {
  mLastError = ERROR_SUCCESS;
  if (count > kMaxWindowTransfer) return false;
  EncodeWindowHeader({offset, count}, mBuffer);
  if (count) std::memcpy(mBuffer + kWindowHeaderSize, data, count);
  uint32_t returned = 0;
  DWORD error = ERROR_SUCCESS;
  if (!mpDevice->Request(mCodes.Write, mBuffer, static_cast<uint32_t>(kWindowHeaderSize) + count, nullptr, 0,
                         returned, error)) {
    mLastError = error;
    return false;
  }
  return true;
}

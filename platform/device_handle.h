// TDeviceHandle: one device "\\.\NAME" opened for reading and writing without sharing, as the card
// servers hold it, with their requests sent through DeviceIoControl. A request that fails because
// the driver went away (or stopped answering) closes the handle; the next request opens the
// device again first, so that a server works on once its driver is back. The request that met the
// dead driver fails with the device layer's code, and so does a request whose reopening fails.
#pragma once

#include <memory>
#include <string>

#include "platform/device_requests.h"
#include "platform/win32.h"

class TDeviceHandle : public TDeviceRequests {
 public:
  ~TDeviceHandle() override;
  TDeviceHandle(const TDeviceHandle&) = delete;
  TDeviceHandle& operator=(const TDeviceHandle&) = delete;

  // The device NAME (without "\\.\"); null and the error of CreateFileA when it cannot be opened.
  static std::unique_ptr<TDeviceHandle> Open(const std::string& name, DWORD& error);

  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity, uint32_t& returned,
               DWORD& error) override;
  // The device's byte stream (ReadFile, WriteFile), opened again after a dead driver like Request.
  bool Read(void* buffer, uint32_t toRead, uint32_t& read, DWORD& error);
  bool Write(const void* data, uint32_t toWrite, uint32_t& written, DWORD& error);

  const std::string& Name() const { return mName; }
  // False between a failed request and the reopening.
  bool IsOpen() const { return mHandle != INVALID_HANDLE_VALUE; }

 private:
  TDeviceHandle(std::string name, HANDLE handle) : mName(std::move(name)), mHandle(handle) {}
  void Close();
  bool EnsureOpen(DWORD& error);
  // After a failed call: the error, and the handle closed when only a new open helps.
  bool Failed(DWORD& error);

  std::string mName;
  HANDLE mHandle;
};

// "\\.\NAME".
std::string DevicePath(const std::string& name);

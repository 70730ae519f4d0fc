// TDncComDevice: the opened device \\.\KD_485Com as T485Server uses it: the driver's control
// codes and the terminal byte stream. The program opens the driver through the device layer
// (TDncComHandle); tests put a device of their own in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/device_handle.h"
#include "platform/device_requests.h"

class TDncComDevice : public TDeviceRequests {
 public:
  // The terminal stream: at most toRead bytes (none is no error); all of data, or false.
  virtual bool Read(void* buffer, uint32_t toRead, uint32_t& read, DWORD& error) = 0;
  virtual bool Write(const void* data, uint32_t toWrite, uint32_t& written, DWORD& error) = 0;
};

// The device NAME (without "\\.\"); null and the error of the open when it cannot be opened.
using TDncComOpener = std::function<std::unique_ptr<TDncComDevice>(const std::string& name, DWORD& error)>;

// Through the device layer, opened again after the driver died (TDeviceHandle).
class TDncComHandle : public TDncComDevice {
 public:
  explicit TDncComHandle(std::unique_ptr<TDeviceHandle> handle) : mHandle(std::move(handle)) {}
  static TDncComOpener Opener();

  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity, uint32_t& returned,
               DWORD& error) override {
    return mHandle->Request(code, in, inLength, out, outCapacity, returned, error);
  }
  bool Read(void* buffer, uint32_t toRead, uint32_t& read, DWORD& error) override {
    return mHandle->Read(buffer, toRead, read, error);
  }
  bool Write(const void* data, uint32_t toWrite, uint32_t& written, DWORD& error) override {
    return mHandle->Write(data, toWrite, written, error);
  }

 private:
  std::unique_ptr<TDeviceHandle> mHandle;
};

inline TDncComOpener TDncComHandle::Opener() {
  return [](const std::string& name, DWORD& error) -> std::unique_ptr<TDncComDevice> {
    std::unique_ptr<TDeviceHandle> handle = TDeviceHandle::Open(name, error);
    if (!handle) return nullptr;
    return std::make_unique<TDncComHandle>(std::move(handle));
  };
}

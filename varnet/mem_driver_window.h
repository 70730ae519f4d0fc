// TMemDriverWindow: the DP-RAM window as the ISA and built-in card server reaches it, through the
// memory driver's two requests on its device. A read sends the 10-byte header and takes the
// header and the bytes back; only a reply of exactly 10 + n bytes counts. A write sends the
// header and the bytes. One request moves at most 1024 bytes. The Varnet and the Profibus
// servers reach the same device with a request-code pair each.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/device_requests.h"
#include "varnet/dp_ram_window.h"
#include "varnet/window_request.h"

class TMemDriverWindow : public TDpRamWindow {
 public:
  explicit TMemDriverWindow(std::unique_ptr<TDeviceRequests> device,
                            TWindowRequestCodes codes = kVarnetWindowRequests);

  // More than kMaxWindowTransfer bytes are refused without a request: the driver would move only
  // the first 1024 of them.
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override;
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override;

  // The error of the last failed request (ERROR_SUCCESS when it failed on its count).
  DWORD LastError() const { return mLastError; }

 private:
  std::unique_ptr<TDeviceRequests> mpDevice;
  TWindowRequestCodes mCodes;
  // The request buffer, kept for the server's lifetime.
  uint8_t mBuffer[kWindowHeaderSize + kMaxWindowTransfer];
  DWORD mLastError = ERROR_SUCCESS;
};

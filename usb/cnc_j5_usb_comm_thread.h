// CCncJ5UsbCommThread: the reader thread the USB server runs for its converter. Beyond the base it
// knows the converter protocol's answers (telegram type of the current transaction, DNC answers a
// 0x80 byte was put in front of) and keeps the serial terminal characters the CNC sends until a
// client command fetches them.
#pragma once

#include <cstdint>
#include <string>

#include "usb/usb_comm_thread.h"

class CCncJ5UsbCommThread : public CUsbCommThread {
 public:
  static constexpr uint16_t kBufferSize = 191;
  static constexpr size_t kTerminalBufferMax = 1024;

  // Starts the reader at once.
  CCncJ5UsbCommThread(struct usb_device* device, CLofileBase& log);
  ~CCncJ5UsbCommThread() override;

  // Up to maxCount terminal characters, the oldest first; they leave the buffer. Returns the count.
  uint16_t ReadTerminalChars(uint8_t* destination, uint16_t maxCount) override;

 protected:
  void HandleUnsolicitedTelegram() override;
  bool IsExpectedResponse() override;
  bool IsValidDncResponse() override;

 private:
  TCritSect mTerminalLock;
  std::string mTerminalInput;
};

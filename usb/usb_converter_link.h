// TUsbConverterLink: what the USB server uses of the reader thread that owns its converter (the
// transactions, the terminal characters, the remote terminal's destination and the end of the
// thread). CCncJ5UsbCommThread is the one the program runs; tests put a scripted converter here.
#pragma once

#include <cstdint>
#include <string>

#include "usb/terminal_block_sender.h"

class TUsbConverterLink {
 public:
  virtual ~TUsbConverterLink() = default;

  virtual bool IsOpen() const = 0;
  virtual uint8_t GetState() const = 0;
  virtual std::string DeviceName() const = 0;
  virtual std::string SerialText() const = 0;

  // A transaction: Begin, WriteTelegram, WaitResponse (once, or until done), Cancel.
  virtual void BeginTransaction(uint8_t expectedType, bool singleResponse) = 0;
  virtual void CancelTransaction() = 0;
  virtual bool WaitResponse(uint32_t timeoutMs, uint8_t* destination, uint16_t capacity, uint16_t& length) = 0;
  virtual bool WriteTelegram(uint32_t timeoutMs, const uint8_t* bytes, uint16_t length) = 0;

  virtual void SetTerminalDestination(uint32_t address, uint16_t port, CTerminalBlockSender* sender) = 0;
  virtual uint16_t ReadTerminalChars(uint8_t* destination, uint16_t maxCount) = 0;

  // Terminate with wake, then wait for the end.
  virtual void Stop() = 0;
};

// A converter as the UDP service reaches it, for the service's tests and its fuzz target: the
// writes are kept, the remote terminal's destination is recorded, open and write results as set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/usb_converter_link.h"

// The converter as the service reaches it: writes kept, the terminal's destination recorded.
struct TTerminalScript {
  std::vector<std::vector<uint8_t>> writes;
  uint32_t address = 0;
  uint16_t port = 0;
  CTerminalBlockSender* sender = nullptr;
  bool open = true;
  bool writeWorks = true;
};

class TTerminalLink : public TUsbConverterLink {
 public:
  explicit TTerminalLink(TTerminalScript& s) : mScript(s) {}
  bool IsOpen() const override { return mScript.open; }
  uint8_t GetState() const override { return mScript.open ? 2 : 1; }
  std::string DeviceName() const override { return "001"; }
  std::string SerialText() const override { return "TERM"; }
  void BeginTransaction(uint8_t, bool) override {}
  void CancelTransaction() override {}
  bool WaitResponse(uint32_t, uint8_t*, uint16_t, uint16_t&) override { return false; }
  bool WriteTelegram(uint32_t, const uint8_t* bytes, uint16_t length) override {
    mScript.writes.emplace_back(bytes, bytes + length);
    return mScript.writeWorks;
  }
  void SetTerminalDestination(uint32_t address, uint16_t port, CTerminalBlockSender* sender) override {
    mScript.address = address;
    mScript.port = port;
    mScript.sender = sender;
  }
  uint16_t ReadTerminalChars(uint8_t*, uint16_t) override { return 0; }
  void Stop() override {}

 private:
  TTerminalScript& mScript;
};


// A remote terminal's sender that keeps every block it is given and answers as told: what the
// reader thread forwarded, for the tests and the fuzz target.
#pragma once

#include <cstdint>
#include <vector>

#include "usb/terminal_block_sender.h"

class TRecordingSender : public CTerminalBlockSender {
 public:
  struct TSent {
    std::vector<uint8_t> data;
    uint16_t port;
    uint32_t address;
  };
  bool SendData(const uint8_t* data, uint16_t length, uint16_t port, uint32_t address) override {
    sent.push_back({std::vector<uint8_t>(data, data + length), port, address});
    return result;
  }
  std::vector<TSent> sent;
  bool result = true;
};

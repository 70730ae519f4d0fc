// The driver's window with the simulated card's DP-RAM at 0x2000; the card runs whenever its
// flags are read, so every poll of the server gives it a turn.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "sim/pbus_card.h"
#include "varnet/dp_ram_window.h"

class CardWindow : public TDpRamWindow {
 public:
  explicit CardWindow(TSimPBusCard::Answerer answerer = nullptr) : card(Span(bytes), std::move(answerer)) {}

  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000, 0);
  TSimPBusCard card;

  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override {
    if (offset + count > bytes.size()) return false;
    if (offset == 0x2000u + kDeviceFlags) card.Poll();
    std::copy_n(bytes.begin() + offset, count, data);
    return true;
  }
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    if (offset + count > bytes.size()) return false;
    std::copy_n(data, count, bytes.begin() + offset);
    return true;
  }

 private:
  static std::span<uint8_t> Span(std::vector<uint8_t>& b) { return {b.data() + 0x2000, kPBusDpRamSize}; }
};

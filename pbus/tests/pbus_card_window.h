// The driver's window with the simulated card's DP-RAM at 0x2000; the card runs whenever its
// flags are read, so every poll of the server gives it a turn.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "platform/win32.h"
#include "sim/pbus_card.h"
#include "varnet/dp_ram_window.h"

// The tests' clock: every reading advances it by 1 ms, a sleep by its length.
inline DWORD gCardNow = 1000;
inline DWORD CardTicks() { return gCardNow++; }
inline void CardSleep(DWORD ms) { gCardNow += ms; }
inline const TClockHook kCardClock{CardTicks, CardSleep};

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

// The requests the card took, as bytes.
inline std::vector<std::vector<uint8_t>> RequestBytes(const TSimPBusCard& card) {
  std::vector<std::vector<uint8_t>> out;
  for (const TPBusMessage& m : card.Requests()) out.emplace_back(m.Bytes, m.Bytes + m.Size());
  return out;
}

inline TJ5_DRV_DNC_PARAMS DncParams(uint8_t cnc, uint8_t axis, uint8_t type) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Cnc = cnc;
  p.Axis = axis;
  p.Type = type;
  return p;
}

// A load of sixteen bytes, 0x11 to 0x20, into the module's bus input data.
inline TJ5_DRV_DNC_PARAMS BusInLoad(uint8_t cnc, uint8_t axis) {
  TJ5_DRV_DNC_PARAMS p = DncParams(cnc, axis, LadeBusInData);
  p.SubType = 0x11;
  p.Count = 0x12;
  for (uint8_t i = 0; i < 14; ++i) p.Data[i] = static_cast<uint8_t>(0x13 + i);
  return p;
}

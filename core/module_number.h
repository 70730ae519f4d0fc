// The module number: how a module is keyed by its CNC and axis numbers (host list, UDP exchange,
// simulated bus). Bit 7 of an axis number is a flag of the command, not part of the number, so
// it never reaches the key.
#pragma once

#include <cstdint>

constexpr uint8_t kAxisNumberMask = 0x7F;

// CNC number in the high byte, axis number without its flag bit 7 in the low byte.
inline uint16_t ModuleNumberOf(uint8_t cnc, uint8_t axis) {
  return static_cast<uint16_t>((cnc << 8) | (axis & kAxisNumberMask));
}
inline uint8_t CncOfModuleNumber(uint16_t moduleNumber) { return static_cast<uint8_t>(moduleNumber >> 8); }
inline uint8_t AxisOfModuleNumber(uint16_t moduleNumber) {
  return static_cast<uint8_t>(moduleNumber & kAxisNumberMask);
}

// The DNC parameters a fuzz target hands to a server, inside guard bytes, so that a write past
// either end shows; the fields the input does not choose have fixed values.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/dnc_record.h"

struct TGuarded {
  uint8_t front[16];
  TJ5_DRV_DNC_PARAMS params;
  uint8_t back[16];
};
constexpr uint8_t kGuard = 0xA5;

inline TGuarded GuardedParams(uint8_t type, uint8_t axis, uint8_t subType, uint8_t count) {
  TGuarded g;
  std::memset(&g, kGuard, sizeof g);
  std::memset(&g.params, 0, sizeof g.params);
  g.params.Control = 0x33;
  g.params.Cnc = 1;
  g.params.Axis = axis;
  g.params.Type = type;
  g.params.SubType = subType;
  g.params.Count = count;
  for (size_t i = 0; i < sizeof g.params.Data; ++i) g.params.Data[i] = static_cast<uint8_t>(i * 7 + 1);
  return g;
}

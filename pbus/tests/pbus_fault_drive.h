// The drive of the fault tests: loads and reads back the bus input data of two modules in turn,
// and checks every answer reported Ok against the module itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <set>

#include "core/fieldbus_server.h"
#include "sim/pbus_card.h"

namespace pbus_test {

constexpr uint8_t kFaultCnc = 1;
constexpr int kFaultCommands = 240;

inline TSimPBusFaultRates FaultRates() {
  TSimPBusFaultRates r;
  r.confirmError = 0.08;
  r.closeIndication = 0.05;
  r.abortIndication = 0.05;
  r.strayMessage = 0.08;
  r.wrongLength = 0.08;
  r.slowConfirmation = 0.1;
  r.missingConfirmation = 0.03;
  r.cyclicStop = 0.02;
  r.slowPolls = 40;
  r.cyclicDownPolls = 30;  // a refused command polls the card once
  return r;
}

struct Outcome {
  std::set<uint8_t> statuses;
  int ok = 0;
  uint32_t failed = 0;     // commands that counted an error
  uint32_t refused = 0;    // class 1: answered 8 before any telegram
};

// The bus input data of the module of axis (CNC kFaultCnc) as it is now.
using ModuleData = std::function<std::array<uint8_t, 16>(uint8_t axis)>;

inline Outcome DriveWithFaults(TFieldBusServer& server, uint32_t seed, const ModuleData& module) {
  Outcome out;
  std::mt19937 data(seed ^ 0x5A5A5A5Au);
  for (int i = 0; i < kFaultCommands; ++i) {
    const uint8_t axis = static_cast<uint8_t>(1 + (i / 2) % 2);
    const bool load = i % 2 == 0;
    TJ5_DRV_DNC_PARAMS p{};
    p.Cnc = kFaultCnc;
    p.Axis = axis;
    p.Type = load ? LadeBusInData : LeseBusInData;
    std::array<uint8_t, 16> sent{};
    for (uint8_t& b : sent) b = static_cast<uint8_t>(data());
    if (load) {
      p.SubType = sent[0];
      p.Count = sent[1];
      std::copy(sent.begin() + 2, sent.end(), p.Data);
    }
    const uint8_t status = server.DNC_Command(p);
    out.statuses.insert(status);
    if (status == ST_DEVICE_NOK) ++out.refused;
    else if (status != ST_OK) ++out.failed;
    if (status != ST_OK) continue;
    ++out.ok;
    const std::array<uint8_t, 16> now = module(axis);
    std::array<uint8_t, 16> got{};
    got[0] = p.SubType;
    got[1] = p.Count;
    std::copy_n(p.Data, 14, got.begin() + 2);
    if (load) {
      EXPECT_EQ(now, sent) << "command " << i << ": an Ok load reached the module";
    } else {
      EXPECT_EQ(got, now) << "command " << i << ": an Ok read answers the module's data";
    }
  }
  return out;
}

}  // namespace pbus_test

// TSimServer: a fieldbus server whose link is the simulated module bus, in-process. It serves the
// executor's tests, the benchmarks and the demo the same way a real transport would: each DNC
// command goes to the addressed axis and its status comes back, counted in the statistics.
#pragma once

#include "core/fieldbus_server.h"
#include "sim/module_bus.h"

class TSimServer : public TFieldBusServer {
 public:
  TSimServer(const char* name, uint16_t slots, const char* programPath, const char* traceFileName,
             TSimModuleBus& bus)
      : TFieldBusServer(name, slots, programPath, traceFileName), mBus(bus) {}

  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;
  void WaitAfterModeChange() override;

  // The pause after a switch into the system-loader mode; a real controller needs the full time,
  // the simulated axes do not.
  void SetModeChangePause(uint32_t ms) { mModeChangePauseMs = ms; }
  // Time-outs of the simulated link count as repeats first, as a transport would try again.
  void SetRepeatsPerTimeOut(uint32_t repeats) { mRepeatsPerTimeOut = repeats; }

 private:
  TSimModuleBus& mBus;
  uint32_t mModeChangePauseMs = kModeChangePauseMs;
  uint32_t mRepeatsPerTimeOut = 0;
};

// TSimModuleBus: the simulated modules of an installation, by (CNC, axis), and the one entry
// point through which a transport simulation or an in-process server executes DNC telegrams.
// All calls take the bus mutex. It is recursive, so a test or demo thread can hold Lock() while
// it configures a module (Find, config, PushTerminalOutput, ...) as a server thread executes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/dnc_record.h"
#include "core/module_number.h"
#include "sim/axis_module.h"

// "1:1-3,2:5" -> (1,1) (1,2) (1,3) (2,5): the axes a simulator is given on its command line.
// False on a malformed list or an empty one.
bool ParseAxisList(const std::string& text, std::vector<std::pair<int, int>>& out);

class TSimModuleBus;

// The axes of a simulator's command line on the bus, in remote mode, their terminals answering
// (echo and prompt, so that dncctl term shows the axis answering).
void AddRemoteAxes(TSimModuleBus& bus, const std::vector<std::pair<int, int>>& axes);

class TSimModuleBus {
 public:
  using Clock = std::function<uint32_t()>;  // millisecond ticks

  // Without a clock the bus uses a monotonic millisecond counter.
  explicit TSimModuleBus(Clock clock = {});

  // Axis numbers are taken without bit 7. Add returns the existing module when there is one.
  TSimAxisModule& Add(uint8_t cnc, uint8_t axis);
  TSimAxisModule* Find(uint8_t cnc, uint8_t axis);
  bool Remove(uint8_t cnc, uint8_t axis);

  // Executes one DNC command in place: the request fields become the answer fields, AnswerAxis is
  // set and Type echoed. No module at (Cnc, Axis & 0x7F): IllAxis, block untouched.
  TSimAnswer Execute(TJ5_DRV_DNC_PARAMS& p);

  void SetClock(Clock clock);
  uint32_t Now();
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mMutex); }

 private:
  static uint16_t Key(uint8_t cnc, uint8_t axis) { return ModuleNumberOf(cnc, axis); }

  std::recursive_mutex mMutex;
  Clock mClock;
  std::map<uint16_t, std::unique_ptr<TSimAxisModule>> mModules;
};

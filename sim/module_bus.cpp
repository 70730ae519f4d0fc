// TSimModuleBus: the simulated modules of an installation by (CNC, axis), and the one entry point
// that executes a DNC telegram on the addressed module under the bus mutex.

#include "sim/module_bus.h"

#include <cstdio>

#include <chrono>

namespace {
// Milliseconds of the steady clock cut to 32 bits, so the value wraps after about 49.7 days; it is
// the bus's clock whenever none, or an empty one, is given.
uint32_t SteadyMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

TSimModuleBus::TSimModuleBus(Clock clock) : mClock(clock ? std::move(clock) : Clock(SteadyMs)) {}

TSimAxisModule& TSimModuleBus::Add(uint8_t cnc, uint8_t axis) {
  std::lock_guard lock(mMutex);
  // operator[] creates an empty slot on first use, so a second Add for the same key finds the slot
  // filled and returns the module already there instead of replacing it.
  auto& slot = mModules[Key(cnc, axis)];
  if (!slot) slot = std::make_unique<TSimAxisModule>(cnc, axis);
  return *slot;
}

TSimAxisModule* TSimModuleBus::Find(uint8_t cnc, uint8_t axis) {
  std::lock_guard lock(mMutex);
  auto it = mModules.find(Key(cnc, axis));
  return it == mModules.end() ? nullptr : it->second.get();
}

bool TSimModuleBus::Remove(uint8_t cnc, uint8_t axis) {
  std::lock_guard lock(mMutex);
  return mModules.erase(Key(cnc, axis)) > 0;
}

TSimAnswer TSimModuleBus::Execute(TJ5_DRV_DNC_PARAMS& p) {
  std::lock_guard lock(mMutex);
  auto it = mModules.find(Key(p.Cnc, p.Axis));
  if (it == mModules.end()) return {ST_ILL_AXIS, 0};
  // The tick is read under the bus mutex and handed to the module with the telegram.
  return it->second->Execute(p, mClock());
}

void TSimModuleBus::SetClock(Clock clock) {
  std::lock_guard lock(mMutex);
  mClock = clock ? std::move(clock) : Clock(SteadyMs);
}

uint32_t TSimModuleBus::Now() {
  std::lock_guard lock(mMutex);
  return mClock();
}

// Each pair goes through Add, so an axis listed twice reuses its module; the casts rely on
// ParseAxisList having kept CNC in 0..255 and axis in 0..127.
void AddRemoteAxes(TSimModuleBus& bus, const std::vector<std::pair<int, int>>& axes) {
  for (auto [cnc, axis] : axes) {
    TSimAxisModule& m = bus.Add(static_cast<uint8_t>(cnc), static_cast<uint8_t>(axis));
    m.SetMode(BA_REMOTE);
    m.StartTerminal();
  }
}

bool ParseAxisList(const std::string& text, std::vector<std::pair<int, int>>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    int cnc, first, last;
    char tail;
    // The trailing %c catches anything after the number: "1:1-3" converts exactly three fields,
    // "1:1-3x" four and is refused; "2:5" converts two here and falls through to the single-axis
    // form.
    if (std::sscanf(item.c_str(), "%d:%d-%d%c", &cnc, &first, &last, &tail) == 3) {
    } else if (std::sscanf(item.c_str(), "%d:%d%c", &cnc, &first, &tail) == 2) {
      last = first;
    } else {
      return false;
    }
    // first >= 0 and last <= 127 with first <= last keeps the whole range inside 0..127.
    if (cnc < 0 || cnc > 255 || first < 0 || last > 127 || first > last) return false;
    for (int a = first; a <= last; ++a) out.emplace_back(cnc, a);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // Pairs are appended to whatever out already held, and the check is on out as a whole.
  return !out.empty();
}

// What the Varnet tests share: a fake clock that sleeping moves on (so the 1000 and 5000 ms
// limits cost nothing), and a DP-RAM window in memory whose masters are simulated bus masters,
// polled each time something in their area is read (as if the master ran beside the reader).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/dnc_record.h"
#include "platform/win32.h"
#include "sim/varnet_master.h"
#include "varnet/card_config.h"
#include "varnet/dp_ram_window.h"
#include "varnet/varnet_server.h"

namespace varnet_test {

inline std::atomic<DWORD> gNow{1000};
inline std::atomic<uint32_t> gSleeps{0};
// Every look at the clock takes a millisecond, so that polling without a pause ends too.
inline DWORD FakeTicks() { return gNow.fetch_add(1); }
inline void FakeSleep(DWORD ms) {
  gSleeps.fetch_add(1);
  gNow.fetch_add(ms == 0 ? 1 : ms);
}
inline const TClockHook kFakeClock{FakeTicks, FakeSleep};

using Bytes = std::vector<uint8_t>;

// The window of a card with up to two masters, and what was written to it.
class MemoryWindow : public TDpRamWindow {
 public:
  explicit MemoryWindow(uint32_t size) : bytes(size, 0) {}
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override {
    if (failReadAt == offset || offset + count > bytes.size()) return false;
    for (auto& [area, master] : masters) {
      if (offset >= area && offset < area + kMasterAreaSize) master->Poll(gNow.load());
    }
    std::copy(bytes.begin() + offset, bytes.begin() + offset + count, data);
    return true;
  }
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    if (failWriteAt == offset || offset + count > bytes.size()) return false;
    writes.push_back({offset, Bytes(data, data + count)});
    std::copy(data, data + count, bytes.begin() + offset);
    return true;
  }
  struct Write_ {
    uint32_t offset;
    Bytes data;
  };
  // The writes at one offset, in order.
  std::vector<Bytes> WritesAt(uint32_t offset) const {
    std::vector<Bytes> out;
    for (const Write_& w : writes) {
      if (w.offset == offset) out.push_back(w.data);
    }
    return out;
  }
  // A simulated master on the area at `area`, serving CNC 1 of the bus.
  TSimVarnetMaster& AddMaster(uint32_t area, TSimModuleBus& bus, const TSimMasterFaults& faults = {}) {
    auto& m = masters[area];
    m = std::make_unique<TSimVarnetMaster>(std::span<uint8_t>(bytes.data() + area, kMasterAreaSize), bus, 1, faults);
    return *m;
  }

  Bytes bytes;
  std::map<uint32_t, std::unique_ptr<TSimVarnetMaster>> masters;  // by area offset
  std::vector<Write_> writes;
  std::optional<uint32_t> failReadAt, failWriteAt;
};

// A link whose window is made in memory for the card values `config` gives when it opens, with a
// simulated master wherever they put one; counts the windows opened and the installs.
template <class Config>
TVarnetLink MemoryWindowLink(Config config, TSimModuleBus& bus, int& windowsOpened, int& installs) {
  TVarnetLink link;
  link.StartDriver = [] {};
  link.InstallDriver = [&installs] {
    ++installs;
    return true;
  };
  link.OpenWindow = [config, &bus, &windowsOpened](std::string&) {
    const TVarnetCardConfig& c = config();
    auto window = std::make_unique<MemoryWindow>(c.MemRange);
    for (uint32_t start : {c.Varnet1Start, c.Varnet2Start}) {
      if (start != 0) window->AddMaster(MasterAreaOffset(start, c.MemAddress), bus);
    }
    ++windowsOpened;
    return std::unique_ptr<TDpRamWindow>(std::move(window));
  };
  return link;
}

inline TJ5_DRV_DNC_PARAMS Dnc(uint8_t axis, uint8_t type, uint8_t sub, uint8_t count) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Cnc = 1;
  p.Axis = axis;
  p.Type = type;
  p.SubType = sub;
  p.Count = count;
  return p;
}

}  // namespace varnet_test

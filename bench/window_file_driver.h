// For the benchmarks that set a server's device request path against its window in memory: the
// window in memory, the memory driver on a window file in a thread of this process, and a clock
// that counts sleeps. On both paths the simulated peer (bus master, Profibus card) works on the
// same bytes and is polled before each read of its poll offset, so it answers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

#include "platform/device_driver.h"
#include "platform/win32.h"
#include "varnet/dp_ram_window.h"
#include "varnet/mem_driver.h"
#include "varnet/memory_window.h"

namespace bench {

// The real clock with every Sleep counted, for SetClockHook: the servers must not sleep while the
// peer answers at once.
extern const TClockHook kCountingClock;
DWORD RealTicks();
uint32_t CountedSleeps();

// What a window in memory counted: its accesses, the reads of the poll offset, the time in the peer.
struct WindowCounts {
  uint64_t reads = 0, writes = 0, pollReads = 0, peerNs = 0;
  WindowCounts& operator+=(const WindowCounts& other);
};

// A server's DP-RAM window in memory; the peer, on `bytes`, is polled (and timed) before each read
// of the poll offset unless runPeer is off.
class InProcessWindow : public TDpRamWindow {
 public:
  InProcessWindow(uint32_t size, uint32_t pollOffset) : bytes(size, 0), mPollOffset(pollOffset) {}
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override;
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override;

  std::vector<uint8_t> bytes;
  WindowCounts counts;
  bool runPeer = true;

 protected:
  virtual void PollPeer() = 0;

 private:
  uint32_t mPollOffset;
};

// The window's accesses alone, the peer held still: per call `writes` writes of `writeCount` bytes
// at `writeOffset` and `reads` 2-byte reads of the poll offset, as counted per command.
Stats ProbeAccesses(InProcessWindow& window, const WindowCounts& counted, uint64_t commands, uint32_t writeOffset,
                    uint32_t writeCount, uint32_t pollOffset, uint32_t probes);

struct WindowFileSetup {
  std::string path;    // the window file, made afresh
  uint32_t size = 0;   // its bytes, also the driver's range
  std::string device;  // the driver's device name
  DWORD readCode = 0, writeCode = 0;
  uint32_t pollOffset = 0;  // a read request of this offset polls the peer first
};

class WindowFileDriver {
 public:
  // The file is made and mapped, `attach` puts the peer on its bytes, then the driver serves it.
  bool Start(const WindowFileSetup& setup, const std::function<void(std::span<uint8_t>)>& attach,
             std::function<void()> poll, std::string& error);
  // 0 when the driver ended in order. The mapping is gone afterwards: drop the peer.
  int Stop();
  ~WindowFileDriver();

 private:
  WindowFileSetup mSetup;
  uint8_t* mMap = nullptr;
  std::function<void()> mPoll;
  std::unique_ptr<TMemoryWindow> mWindow;
  std::unique_ptr<TMemDriver> mMem;
  std::unique_ptr<TDeviceDriver> mDriver;
  std::thread mThread;
  int mRunResult = 0;
};

}  // namespace bench

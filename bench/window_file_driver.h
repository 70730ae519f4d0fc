// The memory driver on a window file in a thread of this process, and a clock that counts sleeps, for the benchmarks that set a
// server's device request path against its window in memory. The simulated peer (bus master,
// Profibus card) works on the same file and is polled before each read of its flag offset, so it
// answers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "platform/device_driver.h"
#include "platform/win32.h"
#include "varnet/mem_driver.h"
#include "varnet/memory_window.h"

namespace bench {

// The real clock with every Sleep counted, for SetClockHook: the servers must not sleep while the
// peer answers at once.
extern const TClockHook kCountingClock;
DWORD RealTicks();
uint32_t CountedSleeps();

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

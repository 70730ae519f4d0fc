#include "bench/window_file_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "bench/bench_support.h"
#include "platform/object_names.h"
#include "varnet/window_request.h"

namespace bench {

namespace {
std::atomic<uint32_t> gSleeps{0};
void CountedSleep(DWORD ms) {
  gSleeps.fetch_add(1);
  usleep(ms * 1000);
}
}  // namespace

DWORD RealTicks() { return static_cast<DWORD>(NowNs() / 1000000); }
uint32_t CountedSleeps() { return gSleeps.load(); }
const TClockHook kCountingClock{RealTicks, CountedSleep};

bool WindowFileDriver::Start(const WindowFileSetup& setup, const std::function<void(std::span<uint8_t>)>& attach,
                             std::function<void()> poll, std::string& error) {
  mSetup = setup;
  mPoll = std::move(poll);
  const int fd = open(mSetup.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, mSetup.size) != 0) {
    error = "cannot make the window file " + mSetup.path;
    if (fd >= 0) close(fd);
    return false;
  }
  void* map = mmap(nullptr, mSetup.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    error = "cannot map " + mSetup.path;
    return false;
  }
  mMap = static_cast<uint8_t*>(map);
  attach(std::span<uint8_t>(mMap, mSetup.size));
  mWindow = TMemoryWindow::OpenFile(mSetup.path, mSetup.size, error);
  if (!mWindow) return false;
  TMemDriverSettings settings;
  settings.MemRange = mSetup.size;
  mMem = std::make_unique<TMemDriver>(*mWindow, settings);
  mMem->Start();
  mDriver = std::make_unique<TDeviceDriver>(mSetup.device, TDeviceDriverOptions{true});
  auto serve = [this](TDeviceCall& c) {
    TWindowHeader header;
    if (c.code == mSetup.readCode && DecodeWindowHeader(c.in.data(), c.in.size(), header) &&
        header.Offset == mSetup.pollOffset) {
      mPoll();
    }
    c.out.resize(c.outCapacity);
    size_t returned = 0;
    const DWORD e = mMem->Request(c.code, c.in.data(), c.in.size(), c.out.data(), c.out.size(), returned);
    c.out.resize(returned);
    return e;
  };
  mDriver->OnControl(mSetup.readCode, serve);
  mDriver->OnControl(mSetup.writeCode, serve);
  std::filesystem::create_directories(RuntimeDirectory());
  if (!mDriver->Open(error)) return false;
  mThread = std::thread([this] { mRunResult = mDriver->Run(); });
  return true;
}

int WindowFileDriver::Stop() {
  if (mThread.joinable()) {
    mDriver->Stop();
    mThread.join();
  }
  mDriver.reset();
  mMem.reset();
  mWindow.reset();
  if (mMap) munmap(mMap, mSetup.size);
  mMap = nullptr;
  if (!mSetup.path.empty()) unlink(mSetup.path.c_str());
  return mRunResult;
}

WindowFileDriver::~WindowFileDriver() { Stop(); }

}  // namespace bench

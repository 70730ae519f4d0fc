/*
 * Provides the two windows a benchmark compares and a clock that counts sleeps. InProcessWindow
 * keeps DP-RAM bytes in a vector, counts each access and runs the peer before each read of its
 * poll offset, so the server reads the peer's answer at once. ProbeAccesses repeats the counted
 * accesses per command with the peer held still. WindowFileDriver maps a shared window file, puts
 * the peer on those bytes, then runs TMemDriver behind a TDeviceDriver in its own thread. That
 * thread calls the peer before each read request of the poll offset. Stop tears these down in
 * reverse order.
 */
#include "bench/window_file_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "bench/bench_support.h"
#include "platform/object_names.h"
#include "varnet/window_request.h"

namespace bench {

namespace {
std::atomic<uint32_t> gSleeps{0};
// Every call counts, even one of 0 ms, so any nonzero total means a server asked to wait at all.
void CountedSleep(DWORD ms) {
  gSleeps.fetch_add(1);
  usleep(ms * 1000);
}
}  // namespace

WindowCounts& WindowCounts::operator+=(const WindowCounts& other) {
  reads += other.reads;
  writes += other.writes;
  pollReads += other.pollReads;
  peerNs += other.peerNs;
  return *this;
}

bool InProcessWindow::Read(uint32_t offset, uint8_t* data, uint32_t count) {
  // Written so that offset plus count cannot overflow: with size 100, offset 90 and count 20, 20
  // exceeds 10 and the read fails.
  if (offset > bytes.size() || count > bytes.size() - offset) return false;
  ++counts.reads;
  // The peer runs before the copy, so this read already sees its answer.
  if (offset == mPollOffset) {
    ++counts.pollReads;
    if (runPeer) {
      const uint64_t t0 = NowNs();
      PollPeer();
      counts.peerNs += NowNs() - t0;
    }
  }
  std::memcpy(data, &bytes[offset], count);
  return true;
}

bool InProcessWindow::Write(uint32_t offset, const uint8_t* data, uint32_t count) {
  if (offset > bytes.size() || count > bytes.size() - offset) return false;
  ++counts.writes;
  std::memcpy(&bytes[offset], data, count);
  return true;
}

Stats ProbeAccesses(InProcessWindow& window, const WindowCounts& counted, uint64_t commands, uint32_t writeOffset,
                    uint32_t writeCount, uint32_t pollOffset, uint32_t probes) {
  window.runPeer = false;
  // Integer means: 1050 reads over 100 commands give 10 per probe, dropping the fraction.
  const uint32_t readsPer = static_cast<uint32_t>(counted.reads / commands);
  const uint32_t writesPer = static_cast<uint32_t>(counted.writes / commands);
  // At least 2 bytes, because each probe read takes 2.
  std::vector<uint8_t> buffer(std::max<uint32_t>(writeCount, 2), 0);
  return Probe(probes, [&] {
    bool good = true;
    for (uint32_t i = 0; i < writesPer; ++i) good &= window.Write(writeOffset, buffer.data(), writeCount);
    for (uint32_t i = 0; i < readsPer; ++i) good &= window.Read(pollOffset, buffer.data(), 2);
    return good;
  });
}

DWORD RealTicks() { return static_cast<DWORD>(NowNs() / 1000000); }
uint32_t CountedSleeps() { return gSleeps.load(); }
const TClockHook kCountingClock{RealTicks, CountedSleep};

bool WindowFileDriver::Start(const WindowFileSetup& setup, const std::function<void(std::span<uint8_t>)>& attach,
                             std::function<void()> poll, std::string& error) {
  mSetup = setup;
  mPoll = std::move(poll);
  // O_TRUNC makes the window start zeroed on every run.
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
  // The peer is attached before the driver serves, so the first poll request finds it.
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
    // Only a read whose header decodes and names the poll offset runs the peer; writes pass
    // straight to the memory driver.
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
  // After an earlier Stop, the destructor's Stop finds no joinable thread and a null map.
  if (mThread.joinable()) {
    mDriver->Stop();
    mThread.join();
  }
  // The device driver goes first, because it serves through the memory driver and the window.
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

// pbus_bench: what one DNC command costs through dncpbus2's class-2 exchange, with the connection
// to the axis open and a simulated card that answers at once:
//   1. in-process window: TPBusClass2Server on a window in memory; the card's mailbox firmware
//      polls each time the server reads the flag bytes. Split into the window accesses, the card
//      (its polls and the simulated axis) and the rest (server and mailbox code).
//   2. device request path: the same server through the memory driver's device \\.\KD_Varnet with
//      the Profibus request codes, served by TMemDriver in a thread on a window file; the card
//      works on the same file and polls before each read of the flag bytes.
//   3. channel: a client's round trip through the shared-memory command channel to the server of
//      2 in a child process.
// Baselines measured in the same run: the in-process window for the device path, the futex
// ping-pong for the channel. Every answer is checked; Sleep is counted through the clock hook in
// 1 and 2 and must stay 0, as the card answers within the 10 ms that are polled without a pause.
// Exit 0 when every command was answered right and nothing slept, whatever the figures.
//   pbus_bench [--quick] [--rounds N] [--blocks N]

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/dnc_client.h"
#include "core/dnc_record.h"
#include "pbus/pbus_class2_server.h"
#include "platform/device_driver.h"
#include "platform/object_names.h"
#include "platform/registry_settings.h"
#include "sim/module_bus.h"
#include "sim/pbus_card.h"
#include "varnet/card_config.h"
#include "varnet/mem_driver.h"
#include "varnet/mem_driver_service.h"
#include "varnet/memory_window.h"
#include "varnet/window_request.h"

namespace {

using namespace bench;

constexpr uint8_t kAxis = 1;
constexpr TJ5_BETRIEBSARTEN kMode = BA_REMOTE;

struct Config {
  uint32_t rounds = 20000;
  uint32_t blocks = 10;
  uint32_t warmup = 1000;
};

// The real clock, with every Sleep counted.
std::atomic<uint32_t> gSleeps{0};
DWORD RealTicks() { return static_cast<DWORD>(NowNs() / 1000000); }
void CountedSleep(DWORD ms) {
  gSleeps.fetch_add(1);
  usleep(ms * 1000);
}
const TClockHook kCountingClock{RealTicks, CountedSleep};

// The card with its class-2 stations on the given DP-RAM; polled by the caller.
struct TCard {
  TCard(std::span<uint8_t> dpRam, TSimModuleBus& bus)
      : stations(bus, 1), card(dpRam, [this](const TPBusMessage& m) { return stations.Answer(m); }) {}
  // A poll, timed into ns; the card keeps no requests.
  void Poll(uint64_t& ns) {
    const uint64_t t0 = NowNs();
    card.Poll();
    card.ForgetRequests();
    ns += NowNs() - t0;
  }
  TSimPBusClass2Stations stations;
  TSimPBusCard card;
};

// ---- the in-process window ---------------------------------------------------------------------

struct TCounts {
  uint64_t reads = 0, writes = 0, flagReads = 0, cardNs = 0;
};

class TInProcessWindow : public TDpRamWindow {
 public:
  explicit TInProcessWindow(TSimModuleBus& bus) : bytes(kPBusDpRamSize, 0), card(bytes, bus) {}
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override {
    if (offset > bytes.size() || count > bytes.size() - offset) return false;
    ++counts.reads;
    if (offset == kDeviceFlags) {
      ++counts.flagReads;
      if (runCard) card.Poll(counts.cardNs);
    }
    std::memcpy(data, &bytes[offset], count);
    return true;
  }
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    if (offset > bytes.size() || count > bytes.size() - offset) return false;
    ++counts.writes;
    std::memcpy(&bytes[offset], data, count);
    return true;
  }
  std::vector<uint8_t> bytes;
  TCard card;
  TCounts counts;
  bool runCard = true;
};

// ---- the device request path -------------------------------------------------------------------

// The memory driver on a window file in a thread of this process, with the card on the same file.
class TDriverThread {
 public:
  bool Start(TSimModuleBus& bus, std::string& error) {
    mFile = "/dev/shm/" + NamespacePrefix() + "-pbus-window";
    const int fd = open(mFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, kPBusDpRamSize) != 0) {
      error = "cannot make the window file " + mFile;
      if (fd >= 0) close(fd);
      return false;
    }
    void* map = mmap(nullptr, kPBusDpRamSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
      error = "cannot map " + mFile;
      return false;
    }
    mMap = static_cast<uint8_t*>(map);
    mCard = std::make_unique<TCard>(std::span<uint8_t>(mMap, kPBusDpRamSize), bus);
    mWindow = TMemoryWindow::OpenFile(mFile, kPBusDpRamSize, error);
    if (!mWindow) return false;
    TMemDriverSettings settings;
    settings.MemRange = kPBusDpRamSize;
    mMem = std::make_unique<TMemDriver>(*mWindow, settings);
    mMem->Start();
    mDriver = std::make_unique<TDeviceDriver>(kMemDriverServiceName, TDeviceDriverOptions{true});
    auto serve = [this](TDeviceCall& c) {
      TWindowHeader header;
      if (c.code == kProfibusReadRequest && DecodeWindowHeader(c.in.data(), c.in.size(), header) &&
          header.Offset == kDeviceFlags) {
        mCard->Poll(mCardNs);
      }
      c.out.resize(c.outCapacity);
      size_t returned = 0;
      const DWORD e = mMem->Request(c.code, c.in.data(), c.in.size(), c.out.data(), c.out.size(), returned);
      c.out.resize(returned);
      return e;
    };
    mDriver->OnControl(kProfibusReadRequest, serve);
    mDriver->OnControl(kProfibusWriteRequest, serve);
    std::filesystem::create_directories(RuntimeDirectory());
    if (!mDriver->Open(error)) return false;
    mThread = std::thread([this] { mRunResult = mDriver->Run(); });
    return true;
  }
  // 0 when the driver ended in order.
  int Stop() {
    if (mThread.joinable()) {
      mDriver->Stop();
      mThread.join();
    }
    mDriver.reset();
    mMem.reset();
    mWindow.reset();
    mCard.reset();
    if (mMap) munmap(mMap, kPBusDpRamSize);
    mMap = nullptr;
    if (!mFile.empty()) unlink(mFile.c_str());
    return mRunResult;
  }
  ~TDriverThread() { Stop(); }

 private:
  std::string mFile;
  uint8_t* mMap = nullptr;
  std::unique_ptr<TCard> mCard;
  uint64_t mCardNs = 0;
  std::unique_ptr<TMemoryWindow> mWindow;
  std::unique_ptr<TMemDriver> mMem;
  std::unique_ptr<TDeviceDriver> mDriver;
  std::thread mThread;
  int mRunResult = 0;
};

// ---- measuring ---------------------------------------------------------------------------------

// The server over `window`, or over the driver's device when it is null; started, with the
// connection to the axis not yet open.
std::unique_ptr<TPBusClass2Server> MakeServer(std::unique_ptr<TDpRamWindow> window, const std::string& dir) {
  TVarnetLink link;
  if (window) {
    auto holder = std::make_shared<std::unique_ptr<TDpRamWindow>>(std::move(window));
    link.OpenWindow = [holder](std::string&) { return std::move(*holder); };
  } else {
    link.OpenWindow = [](std::string& reason) { return OpenMemDriverWindow(reason, kProfibusWindowRequests); };
  }
  auto server = std::make_unique<TPBusClass2Server>((dir + "/dncpbus2").c_str(), (dir + "/TracePBus2.TXT").c_str(), link);
  if (const int16_t r = server->Init(); r != INIT_OK) {
    std::fprintf(stderr, "pbus_bench: the server does not start (%d: %s)\n", r, server->InitFailureReason().c_str());
    return nullptr;
  }
  return server;
}

// One LeseStatus through the server; false when the answer is not the axis's mode.
bool Command(TPBusClass2Server& server) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Cnc = 1;
  p.Axis = kAxis;
  p.Type = LeseStatus;
  p.SubType = S_Get_Betriebsart;
  p.Count = 1;
  return server.DNC_Command(p) == ST_OK && p.SubType == S_Get_Betriebsart && p.Data[0] == kMode;
}

std::vector<uint64_t> Commands(TPBusClass2Server& server, uint32_t n) {
  std::vector<uint64_t> samples;
  samples.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t t0 = NowNs();
    if (!Command(server)) {
      std::fprintf(stderr, "command %u failed or came back wrong\n", i);
      return {};
    }
    samples.push_back(NowNs() - t0);
  }
  return samples;
}

// The client's record: LeseStatus / S_Get_Betriebsart of the axis; the answer holds the mode at
// record 10 and leaves the head (2..7) as sent.
void FillModeRead(uint8_t* rec, uint32_t, uint32_t) {
  std::memset(rec, 0, DNC_RECORD_SIZE);
  rec[0] = CMD_DNC_COMMAND;
  rec[1] = 0xFF;
  rec[3] = 1;
  rec[4] = kAxis;
  rec[6] = LeseStatus;
  rec[8] = S_Get_Betriebsart;
  rec[9] = 1;
}
bool ModeAnswerRight(const uint8_t* rec, const uint8_t* answer) {
  return answer[1] == ST_OK && std::memcmp(answer + 2, rec + 2, 6) == 0 && answer[8] == S_Get_Betriebsart &&
         answer[10] == kMode;
}
const Workload kModeReadWork{FillModeRead, ModeAnswerRight};

void Usage(const char* argv0) { std::fprintf(stderr, "usage: %s [--quick] [--rounds N] [--blocks N]\n", argv0); }

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  bool oneCpu = true, free = true;
  ParseBenchArgs(
      argc, argv, {{"--rounds", &cfg.rounds, 100, 10000000}, {"--blocks", &cfg.blocks, 1, 1000}},
      [&] {
        cfg.rounds = 2000;
        cfg.blocks = 4;
        cfg.warmup = 200;
      },
      oneCpu, free, Usage);
  SetUpNamespace();
  const std::string dir = "/dev/shm/" + NamespacePrefix() + "-pbus";
  std::filesystem::create_directories(dir);
  bool ok = true;
  {
    // The card at the start of the driver's window.
    TRegistrySettings reg;
    ok = reg.OpenKey(kMemDriverServiceKey, true) == ERROR_SUCCESS &&
         reg.WriteDword("MemAddress", 0xD2000) == ERROR_SUCCESS && reg.WriteDword("ProfiBusStart", 0xD2000) == ERROR_SUCCESS;
    if (!ok) std::fprintf(stderr, "pbus_bench: the card's settings cannot be written\n");
  }
  SetClockHook(&kCountingClock);

  TSimModuleBus bus;
  bus.Add(1, kAxis).SetMode(kMode);
  std::string error;
  TDriverThread driver;
  if (ok && !driver.Start(bus, error)) {
    std::fprintf(stderr, "pbus_bench: the driver does not start: %s\n", error.c_str());
    ok = false;
  }

  // Blocks of both server paths, the order flipping from block to block; one server at a time.
  std::vector<Stats> localBlocks, deviceBlocks;
  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks), warm = PerBlock(cfg.warmup, cfg.blocks);
  TCounts counted;
  uint64_t localCommands = 0;
  for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
    for (int k = 0; k < 2 && ok; ++k) {
      const bool isLocal = (k == 0) == (b % 2 == 0);
      TInProcessWindow* w = nullptr;
      std::unique_ptr<TDpRamWindow> window;
      if (isLocal) {
        auto local = std::make_unique<TInProcessWindow>(bus);
        w = local.get();
        window = std::move(local);
      }
      std::unique_ptr<TPBusClass2Server> server = MakeServer(std::move(window), dir);
      ok = server != nullptr;
      if (!ok) break;
      // The first command opens the connection; the measured ones run on it.
      ok = Command(*server);
      if (w) w->counts = TCounts{};
      std::vector<uint64_t> s = ok ? Commands(*server, perBlock + warm) : std::vector<uint64_t>{};
      ok = !s.empty();
      if (!ok) break;
      (isLocal ? localBlocks : deviceBlocks).push_back(Summarise(std::vector<uint64_t>(s.begin() + warm, s.end())));
      if (isLocal) {
        // Counted from the second command on: the connection's opening is not part of it.
        counted.reads += w->counts.reads;
        counted.writes += w->counts.writes;
        counted.flagReads += w->counts.flagReads;
        counted.cardNs += w->counts.cardNs;
        localCommands += perBlock + warm;
      }
    }
  }

  // The split: the same accesses with the card held still cost what the window costs.
  Stats accessAlone;
  if (ok) {
    auto window = std::make_unique<TInProcessWindow>(bus);
    window->runCard = false;
    const uint32_t readsPer = static_cast<uint32_t>(counted.reads / localCommands);
    const uint32_t writesPer = static_cast<uint32_t>(counted.writes / localCommands);
    uint8_t buffer[kPBusMessageSize] = {};
    accessAlone = Probe(perBlock, [&] {
      bool good = true;
      for (uint32_t i = 0; i < writesPer; ++i) good &= window->Write(kDeviceMailbox, buffer, 22);
      for (uint32_t i = 0; i < readsPer; ++i) good &= window->Read(kDeviceFlags, buffer, 2);
      return good;
    });
  }
  const uint32_t sleeps = gSleeps.load();

  // The channel: the server of the device path in a child, a client here; the futex ping-pong as
  // the baseline of a round trip between two processes.
  std::vector<PhaseResult> channelBlocks;
  std::vector<Stats> futexBlocks;
  if (ok) {
    ServerProcess server;
    ok = server.Start("dncpbus2's server", [&dir]() -> std::unique_ptr<TDncServer> { return MakeServer(nullptr, dir); });
    for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
      futexBlocks.push_back(FutexPingPong(perBlock, warm));
      channelBlocks.push_back(RunPhase(kPBusClass2ServerName, 1, perBlock, warm, kModeReadWork));
      ok = channelBlocks.back().ok;
    }
    if (server.Stop() != 0) ok = false;
  }

  if (driver.Stop() != 0) ok = false;
  SetClockHook(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  TearDownNamespace();
  if (!ok) {
    std::fprintf(stderr, "pbus_bench: a command failed\n");
    return 1;
  }

  const Stats local1 = CombineStats(localBlocks), device1 = CombineStats(deviceBlocks);
  PhaseResult channel = Combine(channelBlocks);
  UseBlockMedians(channel, channelBlocks);
  const Stats futex = CombineStats(futexBlocks);
  PrintStatsLine("in-process window, per command", local1, 0);
  PrintStatsLine("device request path, per command", device1, 0);
  PrintStatsLine("client round trip through the channel", channel.rt, channel.commandsPerSecond);
  PrintStatsLine("baseline: futex ping-pong", futex, 0);
  const double reads = double(counted.reads) / localCommands, writes = double(counted.writes) / localCommands;
  const double polls = double(counted.flagReads) / localCommands;
  const double cardUs = Us(counted.cardNs) / localCommands;
  std::printf("\nwhere a command goes (medians)\n");
  std::printf("  the channel (round trip - device path):     %8.2f us\n", Us(channel.rt.median) - Us(device1.median));
  std::printf("  driver requests (device path - in-process): %8.2f us for %.2f requests\n",
              Us(device1.median) - Us(local1.median), reads + writes);
  std::printf("  polling: %.2f flag reads, %.2f reads and %.2f writes per command\n", polls, reads, writes);
  std::printf("    the accesses alone:                       %8.2f us\n", Us(accessAlone.median));
  std::printf("    the card (polls, axis):                   %8.2f us (mean)\n", cardUs);
  std::printf("  server and mailbox code:                    %8.2f us (the rest of the in-process command)\n",
              Us(local1.median) - Us(accessAlone.median) - cardUs);
  std::printf("  Sleep calls while the card answered at once: %u\n", sleeps);
  std::printf("\nsummary\n");
  std::printf("  device request path / in-process window: %.2f\n", Ratio(device1.median, local1.median));
  std::printf("  client round trip / futex ping-pong:     %.2f\n", Ratio(channel.rt.median, futex.median));
  std::printf("  no sleep while the card answers within 10 ms: %s\n", Verdict(sleeps == 0));
  return sleeps == 0 ? 0 : 1;
}

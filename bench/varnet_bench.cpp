// varnet_bench: what one DNC command costs through the ISA server's DP-RAM handshake with a bus
// master that answers at once, in this process:
//   1. in-process window: TVarnetServer on a window in memory; the simulated master runs each
//      time a control word is read. The command is split into what the window accesses cost, what
//      the master does (its polls, the simulated axis) and the rest (server and handshake code).
//   2. device request path: the same server, its window reached as in service (TMemDriverWindow:
//      the memory driver's read and write requests on its device) through a TDeviceDriver in a
//      thread serving TMemDriver on a window file; the master works on the same file and runs
//      before each read request of its area.
// The ratio device path / in-process window says what the device requests add. Every answer is
// checked; Sleep is counted through the clock hook and must stay 0, as the master answers within
// the 20 ms that are polled without a pause. Exit 0 when every command was answered right and
// nothing slept, whatever the figures; 1 otherwise.
//   varnet_bench [--quick] [--rounds N] [--blocks N]


#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/window_file_driver.h"
#include "core/dnc_record.h"
#include "platform/byte_order.h"
#include "platform/object_names.h"
#include "sim/module_bus.h"
#include "sim/varnet_master.h"
#include "varnet/mem_driver_service.h"
#include "varnet/varnet_server.h"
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

// ---- the in-process window ---------------------------------------------------------------------

// The master polled before each read of its control words.
class TInProcessWindow : public InProcessWindow {
 public:
  explicit TInProcessWindow(TSimModuleBus& bus)
      : InProcessWindow(kMasterAreaSize, kDncCtrlOffset), master(std::span<uint8_t>(bytes), bus, 1) {}
  TSimVarnetMaster master;

 private:
  void PollPeer() override { master.Poll(RealTicks()); }
};

// ---- the device request path -------------------------------------------------------------------

// The memory driver on a window file in a thread of this process, with the master on the same file.
class TDriverThread {
 public:
  bool Start(TSimModuleBus& bus, std::string& error) {
    const WindowFileSetup setup{"/dev/shm/" + NamespacePrefix() + "-window", kMasterAreaSize, kMemDriverServiceName,
                                kWindowReadRequest, kWindowWriteRequest, kDncCtrlOffset};
    return mDriver.Start(
        setup, [&](std::span<uint8_t> bytes) { mMaster = std::make_unique<TSimVarnetMaster>(bytes, bus, 1); },
        [this] { mMaster->Poll(RealTicks()); }, error);
  }
  // 0 when the driver ended in order.
  int Stop() {
    const int r = mDriver.Stop();
    mMaster.reset();
    return r;
  }

 private:
  std::unique_ptr<TSimVarnetMaster> mMaster;
  WindowFileDriver mDriver;
};

// ---- measuring ---------------------------------------------------------------------------------

std::unique_ptr<TVarnetServer> MakeServer(std::unique_ptr<TDpRamWindow> window, const std::string& dir) {
  TVarnetCardConfig config;
  config.UseChecksum = 1;
  TVarnetLink link;
  auto holder = std::make_shared<std::unique_ptr<TDpRamWindow>>(std::move(window));
  link.OpenWindow = [holder](std::string&) { return std::move(*holder); };
  auto server = std::make_unique<TVarnetServer>(kVarnetMaxLength, config, (dir + "/dncvarnet").c_str(),
                                                (dir + "/TracePciVarnet.txt").c_str(), link);
  if (const int16_t r = server->Init(); r != INIT_OK) {
    std::fprintf(stderr, "varnet_bench: the server does not start (%d: %s)\n", r, server->InitFailureReason().c_str());
    return nullptr;
  }
  return server;
}

// One LeseStatus through the server; false when the answer is not the axis's mode.
bool Command(TVarnetServer& server) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Cnc = 1;
  p.Axis = kAxis;
  p.Type = LeseStatus;
  p.SubType = S_Get_Betriebsart;
  p.Count = 1;
  return server.DNC_Command(p) == ST_OK && p.Type == LeseStatus && p.Data[0] == kMode;
}

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--quick] [--rounds N] [--blocks N]\n", argv0);
}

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
  SetClockHook(&kCountingClock);
  const std::string dir = "/dev/shm/" + NamespacePrefix() + "-varnet";
  std::filesystem::create_directories(dir);

  TSimModuleBus bus;
  bus.Add(1, kAxis).SetMode(kMode);
  bool ok = true;
  std::string error;

  TDriverThread driver;
  if (!driver.Start(bus, error)) {
    std::fprintf(stderr, "varnet_bench: the driver does not start: %s\n", error.c_str());
    ok = false;
  }
  // One server at a time (they share the server's name), made afresh for each block.
  auto makeServer = [&](bool isLocal, TInProcessWindow*& window) -> std::unique_ptr<TVarnetServer> {
    if (isLocal) {
      auto local = std::make_unique<TInProcessWindow>(bus);
      window = local.get();
      return MakeServer(std::move(local), dir);
    }
    std::string reason;
    std::unique_ptr<TDpRamWindow> device = OpenMemDriverWindow(reason);
    if (!device) {
      std::fprintf(stderr, "varnet_bench: %s\n", reason.c_str());
      return nullptr;
    }
    return MakeServer(std::move(device), dir);
  };

  // Blocks of both, the order flipping from block to block.
  std::vector<Stats> localBlocks, deviceBlocks;
  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks), warm = PerBlock(cfg.warmup, cfg.blocks);
  WindowCounts counted;
  uint64_t localCommands = 0;
  for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
    for (int k = 0; k < 2 && ok; ++k) {
      const bool isLocal = (k == 0) == (b % 2 == 0);
      TInProcessWindow* w = nullptr;
      std::unique_ptr<TVarnetServer> server = makeServer(isLocal, w);
      ok = server != nullptr;
      if (!ok) break;
      std::vector<uint64_t> s = TimeEach(perBlock + warm, [&] { return Command(*server); });
      ok = !s.empty();
      if (!ok) break;
      (isLocal ? localBlocks : deviceBlocks).push_back(Summarise(std::vector<uint64_t>(s.begin() + warm, s.end())));
      if (isLocal) {
        counted += w->counts;
        localCommands += perBlock + warm;
      }
    }
  }

  // The split: the same accesses with the master held still cost what the window costs.
  Stats accessAlone;
  if (ok) {
    TInProcessWindow window(bus);
    accessAlone = ProbeAccesses(window, counted, localCommands, kDncBlockOffset, 8, kDncCtrlOffset, perBlock);
  }
  const uint32_t sleeps = CountedSleeps();

  if (driver.Stop() != 0) ok = false;
  SetClockHook(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  TearDownNamespace();
  if (!ok) {
    std::fprintf(stderr, "varnet_bench: a command failed\n");
    return 1;
  }

  const Stats local1 = CombineStats(localBlocks), device1 = CombineStats(deviceBlocks);
  PrintStatsLine("in-process window, per command", local1, 0);
  PrintStatsLine("device request path, per command", device1, 0);
  const double reads = double(counted.reads) / localCommands, writes = double(counted.writes) / localCommands;
  const double polls = double(counted.pollReads) / localCommands;
  const double masterUs = Us(counted.peerNs) / localCommands;
  std::printf("\nwhere an in-process command goes (median %.2f us)\n", Us(local1.median));
  std::printf("  window accesses per command: %.2f reads (%.2f of them control words), %.2f writes\n", reads, polls,
              writes);
  std::printf("  the accesses alone:          %8.2f us\n", Us(accessAlone.median));
  std::printf("  the master (polls, axis):    %8.2f us (mean)\n", masterUs);
  std::printf("  server and handshake code:   %8.2f us (the rest)\n",
              Us(local1.median) - Us(accessAlone.median) - masterUs);
  std::printf("  Sleep calls while the master answered at once: %u\n", sleeps);
  std::printf("\nsummary\n");
  std::printf("  device request path / in-process window: %.2f (for information: %.2f requests per command)\n",
              Ratio(device1.median, local1.median), reads + writes);
  std::printf("  no sleep while the master answers within 20 ms: %s\n", Verdict(sleeps == 0));
  return sleeps == 0 ? 0 : 1;
}

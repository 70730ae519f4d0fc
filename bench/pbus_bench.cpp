// pbus_bench: what one DNC command costs through the Profibus servers' exchanges, side by side:
// dncpbus2's class-2 exchange with the connection to the axis open, and dncpbus1's class-1 reads
// and writes with the cyclic exchange running; a simulated card answers at once. For each class:
//   1. in-process window: the server on a window in memory; the card's mailbox firmware polls each
//      time the server reads the flag bytes. Split into the window accesses, the card (its polls
//      and the simulated axis) and the rest (server and mailbox code).
//   2. device request path: the same server through the memory driver's device \\.\KD_Varnet with
//      the Profibus request codes, served by TMemDriver in a thread on a window file; the card
//      works on the same file and polls before each read of the flag bytes.
//   3. channel: a client's round trip through the shared-memory command channel to the server of
//      2 in a child process.
// The card has the stations of both classes and answers each server in its own. Baselines measured
// in the same run: the in-process window for the device path, the futex ping-pong for the channel.
// Every answer is checked; Sleep is counted through the clock hook in 1 and 2 and must stay 0 for
// both classes, as the card answers within the 10 ms that are polled without a pause.
// Exit 0 when every command was answered right and nothing slept, whatever the figures.
//   pbus_bench [--quick] [--rounds N] [--blocks N]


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
#include "client/dnc_client.h"
#include "core/dnc_record.h"
#include "pbus/pbus_class1_server.h"
#include "pbus/pbus_class2_server.h"
#include "platform/object_names.h"
#include "platform/registry_settings.h"
#include "sim/module_bus.h"
#include "sim/pbus_card.h"
#include "varnet/card_config.h"
#include "varnet/mem_driver_service.h"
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

// The card with the stations of both classes on the given DP-RAM, the cyclic exchange running:
// class-1 reads and writes go to the class-1 stations, the rest to the class-2 side. Polled by
// the caller.
struct TCard {
  TCard(std::span<uint8_t> dpRam, TSimModuleBus& bus)
      : class2(bus, 1), class1(bus, 1), card(dpRam, [this](const TPBusMessage& m) {
          return m.Command() == kMsac1ReadWrite ? class1.Answer(m) : class2.Answer(m);
        }) {
    card.SetCyclicRunning(true);
  }
  // A poll; the card keeps no requests.
  void Poll() {
    card.Poll();
    card.ForgetRequests();
  }
  TSimPBusClass2Stations class2;
  TSimPBusClass1Stations class1;
  TSimPBusCard card;
};

// ---- the in-process window ---------------------------------------------------------------------

// The card polled before each read of its flags.
class TInProcessWindow : public InProcessWindow {
 public:
  explicit TInProcessWindow(TSimModuleBus& bus) : InProcessWindow(kPBusDpRamSize, kDeviceFlags), card(bytes, bus) {}
  TCard card;

 private:
  void PollPeer() override { card.Poll(); }
};

// ---- the device request path -------------------------------------------------------------------

// The memory driver on a window file in a thread of this process, with the card on the same file.
class TDriverThread {
 public:
  bool Start(TSimModuleBus& bus, std::string& error) {
    const WindowFileSetup setup{"/dev/shm/" + NamespacePrefix() + "-pbus-window", kPBusDpRamSize,
                                kMemDriverServiceName, kProfibusReadRequest, kProfibusWriteRequest, kDeviceFlags};
    return mDriver.Start(
        setup, [&](std::span<uint8_t> dpRam) { mCard = std::make_unique<TCard>(dpRam, bus); },
        [this] { mCard->Poll(); }, error);
  }
  // 0 when the driver ended in order.
  int Stop() {
    const int r = mDriver.Stop();
    mCard.reset();
    return r;
  }

 private:
  std::unique_ptr<TCard> mCard;
  WindowFileDriver mDriver;
};

// ---- measuring ---------------------------------------------------------------------------------

// A server measured: its class, its program and trace files, and how it is made.
struct TPBusClass {
  const char* title;
  const char* serverName;
  const char* program;
  const char* trace;
  std::unique_ptr<TPBusBaseServer> (*make)(const char* programFileName, const char* dncTraceFileName, TVarnetLink link);
};
template <class Server>
std::unique_ptr<TPBusBaseServer> MakeOf(const char* programFileName, const char* dncTraceFileName, TVarnetLink link) {
  return std::make_unique<Server>(programFileName, dncTraceFileName, std::move(link));
}
const TPBusClass kClasses[] = {
    {"class 2", kPBusClass2ServerName, "dncpbus2", "TracePBus2.TXT", MakeOf<TPBusClass2Server>},
    {"class 1", kPBusClass1ServerName, "dncpbus1", "TracePBus1.TXT", MakeOf<TPBusClass1Server>},
};
constexpr size_t kClassCount = std::size(kClasses);

// The server of `cls` over `window`, or over the driver's device when it is null; started, with a
// class-2 connection not yet open.
std::unique_ptr<TPBusBaseServer> MakeServer(const TPBusClass& cls, std::unique_ptr<TDpRamWindow> window,
                                            const std::string& dir) {
  TVarnetLink link;
  if (window) {
    auto holder = std::make_shared<std::unique_ptr<TDpRamWindow>>(std::move(window));
    link.OpenWindow = [holder](std::string&) { return std::move(*holder); };
  } else {
    link.OpenWindow = [](std::string& reason) { return OpenMemDriverWindow(reason, kProfibusWindowRequests); };
  }
  auto server = cls.make((dir + "/" + cls.program).c_str(), (dir + "/" + cls.trace).c_str(), std::move(link));
  if (const int16_t r = server->Init(); r != INIT_OK) {
    std::fprintf(stderr, "pbus_bench: the %s server does not start (%d: %s)\n", cls.title, r,
                 server->InitFailureReason().c_str());
    return nullptr;
  }
  return server;
}

// One LeseStatus through the server; false when the answer is not the axis's mode.
bool Command(TPBusBaseServer& server) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Cnc = 1;
  p.Axis = kAxis;
  p.Type = LeseStatus;
  p.SubType = S_Get_Betriebsart;
  p.Count = 1;
  return server.DNC_Command(p) == ST_OK && p.SubType == S_Get_Betriebsart && p.Data[0] == kMode;
}

// What is measured of one class.
struct TClassRun {
  std::vector<Stats> localBlocks, deviceBlocks;
  WindowCounts counted;  // the in-process commands' window accesses
  uint64_t localCommands = 0;
  uint32_t sleeps = 0;
  Stats accessAlone;
  std::vector<PhaseResult> channelBlocks;
  std::vector<Stats> futexBlocks;
};

// One block of commands of `cls` on one path, on a server made for it; false when a command
// failed. The Sleep calls from the server's start to its end are the class's.
bool RunBlock(const TPBusClass& cls, bool isLocal, TSimModuleBus& bus, const std::string& dir, uint32_t perBlock,
              uint32_t warm, TClassRun& run) {
  const uint32_t sleepsBefore = CountedSleeps();
  TInProcessWindow* w = nullptr;
  std::unique_ptr<TDpRamWindow> window;
  if (isLocal) {
    auto local = std::make_unique<TInProcessWindow>(bus);
    w = local.get();
    window = std::move(local);
  }
  std::vector<uint64_t> s;
  {
    std::unique_ptr<TPBusBaseServer> server = MakeServer(cls, std::move(window), dir);
    // The first command opens a class-2 connection; the measured ones run on it.
    if (!server) return false;
    if (!Command(*server)) {
      std::fprintf(stderr, "pbus_bench: the first %s command failed or came back wrong\n", cls.title);
      return false;
    }
    if (w) w->counts = WindowCounts{};
    s = TimeEach(perBlock + warm, [&] { return Command(*server); });
    if (s.empty()) return false;
    if (w) {
      // Counted from the second command on: the connection's opening is not part of it.
      run.counted += w->counts;
      run.localCommands += perBlock + warm;
    }
  }
  run.sleeps += CountedSleeps() - sleepsBefore;
  (isLocal ? run.localBlocks : run.deviceBlocks).push_back(Summarise(std::vector<uint64_t>(s.begin() + warm, s.end())));
  return true;
}

// The split: the same accesses with the card held still cost what the window costs.
Stats AccessesAlone(const WindowCounts& counted, uint64_t commands, TSimModuleBus& bus, uint32_t probes) {
  TInProcessWindow window(bus);
  return ProbeAccesses(window, counted, commands, kDeviceMailbox, 22, kDeviceFlags, probes);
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

  // Blocks of both classes on both paths, the order flipping from block to block; one server at a
  // time, as the card has one pair of mailboxes.
  TClassRun runs[kClassCount];
  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks), warm = PerBlock(cfg.warmup, cfg.blocks);
  constexpr size_t kRuns = 2 * kClassCount;
  for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
    for (size_t k = 0; k < kRuns && ok; ++k) {
      const size_t r = b % 2 == 0 ? k : kRuns - 1 - k;
      ok = RunBlock(kClasses[r / 2], r % 2 == 0, bus, dir, perBlock, warm, runs[r / 2]);
    }
  }
  for (size_t c = 0; c < kClassCount && ok; ++c) {
    runs[c].accessAlone = AccessesAlone(runs[c].counted, runs[c].localCommands, bus, perBlock);
  }

  // The channel, one class after the other: the server of the device path in a child, a client
  // here; the futex ping-pong as the baseline of a round trip between two processes.
  for (size_t c = 0; c < kClassCount && ok; ++c) {
    const TPBusClass& cls = kClasses[c];
    const std::string what = std::string(cls.program) + "'s server";
    ServerProcess server;
    ok = server.Start(what.c_str(),
                      [&cls, &dir]() -> std::unique_ptr<TDncServer> { return MakeServer(cls, nullptr, dir); });
    for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
      runs[c].futexBlocks.push_back(FutexPingPong(perBlock, warm));
      runs[c].channelBlocks.push_back(RunPhase(cls.serverName, 1, perBlock, warm, kModeReadWork));
      ok = runs[c].channelBlocks.back().ok;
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

  // Each class's figures, then where a command goes and the summary, the classes side by side.
  struct TFigures {
    Stats local, device, futex, accessAlone;
    PhaseResult channel;
    double reads, writes, polls, cardUs;
    uint32_t sleeps;
  } f[kClassCount];
  bool slept = false;
  for (size_t c = 0; c < kClassCount; ++c) {
    const TClassRun& run = runs[c];
    f[c].local = CombineStats(run.localBlocks);
    f[c].device = CombineStats(run.deviceBlocks);
    f[c].futex = CombineStats(run.futexBlocks);
    f[c].accessAlone = run.accessAlone;
    f[c].channel = Combine(run.channelBlocks);
    UseBlockMedians(f[c].channel, run.channelBlocks);
    const double n = double(run.localCommands);
    f[c].reads = double(run.counted.reads) / n;
    f[c].writes = double(run.counted.writes) / n;
    f[c].polls = double(run.counted.pollReads) / n;
    f[c].cardUs = Us(run.counted.peerNs) / n;
    f[c].sleeps = run.sleeps;
    slept |= run.sleeps != 0;
    std::printf("%s%s (%s)\n", c == 0 ? "" : "\n", kClasses[c].program, kClasses[c].title);
    PrintStatsLine("in-process window, per command", f[c].local, 0);
    PrintStatsLine("device request path, per command", f[c].device, 0);
    PrintStatsLine("client round trip through the channel", f[c].channel.rt, f[c].channel.commandsPerSecond);
    PrintStatsLine("baseline: futex ping-pong", f[c].futex, 0);
  }
  using F = const TFigures&;
  const auto row = [&f](const char* what, auto value) {
    std::printf("  %-46s", what);
    for (const TFigures& x : f) std::printf(" %10.2f", double(value(x)));
    std::printf("\n");
  };
  std::printf("\n%-48s", "where a command goes (medians)");
  for (const TPBusClass& cls : kClasses) std::printf(" %10s", cls.title);
  std::printf("\n");
  row("the channel (round trip - device path), us", [](F x) { return Us(x.channel.rt.median) - Us(x.device.median); });
  row("driver requests (device path - in-process), us", [](F x) { return Us(x.device.median) - Us(x.local.median); });
  row("  requests per command", [](F x) { return x.reads + x.writes; });
  row("polling: flag reads per command", [](F x) { return x.polls; });
  row("  reads per command", [](F x) { return x.reads; });
  row("  writes per command", [](F x) { return x.writes; });
  row("  the accesses alone, us", [](F x) { return Us(x.accessAlone.median); });
  row("  the card (polls, axis), us (mean)", [](F x) { return x.cardUs; });
  row("server and mailbox code (the rest), us",
      [](F x) { return Us(x.local.median) - Us(x.accessAlone.median) - x.cardUs; });
  std::printf("  %-46s", "Sleep calls while the card answered at once");
  for (const TFigures& x : f) std::printf(" %10u", x.sleeps);
  std::printf("\n");
  std::printf("\nsummary\n");
  row("device request path / in-process window", [](F x) { return Ratio(x.device.median, x.local.median); });
  row("client round trip / futex ping-pong", [](F x) { return Ratio(x.channel.rt.median, x.futex.median); });
  std::printf("  class 1 / class 2: in-process window %.2f, device request path %.2f, channel %.2f\n",
              Ratio(f[1].local.median, f[0].local.median), Ratio(f[1].device.median, f[0].device.median),
              Ratio(f[1].channel.rt.median, f[0].channel.rt.median));
  std::printf("  no sleep while the card answers within 10 ms: %s\n", Verdict(!slept));
  return slept ? 1 : 0;
}

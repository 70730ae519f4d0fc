// channel_bench: what a command costs on the shared-memory command channel, measured against a
// raw futex ping-pong between two processes in the same run, so that the ratios do not depend on
// the machine. Everything runs in forked processes: the echo server, one client, then several
// clients at once. The program always exits 0 when the channel worked, whether or not a target
// was met; it exits 1 only when a command failed or came back wrong.
//   channel_bench [--quick] [--rounds N] [--per-client N] [--clients N] [--slots N] [--placement P]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "client/dnc_client.h"
#include "core/dnc_record.h"
#include "core/dnc_server.h"
#include "platform/shared_memory.h"
#include "platform/win32.h"
#include "sim/echo_server.h"

namespace {

using namespace bench;

constexpr const char* kServerName = "KD_BENCH_ECHO_SERVER";

struct Config {
  uint32_t rounds = 20000;     // futex ping-pong and single-client round trips
  uint32_t perClient = 10000;  // commands of each client in the multi-client phase
  uint32_t clients = 4;
  uint32_t slots = 16;
  uint32_t warmup = 1000;
  uint32_t probes = 20000;     // map/unmap and signalling loops
  bool oneCpu = true;
  bool free = true;
};

// ---- 2./3. what the channel clients send, and the right answer -----------------------------------

void FillRecord(uint8_t* rec, uint32_t client, uint32_t i) {
  rec[0] = CMD_DNC_COMMAND;
  rec[1] = 0xFF;  // the server must set it to Ok
  for (size_t k = 2; k < DNC_RECORD_SIZE; ++k) rec[k] = static_cast<uint8_t>(k * 7 + i * 13 + client * 101);
}

bool AnswerMatches(const uint8_t* rec, const uint8_t* answer) {
  if (answer[0] != rec[0] || answer[1] != ST_OK) return false;
  for (size_t k = 2; k < DNC_RECORD_SIZE; ++k) {
    if (answer[k] != static_cast<uint8_t>(~rec[k])) return false;
  }
  return true;
}

const Workload kEchoWork{FillRecord, AnswerMatches};

// ---- 4. costs inside the round trip ------------------------------------------------------------

// Map, touch every slot's state byte (as GetCommand's scan does) and unmap the list, as the
// server does for each GetCommand and SendAnswer.
Stats MapUnmapCost(uint32_t slots, uint32_t probes, bool touch) {
  TSharedMemory map("KD_BENCH_PROBE");
  const uint32_t size = CmdListSize(static_cast<uint16_t>(slots));
  if (!map.CreateFileMappingA(size)) return {};
  volatile uint8_t sink = 0;
  return Probe(probes, [&] {
    if (!map.MapView(size)) return false;
    if (touch) {
      auto* list = static_cast<uint8_t*>(map.GetViewPtr());
      for (uint16_t s = 0; s < slots; ++s) sink = sink + SlotPtr(list, s)[kSlotState];
    }
    return map.UnMapView();
  });
}

// How the server reaches a client's completion event for every answer (SignalClient): open the
// process, fetch the event by its handle value, set it, close both. Also its parts, and a bare
// SetEvent on a handle kept open, which is what signalling could cost.
struct SignalCosts {
  Stats full, openClose, dupClose, setEvent;
};

SignalCosts SignalClientCosts(uint32_t probes) {
  SignalCosts c;
  HANDLE event = CreateEventA(nullptr, false, false, nullptr);
  if (!event) return c;
  const DWORD self = GetCurrentProcessId();
  const DWORD value = HandleValue(event);
  c.full = Probe(probes, [&] {
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, self);
    HANDLE dup = nullptr;
    bool ok = process && DuplicateHandle(process, value, GetCurrentProcess(), &dup, 0, false, DUPLICATE_SAME_ACCESS);
    if (ok) {
      SetEvent(dup);
      CloseHandle(dup);
    }
    if (process) CloseHandle(process);
    return ok;
  });
  c.openClose = Probe(probes, [&] {
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, self);
    return process && CloseHandle(process);
  });
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, self);
  if (process) {
    c.dupClose = Probe(probes, [&] {
      HANDLE dup = nullptr;
      return DuplicateHandle(process, value, GetCurrentProcess(), &dup, 0, false, DUPLICATE_SAME_ACCESS) &&
             CloseHandle(dup);
    });
    CloseHandle(process);
  }
  c.setEvent = Probe(probes, [&] { return SetEvent(event); });
  CloseHandle(event);
  return c;
}

// ---- runs --------------------------------------------------------------------------------------

struct RunResult {
  Placement placement;
  int cpu = -1;
  Stats futex;
  PhaseResult one, many;
  bool ok = false;
};

RunResult Measure(const Config& cfg, Placement placement) {
  RunResult r;
  r.placement = placement;
  WithPlacement(placement, r.cpu, [&] {
    r.futex = FutexPingPong(cfg.rounds, cfg.warmup);
    ServerProcess server;
    const auto slots = static_cast<uint16_t>(cfg.slots);
    if (!server.Start("echo server", [slots] { return std::make_unique<TEchoServer>(kServerName, slots, nullptr); })) {
      return;
    }
    r.one = RunPhase(kServerName, 1, cfg.rounds, cfg.warmup, kEchoWork);
    if (r.one.ok) r.many = RunPhase(kServerName, cfg.clients, cfg.perClient, cfg.warmup, kEchoWork);
    int rc = server.Stop();
    if (rc != 0) std::fprintf(stderr, "echo server ended with %d\n", rc);
    r.ok = r.one.ok && r.many.ok && rc == 0;
  });
  return r;
}

void PrintRun(const Config& cfg, const RunResult& r) {
  PrintPlacement(r.cpu);
  PrintStatsLine("futex ping-pong", r.futex, 0);
  if (r.one.ok) PrintStatsLine("channel, 1 client", r.one.rt, r.one.commandsPerSecond);
  if (r.many.ok) {
    std::string what = "channel, " + std::to_string(cfg.clients) + " clients";
    PrintStatsLine(what.c_str(), r.many.rt, r.many.commandsPerSecond);
  }
  std::printf("\n");
}

// ---- command line ------------------------------------------------------------------------------

void Usage(const char* argv0) {
  std::printf(
      "usage: %s [--quick] [--rounds N] [--per-client N] [--clients N] [--slots N] [--placement P]\n"
      "  --quick        a few thousand round trips (CI smoke run)\n"
      "  --rounds N     round trips of the ping-pong and of the single client (default 20000)\n"
      "  --per-client N commands of each client in the multi-client phase (default 10000)\n"
      "  --clients N    clients of the multi-client phase, 2..64 (default 4)\n"
      "  --slots N      slots of the server's command list, 1..1000 (default 16)\n"
      "  --placement P  one (every process on one CPU), free (scheduler's choice) or both (default)\n"
      "The round trip is judged on one CPU, the throughput with free placement.\n",
      argv0);
}

void ParseArgs(int argc, char** argv, Config& cfg) {
  ParseBenchArgs(argc, argv,
                 {{"--rounds", &cfg.rounds, 1, 10000000},
                  {"--per-client", &cfg.perClient, 1, 10000000},
                  {"--clients", &cfg.clients, 2, 64},
                  {"--slots", &cfg.slots, 1, 1000}},
                 [&] {
                   cfg.rounds = 2000;
                   cfg.perClient = 1000;
                   cfg.warmup = 200;
                   cfg.probes = 2000;
                 },
                 cfg.oneCpu, cfg.free, Usage);
}

double RoundTripRatio(const RunResult& r) { return r.one.ok ? Ratio(r.one.rt.median, r.futex.median) : 0; }
double ThroughputRatio(const RunResult& r) {
  return r.one.ok && r.many.ok && r.one.commandsPerSecond > 0 ? r.many.commandsPerSecond / r.one.commandsPerSecond : 0;
}

// The round trip is judged on one CPU, where it shows the code and not the wake-up of an idle
// CPU; throughput is judged with free placement, the only one where clients can overlap the
// server. The other placement's ratios follow for information.
void PrintSummary(const Config& cfg, const std::vector<RunResult>& runs) {
  const RunResult* rtRun = FindRun(runs, Placement::OneCpu) ? FindRun(runs, Placement::OneCpu) : &runs.front();
  const RunResult* tpRun = FindRun(runs, Placement::Free) ? FindRun(runs, Placement::Free) : &runs.front();
  double rt = RoundTripRatio(*rtRun);
  if (rt > 0) {
    std::printf("round trip ratio (channel 1 client / futex ping-pong): %.2f (target <= 2.00) %s   [%s]\n", rt,
                Verdict(rt <= 2.0), PlacementName(rtRun->placement));
  } else {
    std::printf("round trip ratio (channel 1 client / futex ping-pong): not measured\n");
  }
  double tp = ThroughputRatio(*tpRun);
  if (tp > 0) {
    std::printf("throughput ratio (%u clients / 1 client): %.2f (target >= 1.00) %s   [%s]\n", cfg.clients, tp,
                Verdict(tp >= 1.0), PlacementName(tpRun->placement));
  } else {
    std::printf("throughput ratio (%u clients / 1 client): not measured\n", cfg.clients);
  }
  if (runs.size() > 1) {
    const RunResult* rtOther = rtRun == &runs[0] ? &runs[1] : &runs[0];
    const RunResult* tpOther = tpRun == &runs[0] ? &runs[1] : &runs[0];
    std::printf("for information: round trip ratio %.2f [%s], throughput ratio %.2f [%s]\n", RoundTripRatio(*rtOther),
                PlacementName(rtOther->placement), ThroughputRatio(*tpOther), PlacementName(tpOther->placement));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  ParseArgs(argc, argv, cfg);
  SetUpNamespace();  // before any fork: every process of the run uses the same private names

  std::printf("channel_bench: %u round trips, %u clients x %u commands, %u slots, warm-up %u\n\n", cfg.rounds,
              cfg.clients, cfg.perClient, cfg.slots, cfg.warmup);

  std::vector<RunResult> runs;
  if (cfg.oneCpu) runs.push_back(Measure(cfg, Placement::OneCpu));
  if (cfg.free) runs.push_back(Measure(cfg, Placement::Free));
  for (const RunResult& r : runs) PrintRun(cfg, r);

  Stats mapOnly = MapUnmapCost(cfg.slots, cfg.probes, false);
  Stats mapScan = MapUnmapCost(cfg.slots, cfg.probes, true);
  SignalCosts sig = SignalClientCosts(cfg.probes);
  TearDownNamespace();

  auto cost = [](const std::string& what, const Stats& st) { std::printf("  %-58s %7.2f us\n", what.c_str(), Us(st.median)); };
  std::printf("costs inside a round trip (medians, measured in this process)\n");
  cost("map + unmap of the list (" + std::to_string(CmdListSize(static_cast<uint16_t>(cfg.slots))) + " bytes)", mapOnly);
  cost("map + scan of the slot states + unmap", mapScan);
  cost("answer signal (open process, duplicate event, set, close)", sig.full);
  cost("  of which open + close of the client process", sig.openClose);
  cost("  of which duplicate + close of the client's event", sig.dupClose);
  cost("set of an event kept open", sig.setEvent);
  const RunResult& head = runs.front();
  if (head.one.ok && head.one.rt.median) {
    // The server maps the list for each GetCommand and SendAnswer: twice per command while
    // commands follow each other, three times when an empty GetCommand ends a busy spell.
    const double rt = static_cast<double>(head.one.rt.median);
    std::printf("  share of the 1-client median round trip (%s, %.2f us):\n"
                "    2 x map/scan/unmap %.0f %%, answer signal %.0f %%\n",
                PlacementName(head.placement), Us(head.one.rt.median), 200.0 * static_cast<double>(mapScan.median) / rt,
                100.0 * static_cast<double>(sig.full.median) / rt);
  }

  std::printf("\nsummary\n");
  PrintSummary(cfg, runs);
  bool ok = true;
  for (const RunResult& r : runs) ok = ok && r.ok;
  if (!ok) std::printf("channel failed: see the messages above\n");
  return ok ? 0 : 1;
}

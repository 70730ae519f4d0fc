// channel_bench: what a command costs on the shared-memory command channel, measured against a
// raw futex ping-pong between two processes in the same run, so that the ratios do not depend on
// the machine. Everything runs in forked processes: the echo server, one client, then several
// clients at once. The program always exits 0 when the channel worked, whether or not a target
// was met; it exits 1 only when a command failed or came back wrong.
//   channel_bench [--quick] [--rounds N] [--per-client N] [--clients N] [--slots N] [--blocks N] [--placement P]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "client/dnc_client.h"
#include "core/client_events.h"
#include "core/dnc_record.h"
#include "core/dnc_server.h"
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
  uint32_t probes = 20000;     // signalling loops
  uint32_t blocks = 10;        // every measurement comes in this many interleaved blocks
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

// How the server reaches a client's completion event: through the entry it keeps for the client
// (what every answer but a client's first costs), the two checks of that entry, a bare SetEvent,
// and the way of a client's first answer (open the process, fetch the event by its handle value,
// set it, close both).
struct SignalCosts {
  Stats kept, processCheck, nameCheck, setEvent, first;
};

SignalCosts SignalClientCosts(uint32_t probes) {
  SignalCosts c;
  HANDLE event = CreateEventA(nullptr, false, false, nullptr);
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, GetCurrentProcessId());
  if (!event || !process) return c;
  const DWORD self = GetCurrentProcessId();
  const DWORD value = HandleValue(event);
  TClientEvents events;
  c.kept = Probe(probes, [&] { return events.Signal(self, value) == SA_OK; });
  c.processCheck = Probe(probes, [&] { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; });
  c.nameCheck = Probe(probes, [&] { return ObjectStillNamed(event); });
  c.setEvent = Probe(probes, [&] { return SetEvent(event); });
  c.first = Probe(probes, [&] {
    HANDLE p = OpenProcess(PROCESS_DUP_HANDLE, false, self);
    HANDLE dup = nullptr;
    bool ok = p && DuplicateHandle(p, value, GetCurrentProcess(), &dup, 0, false, DUPLICATE_SAME_ACCESS);
    if (ok) {
      SetEvent(dup);
      CloseHandle(dup);
    }
    if (p) CloseHandle(p);
    return ok;
  });
  CloseHandle(process);
  CloseHandle(event);
  return c;
}

// ---- runs --------------------------------------------------------------------------------------

struct RunResult {
  Placement placement;
  uint32_t spinUs = 0;  // how long the waits of server and clients polled before sleeping
  int cpu = -1;
  Stats futex;
  PhaseResult one, many;
  bool ok = false;
};

// The three measurements of a block, in an order that flips from block to block: the machine
// drifts by more than the figures differ within a few seconds, and so the drift falls on all.
RunResult Measure(const Config& cfg, Placement placement, uint32_t spinUs) {
  RunResult r;
  r.placement = placement;
  // Read by the server and the clients forked below; on one CPU they never spin anyway.
  setenv("DNC_WAIT_SPIN_US", std::to_string(spinUs).c_str(), 1);
  r.spinUs = placement == Placement::OneCpu ? 0 : spinUs;
  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks);
  const uint32_t perClient = PerBlock(cfg.perClient, cfg.blocks);
  const uint32_t warmup = PerBlock(cfg.warmup, cfg.blocks);
  WithPlacement(placement, r.cpu, [&] {
    ServerProcess server;
    const auto slots = static_cast<uint16_t>(cfg.slots);
    if (!server.Start("echo server", [slots] { return std::make_unique<TEchoServer>(kServerName, slots, nullptr); })) {
      return;
    }
    std::vector<Stats> futex;
    std::vector<PhaseResult> one, many;
    bool ok = true;
    for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
      for (int k = 0; k < 3 && ok; ++k) {
        switch (b % 2 == 0 ? k : 2 - k) {
          case 0:
            futex.push_back(FutexPingPong(perBlock, warmup));
            ok = futex.back().median > 0;
            break;
          case 1:
            one.push_back(RunPhase(kServerName, 1, perBlock, warmup, kEchoWork));
            ok = one.back().ok;
            break;
          case 2:
            many.push_back(RunPhase(kServerName, cfg.clients, perClient, warmup, kEchoWork));
            ok = many.back().ok;
            break;
        }
      }
    }
    int rc = server.Stop();
    if (rc != 0) std::fprintf(stderr, "echo server ended with %d\n", rc);
    if (!ok) return;
    r.futex = CombineStats(futex);
    r.one = Combine(one);
    r.many = Combine(many);
    UseBlockMedians(r.one, one);
    UseBlockMedians(r.many, many);
    r.ok = r.one.ok && r.many.ok && rc == 0;
  });
  unsetenv("DNC_WAIT_SPIN_US");
  return r;
}

void PrintRun(const Config& cfg, const RunResult& r) {
  PrintPlacement(r.cpu);
  if (r.placement == Placement::Free) std::printf("  waits spin up to %u us before sleeping\n", r.spinUs);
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
      "usage: %s [--quick] [--rounds N] [--per-client N] [--clients N] [--slots N] [--blocks N] [--placement P]\n"
      "  --quick        a few thousand round trips (CI smoke run)\n"
      "  --rounds N     round trips of the ping-pong and of the single client (default 20000)\n"
      "  --per-client N commands of each client in the multi-client phase (default 10000)\n"
      "  --clients N    clients of the multi-client phase, 2..64 (default 4)\n"
      "  --slots N      slots of the server's command list, 1..1000 (default 16)\n"
      "  --blocks N     interleaved blocks every measurement is split into, 1..1000 (default 10)\n"
      "  --placement P  one (every process on one CPU), free (scheduler's choice) or both (default)\n"
      "The round trip is judged on one CPU; with free placement the round trip and the throughput\n"
      "are judged with the waits' default spin, and measured again without it for comparison.\n",
      argv0);
}

void ParseArgs(int argc, char** argv, Config& cfg) {
  ParseBenchArgs(argc, argv,
                 {{"--rounds", &cfg.rounds, 1, 10000000},
                  {"--per-client", &cfg.perClient, 1, 10000000},
                  {"--clients", &cfg.clients, 2, 64},
                  {"--slots", &cfg.slots, 1, 1000},
                  {"--blocks", &cfg.blocks, 1, 1000}},
                 [&] {
                   cfg.rounds = 2000;
                   cfg.perClient = 1000;
                   cfg.warmup = 200;
                   cfg.probes = 2000;
                   cfg.blocks = 4;
                 },
                 cfg.oneCpu, cfg.free, Usage);
}

double RoundTripRatio(const RunResult& r) { return r.one.ok ? Ratio(r.one.rt.median, r.futex.median) : 0; }
double ThroughputRatio(const RunResult& r) {
  return r.one.ok && r.many.ok && r.one.commandsPerSecond > 0 ? r.many.commandsPerSecond / r.one.commandsPerSecond : 0;
}

void PrintRatio(const char* what, double value, const char* op, double target, const RunResult& r, bool judged) {
  std::string where = PlacementName(r.placement);
  if (r.placement == Placement::Free) where += ", spin " + std::to_string(r.spinUs) + " us";
  if (value <= 0) {
    std::printf("%s: not measured   [%s]\n", what, where.c_str());
    return;
  }
  const bool met = op[0] == '<' ? value <= target : value >= target;
  std::printf("%s: %.2f (target %s %.2f) %s   [%s]\n", what, value, op, target,
              judged ? Verdict(met) : "for information", where.c_str());
}

// The round trip is judged on one CPU, where it shows the code and not the wake-up of an idle
// CPU. With free placement clients overlap the server, and a wake-up may first have to bring an
// idle CPU back: there both figures are judged as a deployment runs (the default spin), and the
// run without spin follows for comparison.
void PrintSummary(const Config& cfg, const std::vector<RunResult>& runs) {
  const std::string tp = "throughput ratio (" + std::to_string(cfg.clients) + " clients / 1 client)";
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunResult& r = runs[i];
    const bool judged = r.placement == Placement::OneCpu || i == 0 || runs[i - 1].placement != Placement::Free;
    if (r.placement == Placement::OneCpu) {
      PrintRatio("round trip ratio (channel 1 client / futex ping-pong)", RoundTripRatio(r), "<=", 1.5, r, true);
      PrintRatio(tp.c_str(), ThroughputRatio(r), ">=", 1.0, r, false);
    } else {
      PrintRatio("round trip ratio (channel 1 client / futex ping-pong)", RoundTripRatio(r), "<=", 3.0, r, judged);
      PrintRatio(tp.c_str(), ThroughputRatio(r), ">=", 1.3, r, judged);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  ParseArgs(argc, argv, cfg);
  SetUpNamespace();  // before any fork: every process of the run uses the same private names

  std::printf("channel_bench: %u round trips, %u clients x %u commands, %u slots, in %u interleaved blocks, "
              "warm-up %u\n\n",
              cfg.rounds, cfg.clients, cfg.perClient, cfg.slots, cfg.blocks, cfg.warmup);

  std::vector<RunResult> runs;
  if (cfg.oneCpu) runs.push_back(Measure(cfg, Placement::OneCpu, 0));
  if (cfg.free) {
    const uint32_t spin = WaitSpinMicroseconds();  // the default of this machine and environment
    runs.push_back(Measure(cfg, Placement::Free, spin));
    if (spin > 0) runs.push_back(Measure(cfg, Placement::Free, 0));
  }
  for (const RunResult& r : runs) PrintRun(cfg, r);

  SignalCosts sig = SignalClientCosts(cfg.probes);
  TearDownNamespace();

  auto cost = [](const std::string& what, const Stats& st) { std::printf("  %-58s %7.2f us\n", what.c_str(), Us(st.median)); };
  std::printf("costs inside a round trip (medians, measured in this process)\n");
  cost("answer signal through the client's kept entry", sig.kept);
  cost("  of which the client check (its pidfd polled)", sig.processCheck);
  cost("  of which the event check (its closed mark)", sig.nameCheck);
  cost("  of which the set of the event (nobody waiting)", sig.setEvent);
  cost("a client's first answer (open process and event, set, close)", sig.first);
  const RunResult& head = runs.front();
  if (head.one.ok && head.one.rt.median && head.futex.median) {
    // What the channel adds to the two wake-ups of the ping-pong, and how much of it the answer
    // signal is; the rest is the code of client, server thread and echo server.
    const double rt = static_cast<double>(head.one.rt.median);
    const double added = rt - static_cast<double>(head.futex.median);
    std::printf("  1-client median round trip (%s) %.2f us: futex ping-pong %.2f us, added by the channel %.2f us,\n"
                "    of which the answer signal %.2f us (%.0f %% of the round trip)\n",
                PlacementName(head.placement), Us(head.one.rt.median), Us(head.futex.median), added / 1000.0,
                Us(sig.kept.median), 100.0 * static_cast<double>(sig.kept.median) / rt);
  }

  std::printf("\nsummary\n");
  PrintSummary(cfg, runs);
  bool ok = true;
  for (const RunResult& r : runs) ok = ok && r.ok;
  if (!ok) std::printf("channel failed: see the messages above\n");
  return ok ? 0 : 1;
}

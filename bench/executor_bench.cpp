// executor_bench: what one DNC command costs through the whole server (client, command channel,
// fieldbus executor, simulated axis module and back), measured against a raw futex ping-pong
// between two processes in the same run, and what the full DNC trace adds to it. Two servers run
// side by side in forked children, one with the trace off and one tracing every command, and the
// client alternates between them in blocks. The program exits 0 whenever the servers worked,
// whether or not the target was met; it exits 1 only when a command failed, an answer was wrong
// or the trace lacks entries.
//   executor_bench [--quick] [--rounds N] [--blocks N] [--slots N] [--placement P]

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/dnc_record.h"
#include "core/dnc_trace_log.h"
#include "sim/module_bus.h"
#include "sim/sim_server.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr const char* kPlainServer = "KD_BENCH_SIM_SERVER";
constexpr const char* kTracedServer = "KD_BENCH_SIM_SERVER_TRACED";
constexpr uint8_t kCnc = 1;
constexpr uint8_t kAxes = 3;  // modules 1:1..1:3
constexpr uint8_t kAxis = 1;  // the one the commands read
constexpr double kTraceTarget = 25.0;  // % fewer commands/s with the full trace

// Every axis in a mode of its own, so that an answer from the wrong axis shows.
uint8_t ModeOf(uint8_t axis) { return static_cast<uint8_t>(axis + 1); }

struct Config {
  uint32_t rounds = 20000;  // futex ping-pong, and round trips with the trace off and with it on
  uint32_t blocks = 20;     // the rounds of each server come in this many blocks
  uint32_t slots = 16;
  uint32_t warmup = 1000;   // spread over the blocks
  uint32_t probes = 20000;  // trace cost loops
  bool oneCpu = true;
  bool free = true;
};

// ---- the simulated server ----------------------------------------------------------------------

// The bus is a base listed before TSimServer so that it exists when TSimServer binds to it.
struct OwnBus {
  TSimModuleBus bus;
};

class BenchSimServer : private OwnBus, public TSimServer {
 public:
  BenchSimServer(const char* name, uint16_t slots, const char* traceFile)
      : TSimServer(name, slots, nullptr, traceFile, bus) {
    for (uint8_t a = 1; a <= kAxes; ++a) bus.Add(kCnc, a).SetMode(ModeOf(a));
    SetModeChangePause(0);
  }
};

// ---- what the client sends: read the operating mode of axis 1:1 ---------------------------------

TJ5_DRIVER_CMD ModeRead() {
  TJ5_DRIVER_CMD cmd{};
  cmd.Cmd = CMD_DNC_COMMAND;
  cmd.Status = 0xFF;  // the server must set it to Ok
  cmd.Dnc.Cnc = kCnc;
  cmd.Dnc.Axis = kAxis;
  cmd.Dnc.Type = LeseStatus;
  cmd.Dnc.SubType = S_Get_Betriebsart;
  cmd.Dnc.Count = 1;
  return cmd;
}

void FillModeRead(uint8_t* rec, uint32_t, uint32_t) {
  const TJ5_DRIVER_CMD cmd = ModeRead();
  std::memcpy(rec, &cmd, kDriverCmdSize);
}

// Record offsets: 1 status, 5 answering axis, 10 the mode byte.
bool ModeAnswerRight(const uint8_t* rec, const uint8_t* answer) {
  return answer[0] == rec[0] && answer[1] == ST_OK && answer[5] == kAxis && answer[10] == ModeOf(kAxis);
}

const Workload kModeReadWork{FillModeRead, ModeAnswerRight};

// ---- the two servers --------------------------------------------------------------------------

struct TraceCheck {
  uint64_t lines = 0;
  uint64_t bytes = 0;
  bool ok = false;
};

// Lines of the trace file (entries plus its start and end line) and its size.
TraceCheck CheckTrace(const std::string& file, uint64_t commands) {
  TraceCheck t;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "trace file %s was not written\n", file.c_str());
    return t;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    t.bytes += n;
    for (size_t i = 0; i < n; ++i) t.lines += buf[i] == '\n';
  }
  std::fclose(f);
  t.ok = t.lines >= commands + 2;
  if (!t.ok) {
    std::fprintf(stderr, "trace file has %llu lines for %llu commands\n", static_cast<unsigned long long>(t.lines),
                 static_cast<unsigned long long>(commands));
  }
  return t;
}

// A server with or without the full trace into traceFile.
bool StartServer(ServerProcess& server, const Config& cfg, bool trace, const std::string& traceFile) {
  const char* name = trace ? kTracedServer : kPlainServer;
  const auto slots = static_cast<uint16_t>(cfg.slots);
  return server.Start(trace ? "simulated server (trace on)" : "simulated server (trace off)",
                      [&]() -> std::unique_ptr<TDncServer> {
                        auto s = std::make_unique<BenchSimServer>(name, slots, traceFile.c_str());
                        if (trace && !s->StartTrace(TRACE_ALL)) {
                          std::fprintf(stderr, "trace file %s could not be opened\n", traceFile.c_str());
                          return nullptr;
                        }
                        return s;
                      });
}

bool StopServer(ServerProcess& server, bool trace) {
  int rc = server.Stop();
  if (rc != 0) std::fprintf(stderr, "simulated server (trace %s) ended with %d\n", trace ? "on" : "off", rc);
  return rc == 0;
}

// ---- runs --------------------------------------------------------------------------------------

struct RunResult {
  Placement placement;
  int cpu = -1;
  Stats futex;
  PhaseResult off, on;
  TraceCheck trace;
  bool ok = false;
};

// Both servers serve at once and the client alternates between them block by block, the order
// flipping every block (off on, on off, ...): the machine drifts by more than the trace costs
// within a few seconds, and so the drift falls on both alike.
RunResult Measure(const Config& cfg, Placement placement, const fs::path& traceDir) {
  RunResult r;
  r.placement = placement;
  const std::string traceFile = (traceDir / (placement == Placement::OneCpu ? "trace-one.txt" : "trace-free.txt")).string();
  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks);
  const uint32_t warmup = PerBlock(cfg.warmup, cfg.blocks);
  bool served = false;
  WithPlacement(placement, r.cpu, [&] {
    r.futex = FutexPingPong(cfg.rounds, cfg.warmup);
    ServerProcess plain, traced;
    if (!StartServer(plain, cfg, false, traceFile) || !StartServer(traced, cfg, true, traceFile)) return;
    std::vector<PhaseResult> off, on;
    bool ok = true;
    for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
      for (int k = 0; k < 2 && ok; ++k) {
        const bool trace = (k == 0) == (b % 2 == 1);
        PhaseResult part = RunPhase(trace ? kTracedServer : kPlainServer, 1, perBlock, warmup, kModeReadWork);
        ok = part.ok;
        (trace ? on : off).push_back(std::move(part));
      }
    }
    const bool plainOk = StopServer(plain, false);
    const bool tracedOk = StopServer(traced, true);
    served = plainOk && tracedOk;
    if (ok) {
      r.off = Combine(off);
      r.on = Combine(on);
    }
  });
  if (r.on.ok && served) r.trace = CheckTrace(traceFile, uint64_t(cfg.blocks) * (perBlock + warmup));
  std::error_code ec;
  fs::remove(traceFile, ec);
  r.ok = served && r.off.ok && r.on.ok && r.trace.ok;
  return r;
}

void PrintRun(const RunResult& r) {
  PrintPlacement(r.cpu);
  PrintStatsLine("futex ping-pong", r.futex, 0);
  if (r.off.ok) PrintStatsLine("executor, trace off", r.off.rt, r.off.commandsPerSecond);
  if (r.on.ok) PrintStatsLine("executor, trace on", r.on.rt, r.on.commandsPerSecond);
  if (r.trace.ok) {
    const uint64_t entries = r.trace.lines - 2;
    std::printf("  trace file: %llu entries, %.1f MB, %.0f bytes per entry\n", static_cast<unsigned long long>(entries),
                static_cast<double>(r.trace.bytes) / 1e6, static_cast<double>(r.trace.bytes) / static_cast<double>(entries));
  }
  std::printf("\n");
}

// ---- what a trace entry costs ------------------------------------------------------------------

struct TraceCosts {
  Stats write, timeStamp, format, flush;
  size_t entryBytes = 0;
};

// The parts of TDncTraceLog::Write for the benchmark's command, each in this process: the whole
// entry into a file (time stamp, formatting, flush), the local clock of the time stamp, the
// formatting into memory, and the single write(2) its flush comes down to.
TraceCosts MeasureTraceCosts(uint32_t probes, const fs::path& traceDir) {
  TraceCosts c;
  TSimModuleBus bus;
  bus.Add(kCnc, kAxis).SetMode(ModeOf(kAxis));
  const TJ5_DRIVER_CMD cmd = ModeRead();
  TJ5_DRIVER_CMD answer = cmd;
  answer.Status = bus.Execute(answer.Dnc).status;
  const auto* rec = reinterpret_cast<const uint8_t*>(&cmd);

  const std::string file = (traceDir / "trace-probe.txt").string();
  std::error_code ec;
  {
    bool opened = false;
    TDncTraceLog log(TRACE_ALL, opened, file.c_str());
    if (opened) c.write = Probe(probes, [&] {
      log.Write(rec, answer, 0);
      return true;
    });
  }
  fs::remove(file, ec);

  volatile int sink = 0;
  c.timeStamp = Probe(probes, [&] {
    sink = sink + LocalTraceTime().hundredths;
    return true;
  });
  std::string entry;
  c.format = Probe(probes, [&] {
    entry = TDncTraceLog::FormatEntry(rec, answer, 0);
    return !entry.empty();
  });

  // The time stamp in front of each entry: "dd.mm.yyyy hh:mm:ss,hh ".
  c.entryBytes = entry.size() + 23;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string bytes(c.entryBytes, 'x');
    c.flush = Probe(probes, [&] { return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); });
    close(fd);
  }
  fs::remove(file, ec);
  return c;
}

void PrintTraceCosts(const TraceCosts& c, const std::vector<RunResult>& runs) {
  auto cost = [](const char* what, const Stats& st) { std::printf("  %-58s %7.2f us\n", what, Us(st.median)); };
  std::printf("costs of one trace entry (medians, measured in this process)\n");
  cost("entry written (time stamp, formatting, flush)", c.write);
  cost("  of which the local clock of the time stamp", c.timeStamp);
  cost("  of which formatting the entry (into memory)", c.format);
  std::string flush = "  of which the flush: one write(2) of " + std::to_string(c.entryBytes) + " bytes";
  cost(flush.c_str(), c.flush);
  const RunResult& head = runs.front();
  if (head.off.ok && head.on.ok && head.on.rt.median > head.off.rt.median && c.write.median) {
    const double added = static_cast<double>(head.on.rt.median - head.off.rt.median);
    std::printf("  added to the median round trip by the trace (%s): %.2f us, of which\n"
                "    entry %.0f %% (formatting %.0f %%, flush %.0f %%, clock %.0f %%)\n",
                PlacementName(head.placement), added / 1000.0, 100.0 * static_cast<double>(c.write.median) / added,
                100.0 * static_cast<double>(c.format.median) / added, 100.0 * static_cast<double>(c.flush.median) / added,
                100.0 * static_cast<double>(c.timeStamp.median) / added);
  }
}

// ---- command line ------------------------------------------------------------------------------

void Usage(const char* argv0) {
  std::printf(
      "usage: %s [--quick] [--rounds N] [--blocks N] [--slots N] [--placement P]\n"
      "  --quick        a few thousand round trips (CI smoke run)\n"
      "  --rounds N     round trips of the ping-pong, and with the trace off and on (default 20000)\n"
      "  --blocks N     blocks the client alternates in between the servers, 1..1000 (default 20)\n"
      "  --slots N      slots of the server's command list, 1..1000 (default 16)\n"
      "  --placement P  one (every process on one CPU), free (scheduler's choice) or both (default)\n"
      "Both the round trip and the trace cost are judged on one CPU.\n",
      argv0);
}

void ParseArgs(int argc, char** argv, Config& cfg) {
  ParseBenchArgs(argc, argv,
                 {{"--rounds", &cfg.rounds, 1, 10000000},
                  {"--blocks", &cfg.blocks, 1, 1000},
                  {"--slots", &cfg.slots, 1, 1000}},
                 [&] {
                   cfg.rounds = 2000;
                   cfg.blocks = 4;
                   cfg.warmup = 200;
                   cfg.probes = 2000;
                 },
                 cfg.oneCpu, cfg.free, Usage);
}

// ---- summary -----------------------------------------------------------------------------------

double RoundTripRatio(const RunResult& r) { return r.off.ok ? Ratio(r.off.rt.median, r.futex.median) : 0; }
// Throughput with the trace off over throughput with it on; 0 when not measured.
double TraceRatio(const RunResult& r) {
  return r.off.ok && r.on.ok && r.on.commandsPerSecond > 0 ? r.off.commandsPerSecond / r.on.commandsPerSecond : 0;
}
// "NN % fewer commands/s" for a trace ratio.
std::string FewerText(double ratio) {
  const double fewer = 100.0 * (1.0 - 1.0 / ratio);
  char buf[64];
  if (fewer >= 0) std::snprintf(buf, sizeof buf, "%.0f %% fewer commands/s", fewer);
  else std::snprintf(buf, sizeof buf, "%.0f %% more commands/s", -fewer);
  return buf;
}

// Both figures are judged on one CPU: there every wake-up is a plain context switch, so the
// round trip shows the code, and the trace's share is not drowned by the wake-up of an idle CPU.
void PrintSummary(const std::vector<RunResult>& runs) {
  const RunResult* judged = FindRun(runs, Placement::OneCpu) ? FindRun(runs, Placement::OneCpu) : &runs.front();
  const char* where = PlacementName(judged->placement);
  double rt = RoundTripRatio(*judged);
  if (rt > 0) std::printf("executor round trip / futex ping-pong: %.2f   [%s]\n", rt, where);
  else std::printf("executor round trip / futex ping-pong: not measured\n");
  double tr = TraceRatio(*judged);
  if (tr > 0) {
    const double fewer = 100.0 * (1.0 - 1.0 / tr);
    std::printf("trace cost (throughput with trace off / on): %.2f, i.e. %s (target <= %.0f %%) %s   [%s]\n", tr,
                FewerText(tr).c_str(), kTraceTarget, Verdict(fewer <= kTraceTarget), where);
  } else {
    std::printf("trace cost (throughput with trace off / on): not measured\n");
  }
  for (const RunResult& r : runs) {
    if (&r == judged) continue;
    double otherTr = TraceRatio(r);
    std::printf("for information: executor round trip / futex ping-pong %.2f, trace cost %.2f (%s)   [%s]\n",
                RoundTripRatio(r), otherTr, otherTr > 0 ? FewerText(otherTr).c_str() : "not measured",
                PlacementName(r.placement));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  ParseArgs(argc, argv, cfg);
  SetUpNamespace();  // before any fork: every process of the run uses the same private names
  std::error_code ec;
  std::string dir = (fs::temp_directory_path(ec) / (NamespacePrefix() + "-trace-XXXXXX")).string();
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    TearDownNamespace();
    return 1;
  }
  const fs::path traceDir = dir;

  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks);
  std::printf("executor_bench: %u round trips with the trace off and %u with it on, in %u alternating blocks of %u "
              "(warm-up %u each); %u slots; LeseStatus/S_Get_Betriebsart to axis %u:%u of %u simulated modules; "
              "commands/s is the median of the blocks\n\n",
              cfg.blocks * perBlock, cfg.blocks * perBlock, cfg.blocks, perBlock, PerBlock(cfg.warmup, cfg.blocks),
              cfg.slots, kCnc, kAxis, kAxes);

  std::vector<RunResult> runs;
  if (cfg.oneCpu) runs.push_back(Measure(cfg, Placement::OneCpu, traceDir));
  if (cfg.free) runs.push_back(Measure(cfg, Placement::Free, traceDir));
  for (const RunResult& r : runs) PrintRun(r);

  TraceCosts costs = MeasureTraceCosts(cfg.probes, traceDir);
  fs::remove_all(traceDir, ec);
  TearDownNamespace();
  PrintTraceCosts(costs, runs);

  std::printf("\nsummary\n");
  PrintSummary(runs);
  bool ok = true;
  for (const RunResult& r : runs) ok = ok && r.ok;
  if (!ok) std::printf("executor failed: see the messages above\n");
  return ok ? 0 : 1;
}

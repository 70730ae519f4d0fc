// bench_support: what the benchmarks share. Timing and statistics, forked children that cannot
// outlive the run (through the process harness of the tests), the futex ping-pong every ratio is taken against, a server with its thread in
// a child process, the phase runner that times client round trips, the private object namespace
// and the placements.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/process_harness.h"

class TDncServer;

namespace bench {

constexpr uint32_t kSubmitTimeOutMs = 5000;
constexpr int kChildTimeOutMs = 60000;  // a hung phase must not hang CI

// ---- time and statistics -----------------------------------------------------------------------

uint64_t NowNs();
double Us(uint64_t ns);

struct Stats {
  uint64_t median = 0;
  uint64_t p99 = 0;
  uint64_t min = 0;
};

Stats Summarise(std::vector<uint64_t> v);

// Median of fn over `probes` calls after a tenth as many unmeasured ones; fn returns false on
// failure, which yields all-zero figures.
template <typename Fn>
Stats Probe(uint32_t probes, Fn fn) {
  std::vector<uint64_t> samples;
  samples.reserve(probes);
  for (uint32_t i = 0; i < probes + probes / 10; ++i) {
    uint64_t t0 = NowNs();
    if (!fn()) return {};
    uint64_t t1 = NowNs();
    if (i >= probes / 10) samples.push_back(t1 - t0);
  }
  return Summarise(std::move(samples));
}

// Each of n calls of command timed, in ns; nothing once a call fails (returns false), which is said
// on stderr.
template <typename Fn>
std::vector<uint64_t> TimeEach(uint32_t n, Fn command) {
  std::vector<uint64_t> samples;
  samples.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t t0 = NowNs();
    if (!command()) {
      std::fprintf(stderr, "command %u failed or came back wrong\n", i);
      return {};
    }
    samples.push_back(NowNs() - t0);
  }
  return samples;
}

double Ratio(uint64_t a, uint64_t b);
const char* Verdict(bool met);

// One figure line: "what  median .. p99 .. min .. [commands/s]".
void PrintStatsLine(const char* what, const Stats& st, double perSecond);

// ---- processes and shared memory ---------------------------------------------------------------

// Non-private futex operations: the words live in memory shared between processes.
void FutexWait(std::atomic<uint32_t>* addr, uint32_t expected);
void FutexWake(std::atomic<uint32_t>* addr, int count);

// A shared anonymous mapping; exits the program when there is none.
void* MapShared(size_t bytes);

// Runs fn in a child that dies with its parent (ForkChild of the process harness); the child
// exits with fn's result (99 when it throws). The run ends when there can be no child. Children
// are reaped with WaitChild(pid, kChildTimeOutMs).
pid_t Fork(const std::function<int()>& fn);

// ---- baseline ----------------------------------------------------------------------------------

// Round trips between this process and a child that wake each other through two futex words.
Stats FutexPingPong(uint32_t rounds, uint32_t warmup);

// ---- a server in a child process ---------------------------------------------------------------

// The child makes the server (make returns null when it cannot), initialises it and serves with
// a TServerThread until Stop. `what` names the server in messages.
class ServerProcess {
 public:
  using Factory = std::function<std::unique_ptr<TDncServer>()>;

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  bool Start(const char* what, const Factory& make);
  // Exit code of the child (0: it served and shut down cleanly).
  int Stop();

 private:
  pid_t mPid = -1;
  int mStop = -1;  // write end; its end of file is the stop request
};

// ---- client phases -----------------------------------------------------------------------------

// What the clients of a phase send and how they tell a right answer.
struct Workload {
  std::function<void(uint8_t* record, uint32_t client, uint32_t i)> fill;
  std::function<bool(const uint8_t* record, const uint8_t* answer)> check;
};

struct PhaseResult {
  bool ok = false;
  Stats rt;
  double commandsPerSecond = 0;
  uint64_t commands = 0;
  uint64_t elapsedNs = 0;          // from the first client's start to the last client's end
  std::vector<uint64_t> samples;  // every timed round trip
};

// `clients` forked client processes (at most 64) submit `perClient` commands each to the server,
// all starting together after `warmup` unmeasured ones. Every submit is timed and every answer
// checked; ok is false when any command failed or came back wrong.
PhaseResult RunPhase(const char* serverName, uint32_t clients, uint32_t perClient, uint32_t warmup,
                     const Workload& work);

// Phases taken as one: round trips over all their samples, commands/s the median of the parts'
// (on a shared machine a part now and then stalls for milliseconds, which would move a total
// but not the median). ok only when every part is.
PhaseResult Combine(const std::vector<PhaseResult>& parts);

// Blocks taken as one: the median of their medians and p99s, the least minimum.
Stats CombineStats(const std::vector<Stats>& blocks);
// The phase's round trips as the median of the blocks' medians, like the baselines.
void UseBlockMedians(PhaseResult& combined, const std::vector<PhaseResult>& blocks);
// n spread over blocks, rounded up.
inline uint32_t PerBlock(uint32_t n, uint32_t blocks) { return (n + blocks - 1) / blocks; }

// ---- private namespace -------------------------------------------------------------------------

// A private namespace of the process harness with the prefix kdbench<pid>, set in the environment
// before any fork so that every process of the run uses the same private names.
void SetUpNamespace();
void TearDownNamespace();
// The prefix, for names of other temporary things of the run.
const std::string& NamespacePrefix();

// ---- placements --------------------------------------------------------------------------------

// Where the processes of a measurement run. On one CPU every wake-up is a plain context switch,
// so the figures show what the code costs. Left to the scheduler, a wake-up may have to bring an
// idle CPU back first, which on a virtual machine can cost more than the whole code path and
// flips from run to run; those figures show what a deployment sees.
enum class Placement { OneCpu, Free };

const char* PlacementName(Placement p);
// "placement: one CPU (every process on CPU n)" or "placement: free (...)"; cpu < 0 is free.
void PrintPlacement(int cpu);

// Runs fn with this process (and so every child forked meanwhile) on the first CPU it may use,
// or as it is for Placement::Free; cpu is that CPU, or -1.
template <typename Fn>
void WithPlacement(Placement p, int& cpu, Fn fn) {
  cpu = -1;
  cpu_set_t saved;
  if (p == Placement::Free || sched_getaffinity(0, sizeof saved, &saved) != 0) {
    fn();
    return;
  }
  for (int c = 0; c < CPU_SETSIZE && cpu < 0; ++c) {
    if (CPU_ISSET(c, &saved)) cpu = c;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
  fn();
  sched_setaffinity(0, sizeof saved, &saved);
}

// The run of a placement among the runs, or null. R has a member `placement`.
template <typename R>
const R* FindRun(const std::vector<R>& runs, Placement p) {
  for (const R& r : runs) {
    if (r.placement == p) return &r;
  }
  return nullptr;
}

// ---- command line ------------------------------------------------------------------------------

// A decimal count in lo..hi.
bool ParseCount(const char* s, uint32_t lo, uint32_t hi, uint32_t& out);
// one | free | both.
bool ParsePlacement(const char* s, bool& oneCpu, bool& free);

// A "--name N" option of a benchmark.
struct CountOption {
  const char* name;
  uint32_t* value;
  uint32_t lo, hi;
};
// The command line every benchmark shares: its count options, --quick (runs `quick`),
// --placement one|free|both, -h/--help. Anything else prints the usage and exits with 2.
void ParseBenchArgs(int argc, char** argv, const std::vector<CountOption>& counts,
                    const std::function<void()>& quick, bool& oneCpu, bool& free,
                    void (*usage)(const char* argv0));

}  // namespace bench

// bench_support: timing, statistics, the futex baseline, servers and client phases in child
// processes and the benchmarks' shared command line (see the header).

#include "bench/bench_support.h"

#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "client/dnc_client.h"
#include "core/dnc_server.h"
#include "core/server_thread.h"
#include "platform/option_parser.h"

namespace bench {

// ---- time and statistics -----------------------------------------------------------------------

uint64_t NowNs() {
  // CLOCK_MONOTONIC is used so that a clock change during a run cannot make a sample negative or
  // wrong; seconds and nanoseconds are folded into one nanosecond count.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double Us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Takes the vector by value because it sorts it; an empty input gives all-zero figures, which
// callers such as Measure treat as a failed measurement.
Stats Summarise(std::vector<uint64_t> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  // For an even count this is the upper of the two middle values, e.g. 4 samples give index 2.
  s.median = v[v.size() / 2];
  // The index is floor((n+1)*99/100)-1, clamped to the last element: 100 samples give index 98, 10
  // give 9 (the maximum) and 1 gives 0.
  s.p99 = v[std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1)];
  return s;
}

// A zero denominator yields 0, which PrintRatio in channel_bench reports as "not measured".
double Ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0; }

const char* Verdict(bool met) { return met ? "target met" : "target missed"; }

void PrintStatsLine(const char* what, const Stats& st, double perSecond) {
  std::printf("  %-28s median %8.2f us   p99 %8.2f us   min %8.2f us", what, Us(st.median), Us(st.p99), Us(st.min));
  if (perSecond > 0) std::printf("   %8.0f commands/s", perSecond);
  std::printf("\n");
}

// ---- processes and shared memory ---------------------------------------------------------------

void FutexWait(std::atomic<uint32_t>* addr, uint32_t expected) {
  // FUTEX_WAIT without the private flag, so it works on words in a MAP_SHARED page. The kernel
  // returns at once if the word no longer equals expected, so a wake sent between the caller's
  // load and this call is not lost. The result is ignored; every caller re-checks the word in a
  // loop, which also covers EINTR and spurious returns.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAIT, expected, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* addr, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAKE, count, nullptr, nullptr, 0);
}
// The syscall is handed the atomic's address as a plain uint32_t*, which needs the atomic to be
// exactly one lock-free 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void* MapShared(size_t bytes) {
  // A shared anonymous mapping starts zero-filled and stays shared with every child forked later,
  // which is how parent and children exchange counters and samples.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return p;
}

pid_t Fork(const std::function<int()>& fn) {
  const pid_t pid = ForkChild(fn, {.dieWithParent = true});  // never outlive an interrupted run
  if (pid < 0) std::exit(1);
  return pid;
}

// ---- baseline: futex ping-pong -----------------------------------------------------------------

namespace {
// Each word sits on its own 64-byte line, so one side's stores do not disturb the line the other
// side is polling.
struct PingPongPage {
  alignas(64) std::atomic<uint32_t> ping;
  alignas(64) std::atomic<uint32_t> pong;
};
}  // namespace

// Round trips as the parent sees them: wake the child, block until it wakes us back.
Stats FutexPingPong(uint32_t rounds, uint32_t warmup) {
  // The mapping must be made before Fork so that the child sees the same page. Its zero fill means
  // both words start at 0.
  auto* page = new (MapShared(4096)) PingPongPage{};
  const uint32_t total = warmup + rounds;
  pid_t child = Fork([page, total] {
    // Rounds count from 1 because 0 is the initial value: waiting for word == i then always means
    // this round's store has arrived.
    for (uint32_t i = 1; i <= total; ++i) {
      uint32_t v;
      while ((v = page->ping.load(std::memory_order_acquire)) != i) FutexWait(&page->ping, v);
      page->pong.store(i, std::memory_order_release);
      FutexWake(&page->pong, 1);
    }
    return 0;
  });
  std::vector<uint64_t> samples;
  samples.reserve(rounds);
  for (uint32_t i = 1; i <= total; ++i) {
    uint64_t t0 = NowNs();
    // The store must come before the wake, so that a child woken, or one just about to wait, finds
    // the new value.
    page->ping.store(i, std::memory_order_release);
    FutexWake(&page->ping, 1);
    uint32_t v;
    while ((v = page->pong.load(std::memory_order_acquire)) != i) FutexWait(&page->pong, v);
    uint64_t t1 = NowNs();
    // Warm-up rounds are timed but dropped, e.g. warmup 100 and rounds 1000 keep rounds 101..1100.
    if (i > warmup) samples.push_back(t1 - t0);
  }
  // The child is reaped before the page is unmapped. A failure is only reported; the samples are
  // still returned.
  if (WaitChild(child, kChildTimeOutMs) != 0) std::fprintf(stderr, "ping-pong child failed\n");
  munmap(page, 4096);
  return Summarise(std::move(samples));
}

// ---- a server in a child process ---------------------------------------------------------------

namespace {
constexpr int16_t kNoServer = -100;  // the factory made none

// Write ends of the stop pipes of the servers running now. Every child inherits them, and a
// server sees its stop request only when the last copy is closed, so a new server closes the
// others' at once.
std::vector<int> gStopPipes;
}  // namespace

// Two pipes link parent and child. The child writes its int16_t Init result into ready. It then
// blocks reading stop until every write end is closed.
bool ServerProcess::Start(const char* what, const Factory& make) {
  int ready[2], stop[2];
  if (pipe(ready) != 0) return false;
  if (pipe(stop) != 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  // The [&] captures stay valid in the child because fork gives it a copy of this stack frame.
  mPid = Fork([&] {
    close(ready[0]);
    close(stop[1]);
    for (int fd : gStopPipes) close(fd);
    std::unique_ptr<TDncServer> server = make();
    int16_t r = server ? server->Init() : kNoServer;
    std::unique_ptr<TServerThread> thread;
    if (r == INIT_OK) thread = std::make_unique<TServerThread>(server.get(), nullptr);
    // If the result cannot be reported, r becomes -1, so the child exits with 3 after shutdown
    // even when Init succeeded.
    if (write(ready[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = -1;
    if (thread) {
      char c;
      // read returns 0 at end of file (the stop request) or 1 if a byte is written. Only EINTR
      // repeats the read.
      while (read(stop[0], &c, 1) < 0 && errno == EINTR) {
      }
      thread->Terminate();
      thread->Cancel();
      thread->WaitFor();
      // The thread holds the raw server pointer, so it is destroyed before the server below.
      thread.reset();
    }
    server.reset();
    return r == INIT_OK ? 0 : 3;
  });
  // Closing the parent's copy of the ready write end means a child that dies before writing makes
  // poll return with end of file, not wait the full 10 s.
  close(ready[1]);
  close(stop[0]);
  mStop = stop[1];
  gStopPipes.push_back(mStop);
  pollfd p{ready[0], POLLIN, 0};
  int16_t r = -1;
  // False on timeout, a short read or a result other than INIT_OK. mPid and mStop stay set even
  // then, so Stop or the destructor still ends and reaps the child.
  bool ok = poll(&p, 1, 10000) == 1 && read(ready[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r) && r == INIT_OK;
  close(ready[0]);
  if (!ok && r == kNoServer) std::fprintf(stderr, "%s could not be set up\n", what);
  else if (!ok) std::fprintf(stderr, "%s did not start (Init %d)\n", what, r);
  return ok;
}

int ServerProcess::Stop() {
  // A second Stop, e.g. from the destructor after an explicit one, returns 0 without doing
  // anything.
  if (mPid <= 0) return 0;
  // The descriptor leaves the list before it is closed, so later forks no longer inherit it.
  std::erase(gStopPipes, mStop);
  close(mStop);
  mStop = -1;
  int rc = WaitChild(mPid, 10000);
  mPid = -1;
  return rc;
}

// ---- client phases -----------------------------------------------------------------------------

namespace {

// Each client writes only its own slot of PhaseControl::results. The parent reads a slot only
// after reaping that client.
struct ClientResult {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t failed = 0;  // submit results other than Ok
  uint32_t wrong = 0;   // answers that were not this command's
  int32_t openResult = 0;
  // Result code of the first failed submit; later failures only raise failed.
  int32_t firstError = 0;
};

constexpr uint32_t kMaxClients = 64;

// Shared between the parent and all clients of one phase.
struct PhaseControl {
  // ready counts clients that have finished warm-up or failed to open. go moves from 0 to 1 once
  // per phase.
  alignas(64) std::atomic<uint32_t> ready;
  alignas(64) std::atomic<uint32_t> go;
  ClientResult results[kMaxClients];
};

int RunClient(const char* serverName, PhaseControl* ctl, uint32_t index, uint64_t* samples, uint32_t count,
              uint32_t warmup, const Workload& work) {
  ClientResult& res = ctl->results[index];
  DncClient* c = nullptr;
  res.openResult = dnc_client_open(serverName, &c);
  // A client that cannot open still counts as ready, so the parent does not wait out its deadline
  // for it.
  if (res.openResult != DNC_CLIENT_OK) {
    ctl->ready.fetch_add(1);
    FutexWake(&ctl->ready, 1);
    return 2;
  }
  uint8_t rec[DNC_RECORD_SIZE], answer[DNC_RECORD_SIZE];
  // Warm-up submits are neither timed nor checked.
  for (uint32_t i = 0; i < warmup; ++i) {
    work.fill(rec, index, i);
    dnc_client_submit(c, rec, answer, kSubmitTimeOutMs);
  }
  ctl->ready.fetch_add(1, std::memory_order_acq_rel);
  FutexWake(&ctl->ready, 1);
  while (ctl->go.load(std::memory_order_acquire) == 0) FutexWait(&ctl->go, 0);

  // start is taken only after go, so elapsed time covers only the measured commands.
  res.start = NowNs();
  for (uint32_t i = 0; i < count; ++i) {
    work.fill(rec, index, i);
    uint64_t t0 = NowNs();
    int rc = dnc_client_submit(c, rec, answer, kSubmitTimeOutMs);
    uint64_t t1 = NowNs();
    samples[i] = t1 - t0;
    if (rc != DNC_CLIENT_OK) {
      if (res.failed++ == 0) res.firstError = rc;
    } else if (!work.check(rec, answer)) {
      ++res.wrong;
    }
  }
  res.end = NowNs();
  dnc_client_close(c);
  return (res.failed || res.wrong) ? 1 : 0;
}

}  // namespace

PhaseResult RunPhase(const char* serverName, uint32_t clients, uint32_t perClient, uint32_t warmup,
                     const Workload& work) {
  PhaseResult out;
  // More than 64 clients are cut to 64, e.g. 100 becomes 64. commands and samples then use the
  // reduced count.
  clients = std::min(clients, kMaxClients);
  const size_t controlBytes = sizeof(PhaseControl);
  // E.g. 4 clients of 10000 commands need 4*10000*8 = 320000 bytes. Client n owns the slice
  // starting at n*perClient.
  const size_t sampleBytes = size_t(clients) * perClient * sizeof(uint64_t);
  auto* ctl = new (MapShared(controlBytes)) PhaseControl{};
  auto* samples = static_cast<uint64_t*>(MapShared(sampleBytes));

  std::vector<pid_t> pids;
  for (uint32_t n = 0; n < clients; ++n) {
    // n is captured by value because the loop variable changes; the rest refers to this frame,
    // which each child has a copy of.
    pids.push_back(Fork([&, n] {
      return RunClient(serverName, ctl, n, samples + size_t(n) * perClient, perClient, warmup, work);
    }));
  }
  // All clients start together, after their warm-up, so that they really overlap.
  const uint64_t deadline = NowNs() + uint64_t(kChildTimeOutMs) * 1000000ull;
  uint32_t r;
  // The wait uses 10 ms slices, so the deadline is checked even if no wake arrives. go is released
  // at the deadline even when some clients are not ready.
  while ((r = ctl->ready.load(std::memory_order_acquire)) < clients && NowNs() < deadline) {
    timespec slice{0, 10000000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&ctl->ready), FUTEX_WAIT, r, &slice, nullptr, 0);
  }
  ctl->go.store(1, std::memory_order_release);
  // INT_MAX wakes every client blocked on go.
  FutexWake(&ctl->go, INT_MAX);

  bool childrenOk = true;
  for (uint32_t n = 0; n < clients; ++n) {
    int rc = WaitChild(pids[n], kChildTimeOutMs);
    if (rc != 0) childrenOk = false;
    const ClientResult& res = ctl->results[n];
    if (res.openResult != DNC_CLIENT_OK) {
      std::fprintf(stderr, "client %u: open failed: %s\n", n, dnc_client_result_text(res.openResult));
    } else if (res.failed || res.wrong) {
      std::fprintf(stderr, "client %u: %u failed (first: %s), %u wrong answers\n", n, res.failed,
                   dnc_client_result_text(res.firstError), res.wrong);
    } else if (rc != 0) {
      std::fprintf(stderr, "client %u: ended with %d\n", n, rc);
    }
  }
  // Figures are filled in only when every child exited with 0; otherwise ok stays false and all
  // figures stay zero.
  if (childrenOk) {
    // Elapsed time runs from the earliest start to the latest end, e.g. starts 100 and 105 with
    // ends 900 and 950 give 850 ns.
    uint64_t first = UINT64_MAX, last = 0;
    for (uint32_t n = 0; n < clients; ++n) {
      first = std::min(first, ctl->results[n].start);
      last = std::max(last, ctl->results[n].end);
    }
    out.commands = uint64_t(clients) * perClient;
    out.elapsedNs = last > first ? last - first : 0;
    // E.g. 40000 commands in 500000000 ns give 80000 commands/s.
    out.commandsPerSecond = out.elapsedNs ? static_cast<double>(out.commands) * 1e9 / static_cast<double>(out.elapsedNs) : 0;
    // The samples are copied out before the mapping is released below.
    out.samples.assign(samples, samples + size_t(clients) * perClient);
    out.rt = Summarise(out.samples);
    out.ok = true;
  }
  munmap(samples, sampleBytes);
  munmap(ctl, controlBytes);
  return out;
}

// elapsedNs and commands are sums over the parts, but commandsPerSecond is not their quotient.
PhaseResult Combine(const std::vector<PhaseResult>& parts) {
  PhaseResult out;
  out.ok = !parts.empty();
  for (const PhaseResult& p : parts) {
    out.ok = out.ok && p.ok;
    out.commands += p.commands;
    out.elapsedNs += p.elapsedNs;
    out.samples.insert(out.samples.end(), p.samples.begin(), p.samples.end());
  }
  // Any failed part, or no parts at all, yields a default result. This also keeps rates from being
  // indexed when it is empty.
  if (!out.ok) return PhaseResult{};
  std::vector<double> rates;
  for (const PhaseResult& p : parts) rates.push_back(p.commandsPerSecond);
  std::sort(rates.begin(), rates.end());
  // The upper median, e.g. rates {1,2,3,4} give 3.
  out.commandsPerSecond = rates[rates.size() / 2];
  out.rt = Summarise(out.samples);
  return out;
}

// Medians and p99s are sorted separately, so the two results may come from different blocks, e.g.
// medians {5,3,9} give 5.
Stats CombineStats(const std::vector<Stats>& blocks) {
  Stats s;
  if (blocks.empty()) return s;
  std::vector<uint64_t> medians, p99s;
  s.min = UINT64_MAX;
  for (const Stats& b : blocks) {
    medians.push_back(b.median);
    p99s.push_back(b.p99);
    s.min = std::min(s.min, b.min);
  }
  std::sort(medians.begin(), medians.end());
  std::sort(p99s.begin(), p99s.end());
  s.median = medians[medians.size() / 2];
  s.p99 = p99s[p99s.size() / 2];
  return s;
}

void UseBlockMedians(PhaseResult& combined, const std::vector<PhaseResult>& blocks) {
  std::vector<Stats> st;
  for (const PhaseResult& p : blocks) st.push_back(p.rt);
  // Only rt is replaced. The pooled samples and commands/s that Combine set are kept.
  combined.rt = CombineStats(st);
}

// ---- private namespace -------------------------------------------------------------------------

namespace {
// Held in an optional so that the namespace exists only from SetUpNamespace until
// TearDownNamespace.
std::optional<PrivateNamespace> gNamespace;
}  // namespace

// E.g. pid 4321 gives the prefix kdbench4321. Calling it again replaces the current namespace.
void SetUpNamespace() { gNamespace.emplace("kdbench" + std::to_string(getpid())); }

void TearDownNamespace() { gNamespace.reset(); }

// Valid only between SetUpNamespace and TearDownNamespace.
const std::string& NamespacePrefix() { return gNamespace->Prefix(); }

// ---- placements --------------------------------------------------------------------------------

const char* PlacementName(Placement p) { return p == Placement::OneCpu ? "one CPU" : "free"; }

void PrintPlacement(int cpu) {
  if (cpu >= 0) std::printf("placement: one CPU (every process on CPU %d)\n", cpu);
  else std::printf("placement: free (left to the scheduler)\n");
}

// ---- command line ------------------------------------------------------------------------------

bool ParseCount(const char* s, uint32_t lo, uint32_t hi, uint32_t& out) {
  // Rejects null, empty or trailing text and values outside lo..hi. For example, "12x" stops at
  // 'x', "0" fails lo 1, and "-1" wraps to a huge value that exceeds hi.
  if (!s) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ParsePlacement(const char* s, bool& oneCpu, bool& free) {
  std::string v = s ? s : "";
  // A null argument becomes "" and is rejected. "both" sets both flags, "one" only oneCpu and
  // "free" only free.
  if (v != "one" && v != "free" && v != "both") return false;
  oneCpu = v != "free";
  free = v != "one";
  return true;
}

void ParseBenchArgs(int argc, char** argv, const std::vector<CountOption>& counts,
                    const std::function<void()>& quick, bool& oneCpu, bool& free,
                    void (*usage)(const char* argv0)) {
  TOptionParser cl(argv[0]);
  bool quickGiven = false;
  std::string placement;
  std::vector<std::string> countText(counts.size());
  const CLI::Option* quickOption = cl.Flag("--quick", quickGiven);
  const CLI::Option* placementOption = cl.Value("--placement", placement);
  std::vector<const CLI::Option*> countOptions;
  for (size_t i = 0; i < counts.size(); ++i) countOptions.push_back(cl.Value(counts[i].name, countText[i]));
  // A parse failure exits with 2. It reports the option whose value is missing if the parser names
  // one, and prints the usage otherwise.
  if (!cl.Parse(argc, argv)) {
    if (!cl.MissingValue().empty()) {
      std::fprintf(stderr, "%s: bad value for %s\n", argv[0], cl.MissingValue().c_str());
    } else {
      usage(argv[0]);
    }
    std::exit(2);
  }
  if (cl.Help()) {
    usage(argv[0]);
    std::exit(0);
  }
  // In the order given: --quick sets the counts that a later option may set again.
  std::map<const CLI::Option*, size_t> seen;
  for (const CLI::Option* o : cl.GivenInOrder()) {
    if (o == quickOption) {
      quick();
      continue;
    }
    const std::string value = o->results().at(seen[o]++);
    bool ok = false;
    // ok stays false for an option that matches neither placement nor a count, so it is reported
    // as a bad value.
    if (o == placementOption) ok = ParsePlacement(value.c_str(), oneCpu, free);
    for (size_t i = 0; i < counts.size(); ++i) {
      if (o == countOptions[i]) ok = ParseCount(value.c_str(), counts[i].lo, counts[i].hi, *counts[i].value);
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad value for %s\n", argv[0], o->get_name().c_str());
      // Options earlier in the list have already been applied when a later bad value ends the
      // program.
      std::exit(2);
    }
  }
}

}  // namespace bench

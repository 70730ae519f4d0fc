// channel_bench: what a command costs on the shared-memory command channel, measured against a
// raw futex ping-pong between two processes in the same run, so that the ratios do not depend on
// the machine. Everything runs in forked processes: the echo server, one client, then several
// clients at once. The program always exits 0 when the channel worked, whether or not a target
// was met; it exits 1 only when a command failed or came back wrong.
//   channel_bench [--quick] [--rounds N] [--per-client N] [--clients N] [--slots N] [--placement P]

#include <dirent.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/dnc_client.h"
#include "core/dnc_record.h"
#include "core/dnc_server.h"
#include "core/server_thread.h"
#include "platform/object_names.h"
#include "platform/shared_memory.h"
#include "platform/win32.h"
#include "sim/echo_server.h"

namespace {

constexpr const char* kServerName = "KD_BENCH_ECHO_SERVER";
constexpr uint32_t kSubmitTimeOutMs = 5000;
constexpr int kChildTimeOutMs = 60000;  // a hung phase must not hang CI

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

// ---- small helpers -----------------------------------------------------------------------------

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Non-private: the words live in memory shared between processes.
void FutexWait(std::atomic<uint32_t>* addr, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAIT, expected, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* addr, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAKE, count, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void* MapShared(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return p;
}

pid_t Fork(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive an interrupted run
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

// Exit code of the child, 128 + signal, or -1 when it had to be killed. Blocks in poll on a
// pidfd: a parent that woke up every few milliseconds would disturb the figures it waits for.
int Reap(pid_t pid, int timeoutMs = kChildTimeOutMs) {
  bool killed = false;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (rc == 0) killed = kill(pid, SIGKILL) == 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (killed) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Stats {
  uint64_t median = 0;
  uint64_t p99 = 0;
  uint64_t min = 0;
};

Stats Summarise(std::vector<uint64_t> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1)];
  return s;
}

double Us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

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

// ---- 1. baseline: futex ping-pong --------------------------------------------------------------

struct PingPongPage {
  alignas(64) std::atomic<uint32_t> ping;
  alignas(64) std::atomic<uint32_t> pong;
};

// Round trips as the parent sees them: wake the child, block until it wakes us back.
Stats FutexPingPong(uint32_t rounds, uint32_t warmup) {
  auto* page = new (MapShared(4096)) PingPongPage{};
  const uint32_t total = warmup + rounds;
  pid_t child = Fork([page, total] {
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
    page->ping.store(i, std::memory_order_release);
    FutexWake(&page->ping, 1);
    uint32_t v;
    while ((v = page->pong.load(std::memory_order_acquire)) != i) FutexWait(&page->pong, v);
    uint64_t t1 = NowNs();
    if (i > warmup) samples.push_back(t1 - t0);
  }
  if (Reap(child) != 0) std::fprintf(stderr, "ping-pong child failed\n");
  munmap(page, 4096);
  return Summarise(std::move(samples));
}

// ---- the echo server in a child process --------------------------------------------------------

class EchoServerProcess {
 public:
  bool Start(uint16_t slots) {
    if (pipe(mReady) != 0 || pipe(mStop) != 0) return false;
    mPid = Fork([this, slots] {
      close(mReady[0]);
      close(mStop[1]);
      auto* server = new TEchoServer(kServerName, slots, nullptr);
      int16_t r = server->Init();
      TServerThread* thread = r == INIT_OK ? new TServerThread(server, nullptr) : nullptr;
      if (write(mReady[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = -1;
      if (thread) {
        char c;
        while (read(mStop[0], &c, 1) < 0 && errno == EINTR) {
        }
        thread->Terminate();
        thread->Cancel();
        thread->WaitFor();
        delete thread;
      }
      delete server;
      return r == INIT_OK ? 0 : 3;
    });
    close(mReady[1]);
    close(mStop[0]);
    pollfd p{mReady[0], POLLIN, 0};
    int16_t r = -1;
    bool ok = poll(&p, 1, 10000) == 1 && read(mReady[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r) && r == INIT_OK;
    close(mReady[0]);
    if (!ok) std::fprintf(stderr, "echo server did not start (Init %d)\n", r);
    return ok;
  }

  int Stop() {
    if (mPid <= 0) return 0;
    close(mStop[1]);  // end of file is the stop request
    int rc = Reap(mPid, 10000);
    mPid = -1;
    return rc;
  }

 private:
  pid_t mPid = -1;
  int mReady[2] = {-1, -1};
  int mStop[2] = {-1, -1};
};

// ---- 2./3. channel clients ---------------------------------------------------------------------

struct ClientResult {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t failed = 0;  // submit results other than Ok
  uint32_t wrong = 0;   // answers that were not this command's
  int32_t openResult = 0;
  int32_t firstError = 0;
};

// Shared between the parent and all clients of one phase.
struct PhaseControl {
  alignas(64) std::atomic<uint32_t> ready;
  alignas(64) std::atomic<uint32_t> go;
  ClientResult results[64];
};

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

int RunClient(PhaseControl* ctl, uint32_t index, uint64_t* samples, uint32_t count, uint32_t warmup) {
  ClientResult& res = ctl->results[index];
  DncClient* c = nullptr;
  res.openResult = dnc_client_open(kServerName, &c);
  if (res.openResult != DNC_CLIENT_OK) {
    ctl->ready.fetch_add(1);
    FutexWake(&ctl->ready, 1);
    return 2;
  }
  uint8_t rec[DNC_RECORD_SIZE], answer[DNC_RECORD_SIZE];
  for (uint32_t i = 0; i < warmup; ++i) {
    FillRecord(rec, index, i);
    dnc_client_submit(c, rec, answer, kSubmitTimeOutMs);
  }
  ctl->ready.fetch_add(1, std::memory_order_acq_rel);
  FutexWake(&ctl->ready, 1);
  while (ctl->go.load(std::memory_order_acquire) == 0) FutexWait(&ctl->go, 0);

  res.start = NowNs();
  for (uint32_t i = 0; i < count; ++i) {
    FillRecord(rec, index, i);
    uint64_t t0 = NowNs();
    int rc = dnc_client_submit(c, rec, answer, kSubmitTimeOutMs);
    uint64_t t1 = NowNs();
    samples[i] = t1 - t0;
    if (rc != DNC_CLIENT_OK) {
      if (res.failed++ == 0) res.firstError = rc;
    } else if (!AnswerMatches(rec, answer)) {
      ++res.wrong;
    }
  }
  res.end = NowNs();
  dnc_client_close(c);
  return (res.failed || res.wrong) ? 1 : 0;
}

struct PhaseResult {
  bool ok = false;
  Stats rt;
  double commandsPerSecond = 0;
  uint64_t commands = 0;
};

PhaseResult RunPhase(uint32_t clients, uint32_t perClient, uint32_t warmup) {
  PhaseResult out;
  const size_t controlBytes = sizeof(PhaseControl);
  const size_t sampleBytes = size_t(clients) * perClient * sizeof(uint64_t);
  auto* ctl = new (MapShared(controlBytes)) PhaseControl{};
  auto* samples = static_cast<uint64_t*>(MapShared(sampleBytes));

  std::vector<pid_t> pids;
  for (uint32_t n = 0; n < clients; ++n) {
    pids.push_back(Fork([=] { return RunClient(ctl, n, samples + size_t(n) * perClient, perClient, warmup); }));
  }
  // All clients start together, after their warm-up, so that they really overlap.
  const uint64_t deadline = NowNs() + uint64_t(kChildTimeOutMs) * 1000000ull;
  uint32_t r;
  while ((r = ctl->ready.load(std::memory_order_acquire)) < clients && NowNs() < deadline) {
    timespec slice{0, 10000000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&ctl->ready), FUTEX_WAIT, r, &slice, nullptr, 0);
  }
  ctl->go.store(1, std::memory_order_release);
  FutexWake(&ctl->go, INT_MAX);

  bool childrenOk = true;
  for (uint32_t n = 0; n < clients; ++n) {
    int rc = Reap(pids[n]);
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
  if (childrenOk) {
    uint64_t first = UINT64_MAX, last = 0;
    for (uint32_t n = 0; n < clients; ++n) {
      first = std::min(first, ctl->results[n].start);
      last = std::max(last, ctl->results[n].end);
    }
    out.commands = uint64_t(clients) * perClient;
    out.commandsPerSecond = last > first ? static_cast<double>(out.commands) * 1e9 / static_cast<double>(last - first) : 0;
    out.rt = Summarise(std::vector<uint64_t>(samples, samples + size_t(clients) * perClient));
    out.ok = true;
  }
  munmap(samples, sampleBytes);
  munmap(ctl, controlBytes);
  return out;
}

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

// ---- private namespace -------------------------------------------------------------------------

std::string gPrefix;
std::string gRegistry;

void SetUpNamespace() {
  gPrefix = "kdbench" + std::to_string(getpid());
  setenv("DNC_OBJECT_PREFIX", gPrefix.c_str(), 1);
  std::string tmpl = (std::filesystem::temp_directory_path() / (gPrefix + "-registry-XXXXXX")).string();
  if (mkdtemp(tmpl.data())) gRegistry = tmpl;
  if (!gRegistry.empty()) setenv("DNC_REGISTRY_ROOT", gRegistry.c_str(), 1);
}

void TearDownNamespace() {
  RemoveAllObjects(gPrefix);
  std::error_code ec;
  if (!gRegistry.empty()) std::filesystem::remove_all(gRegistry, ec);
}

// ---- placements -------------------------------------------------------------------------------

// Where the processes of a measurement run. On one CPU every wake-up is a plain context switch,
// so the figures show what the code costs. Left to the scheduler, a wake-up may have to bring an
// idle CPU back first, which on a virtual machine can cost more than the whole code path and
// flips from run to run; those figures show what a deployment sees.
enum class Placement { OneCpu, Free };

const char* PlacementName(Placement p) { return p == Placement::OneCpu ? "one CPU" : "free"; }

// Runs fn with this process (and so every child forked meanwhile) on the first CPU it may use.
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
    EchoServerProcess server;
    if (!server.Start(static_cast<uint16_t>(cfg.slots))) return;
    r.one = RunPhase(1, cfg.rounds, cfg.warmup);
    if (r.one.ok) r.many = RunPhase(cfg.clients, cfg.perClient, cfg.warmup);
    int rc = server.Stop();
    if (rc != 0) std::fprintf(stderr, "echo server ended with %d\n", rc);
    r.ok = r.one.ok && r.many.ok && rc == 0;
  });
  return r;
}

void PrintRun(const Config& cfg, const RunResult& r) {
  if (r.cpu >= 0) std::printf("placement: one CPU (every process on CPU %d)\n", r.cpu);
  else std::printf("placement: free (left to the scheduler)\n");
  auto line = [](const char* what, const Stats& st, double perSecond) {
    std::printf("  %-28s median %8.2f us   p99 %8.2f us   min %8.2f us", what, Us(st.median), Us(st.p99), Us(st.min));
    if (perSecond > 0) std::printf("   %8.0f commands/s", perSecond);
    std::printf("\n");
  };
  line("futex ping-pong", r.futex, 0);
  if (r.one.ok) line("channel, 1 client", r.one.rt, r.one.commandsPerSecond);
  if (r.many.ok) {
    std::string what = "channel, " + std::to_string(cfg.clients) + " clients";
    line(what.c_str(), r.many.rt, r.many.commandsPerSecond);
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

bool ParseCount(const char* s, uint32_t lo, uint32_t hi, uint32_t& out) {
  if (!s) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

void ParseArgs(int argc, char** argv, Config& cfg) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--quick") {
      cfg.rounds = 2000;
      cfg.perClient = 1000;
      cfg.warmup = 200;
      cfg.probes = 2000;
      continue;
    } else if (a == "--rounds") {
      ok = ParseCount(next, 1, 10000000, cfg.rounds);
    } else if (a == "--per-client") {
      ok = ParseCount(next, 1, 10000000, cfg.perClient);
    } else if (a == "--clients") {
      ok = ParseCount(next, 2, 64, cfg.clients);
    } else if (a == "--slots") {
      ok = ParseCount(next, 1, 1000, cfg.slots);
    } else if (a == "--placement") {
      std::string v = next ? next : "";
      ok = v == "one" || v == "free" || v == "both";
      cfg.oneCpu = v != "free";
      cfg.free = v != "one";
    } else {
      Usage(argv[0]);
      std::exit(a == "-h" || a == "--help" ? 0 : 2);
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad value for %s\n", argv[0], a.c_str());
      std::exit(2);
    }
    ++i;
  }
}

const char* Verdict(bool met) { return met ? "target met" : "target missed"; }

double Ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0; }

double RoundTripRatio(const RunResult& r) { return r.one.ok ? Ratio(r.one.rt.median, r.futex.median) : 0; }
double ThroughputRatio(const RunResult& r) {
  return r.one.ok && r.many.ok && r.one.commandsPerSecond > 0 ? r.many.commandsPerSecond / r.one.commandsPerSecond : 0;
}

const RunResult* Find(const std::vector<RunResult>& runs, Placement p) {
  for (const RunResult& r : runs) {
    if (r.placement == p) return &r;
  }
  return nullptr;
}

// The round trip is judged on one CPU, where it shows the code and not the wake-up of an idle
// CPU; throughput is judged with free placement, the only one where clients can overlap the
// server. The other placement's ratios follow for information.
void PrintSummary(const Config& cfg, const std::vector<RunResult>& runs) {
  const RunResult* rtRun = Find(runs, Placement::OneCpu) ? Find(runs, Placement::OneCpu) : &runs.front();
  const RunResult* tpRun = Find(runs, Placement::Free) ? Find(runs, Placement::Free) : &runs.front();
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

// channel_bench: what a command costs on the shared-memory command channel, measured against a
// raw futex ping-pong between two processes in the same run, so that the ratios do not depend on
// the machine. Everything runs in forked processes: the echo server, one client, then several
// clients at once. The program always exits 0 when the channel worked, whether or not a target
// was met; it exits 1 only when a command failed or came back wrong.
//   channel_bench [--quick] [--rounds N] [--per-client N] [--clients N] [--slots N]

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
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
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/dnc_client.h"
#include "core/dnc_record.h"
#include "core/dnc_server.h"
#include "core/server_thread.h"
#include "platform/shared_memory.h"
#include "platform/win32.h"
#include "sim/echo_server.h"

namespace {

constexpr const char* kServerName = "KD_BENCH_ECHO_SERVER";
constexpr uint32_t kSubmitTimeOutMs = 5000;
constexpr int kChildTimeOutMs = 120000;  // a hung phase must not hang CI

struct Config {
  uint32_t rounds = 20000;     // futex ping-pong and single-client round trips
  uint32_t perClient = 10000;  // commands of each client in the multi-client phase
  uint32_t clients = 4;
  uint32_t slots = 16;
  uint32_t warmup = 1000;
  uint32_t probes = 20000;     // map/unmap and signalling loops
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

// Exit code of the child, 128 + signal, or -1 when it had to be killed.
int Reap(pid_t pid, int timeoutMs = kChildTimeOutMs) {
  for (int waited = 0;; waited += 2) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeoutMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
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
  TSharedMemory map("KD_BENCH_PROBE_CMD_MAP");
  const uint32_t size = CmdListSize(static_cast<uint16_t>(slots));
  if (!map.CreateFileMappingA(size)) return {};
  std::vector<uint64_t> samples;
  samples.reserve(probes);
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < probes + probes / 10; ++i) {
    uint64_t t0 = NowNs();
    if (!map.MapView(size)) return {};
    if (touch) {
      auto* list = static_cast<uint8_t*>(map.GetViewPtr());
      for (uint16_t s = 0; s < slots; ++s) sink = sink + SlotPtr(list, s)[kSlotState];
    }
    map.UnMapView();
    uint64_t t1 = NowNs();
    if (i >= probes / 10) samples.push_back(t1 - t0);
  }
  (void)sink;
  return Summarise(std::move(samples));
}

// How the server reaches a client's completion event for every answer: open the process, fetch
// the event by its handle value, set it, close both.
Stats SignalClientCost(uint32_t probes) {
  HANDLE event = CreateEventA(nullptr, false, false, nullptr);
  if (!event) return {};
  std::vector<uint64_t> samples;
  samples.reserve(probes);
  for (uint32_t i = 0; i < probes + probes / 10; ++i) {
    uint64_t t0 = NowNs();
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, GetCurrentProcessId());
    HANDLE dup = nullptr;
    if (!process || !DuplicateHandle(process, HandleValue(event), GetCurrentProcess(), &dup, 0, false,
                                     DUPLICATE_SAME_ACCESS)) {
      if (process) CloseHandle(process);
      CloseHandle(event);
      return {};
    }
    SetEvent(dup);
    CloseHandle(dup);
    CloseHandle(process);
    uint64_t t1 = NowNs();
    if (i >= probes / 10) samples.push_back(t1 - t0);
  }
  CloseHandle(event);
  return Summarise(std::move(samples));
}

// A bare SetEvent on a handle already open: what signalling could cost.
Stats SetEventCost(uint32_t probes) {
  HANDLE event = CreateEventA(nullptr, false, false, nullptr);
  if (!event) return {};
  std::vector<uint64_t> samples;
  samples.reserve(probes);
  for (uint32_t i = 0; i < probes; ++i) {
    uint64_t t0 = NowNs();
    SetEvent(event);
    uint64_t t1 = NowNs();
    samples.push_back(t1 - t0);
  }
  CloseHandle(event);
  return Summarise(std::move(samples));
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
  if (DIR* d = opendir("/dev/shm")) {
    std::string p = gPrefix + ".";
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, p.size(), p) == 0) shm_unlink(("/" + n).c_str());
    }
    closedir(d);
  }
  std::error_code ec;
  if (!gRegistry.empty()) std::filesystem::remove_all(gRegistry, ec);
}

// ---- command line ------------------------------------------------------------------------------

void Usage(const char* argv0) {
  std::printf(
      "usage: %s [--quick] [--rounds N] [--per-client N] [--clients N] [--slots N]\n"
      "  --quick        few thousand round trips (CI smoke run)\n"
      "  --rounds N     round trips of the ping-pong and of the single client (default 20000)\n"
      "  --per-client N commands of each client in the multi-client phase (default 10000)\n"
      "  --clients N    clients of the multi-client phase, 2..64 (default 4)\n"
      "  --slots N      slots of the server's command list, 1..1000 (default 16)\n",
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

bool ParseArgs(int argc, char** argv, Config& cfg) {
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
  return true;
}

const char* Verdict(bool met) { return met ? "target met" : "target missed"; }

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  ParseArgs(argc, argv, cfg);
  SetUpNamespace();  // before any fork: every process of the run uses the same private names

  std::printf("channel_bench: %u round trips, %u clients x %u commands, %u slots, warm-up %u\n\n", cfg.rounds,
              cfg.clients, cfg.perClient, cfg.slots, cfg.warmup);

  Stats futex = FutexPingPong(cfg.rounds, cfg.warmup);
  std::printf("futex ping-pong (2 processes)   median %8.2f us   p99 %8.2f us   min %8.2f us\n", Us(futex.median),
              Us(futex.p99), Us(futex.min));

  EchoServerProcess server;
  if (!server.Start(static_cast<uint16_t>(cfg.slots))) {
    TearDownNamespace();
    return 1;
  }
  PhaseResult one = RunPhase(1, cfg.rounds, cfg.warmup);
  PhaseResult many = one.ok ? RunPhase(cfg.clients, cfg.perClient, cfg.warmup) : PhaseResult{};
  int serverRc = server.Stop();
  if (serverRc != 0) std::fprintf(stderr, "echo server ended with %d\n", serverRc);

  if (one.ok) {
    std::printf("channel, 1 client               median %8.2f us   p99 %8.2f us   min %8.2f us   %9.0f commands/s\n",
                Us(one.rt.median), Us(one.rt.p99), Us(one.rt.min), one.commandsPerSecond);
  }
  if (many.ok) {
    std::printf("channel, %u clients              median %8.2f us   p99 %8.2f us   min %8.2f us   %9.0f commands/s\n",
                cfg.clients, Us(many.rt.median), Us(many.rt.p99), Us(many.rt.min), many.commandsPerSecond);
  }

  Stats mapOnly = MapUnmapCost(cfg.slots, cfg.probes, false);
  Stats mapTouch = MapUnmapCost(cfg.slots, cfg.probes, true);
  Stats signal = SignalClientCost(cfg.probes);
  Stats setEvent = SetEventCost(cfg.probes);
  TearDownNamespace();

  std::printf("\ncosts inside a round trip (this process, medians)\n");
  std::printf("  map + unmap of the list (%u bytes)              %8.2f us\n", CmdListSize(static_cast<uint16_t>(cfg.slots)),
              Us(mapOnly.median));
  std::printf("  map + scan of the slot states + unmap            %8.2f us\n", Us(mapTouch.median));
  std::printf("  answer signal: open process, duplicate event,\n"
              "    set, close both                                %8.2f us\n", Us(signal.median));
  std::printf("  set of an event already open                     %8.2f us\n", Us(setEvent.median));
  if (one.ok && one.rt.median) {
    // The server maps the list for the GetCommand that finds the command, for SendAnswer and for
    // the GetCommand that finds the list empty again.
    const double rt = static_cast<double>(one.rt.median);
    std::printf("  share of the 1-client median round trip: 3 x map/scan/unmap %5.1f %%, answer signal %5.1f %%\n",
                300.0 * static_cast<double>(mapTouch.median) / rt, 100.0 * static_cast<double>(signal.median) / rt);
  }

  std::printf("\nsummary\n");
  bool ok = one.ok && many.ok && serverRc == 0;
  if (one.ok && futex.median) {
    double r = static_cast<double>(one.rt.median) / static_cast<double>(futex.median);
    std::printf("round trip ratio (channel 1 client / futex ping-pong): %.2f (target <= 2.00) %s\n", r,
                Verdict(r <= 2.0));
  } else {
    std::printf("round trip ratio (channel 1 client / futex ping-pong): not measured\n");
  }
  if (one.ok && many.ok && one.commandsPerSecond > 0) {
    double r = many.commandsPerSecond / one.commandsPerSecond;
    std::printf("throughput ratio (%u clients / 1 client): %.2f (target >= 1.00) %s\n", cfg.clients, r,
                Verdict(r >= 1.0));
  } else {
    std::printf("throughput ratio (%u clients / 1 client): not measured\n", cfg.clients);
  }
  if (!ok) std::printf("channel failed: see the messages above\n");
  return ok ? 0 : 1;
}

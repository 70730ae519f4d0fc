// udp_bench: what one DNC command costs through the UDP server (client, command channel, dncudp,
// a datagram over loopback to a module node of dncnodesim, and back), measured against the sum of
// its two raw parts in the same run: a futex ping-pong between two processes, the least a channel
// round trip can cost, and a UDP request/answer between two processes over loopback, the least
// the datagram exchange can cost. The server and the nodes are the real programs, started by the
// benchmark with a registry root and object prefix of its own. Exits 0 whenever the server
// worked, whether or not a target was met; 1 when a command failed or came back wrong, or a
// program did not start or stop cleanly.
//   udp_bench [--quick] [--rounds N] [--per-client N] [--clients N] [--blocks N] [--placement P]

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "client/dnc_client.h"
#include "core/dnc_record.h"
#include "platform/registry_settings.h"

#ifndef DNCUDP_PROGRAM
#error "DNCUDP_PROGRAM must name the dncudp program"
#endif
#ifndef DNCNODESIM_PROGRAM
#error "DNCNODESIM_PROGRAM must name the dncnodesim program"
#endif

namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr const char* kServer = "KD_UDP_DNC_SERVER";
constexpr const char* kServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
constexpr uint16_t kModulePort = 31232;
constexpr uint8_t kCnc = 1;
constexpr uint8_t kAxis = 1;           // module 1:1, Id 0 at 127.0.0.2
constexpr uint8_t kModuleAddress = 2;  // Id + 2, echoed by the node into record byte 4
constexpr uint8_t kRemoteMode = 1;     // dncnodesim starts every axis in it
constexpr double kRoundTripTarget = 1.50;
constexpr double kThroughputTarget = 0.95;
constexpr int kStartTimeOutMs = 10000;

constexpr const char* kHostFile =
    "[C1A1]\nId=0\nIp=127.0.0.2\n"
    "[C1A2]\nId=1\nIp=127.0.0.2\n";

struct Config {
  uint32_t rounds = 20000;    // ping-pongs, raw UDP and single-client round trips, channel probe
  uint32_t perClient = 5000;  // commands of each client in the multi-client phase
  uint32_t clients = 4;
  uint32_t blocks = 10;       // every measurement comes in this many interleaved blocks
  uint32_t warmup = 1000;     // spread over the blocks
  bool oneCpu = true;
  bool free = true;
};


// ---- what the clients send ---------------------------------------------------------------------

// LeseStatus / S_Get_Betriebsart of 1:1: one datagram of 8 bytes out, 10 bytes back.
void FillModeRead(uint8_t* rec, uint32_t, uint32_t) {
  std::memset(rec, 0, DNC_RECORD_SIZE);
  rec[0] = CMD_DNC_COMMAND;
  rec[1] = 0xFF;  // the server must set it to Ok
  rec[3] = kCnc;
  rec[4] = kAxis;
  rec[6] = LeseStatus;
  rec[8] = S_Get_Betriebsart;
  rec[9] = 1;
}

// Record offsets: 1 status, 4 the echoed module address, 5 answering axis, 10 the mode.
bool ModeAnswerRight(const uint8_t* rec, const uint8_t* answer) {
  return answer[0] == rec[0] && answer[1] == ST_OK && answer[4] == kModuleAddress && answer[5] == kAxis &&
         answer[6] == LeseStatus && answer[10] == kRemoteMode;
}

// LadeFunktion / F_Set_Terminal_Mode, which dncudp answers Ok without a datagram: the channel and
// the server's dispatch alone.
void FillTerminalMode(uint8_t* rec, uint32_t, uint32_t) {
  FillModeRead(rec, 0, 0);
  rec[6] = LadeFunktion;
  rec[8] = F_Set_Terminal_Mode;
}

bool TerminalModeAnswerRight(const uint8_t* rec, const uint8_t* answer) {
  return answer[1] == ST_OK && std::memcmp(answer + 2, rec + 2, DNC_RECORD_SIZE - 2) == 0;
}

const Workload kModeReadWork{FillModeRead, ModeAnswerRight};
const Workload kChannelOnlyWork{FillTerminalMode, TerminalModeAnswerRight};

// ---- the raw UDP exchange ----------------------------------------------------------------------

int LoopbackSocket(sockaddr_in& bound) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  timeval limit{5, 0};  // a lost datagram must not hang the run
  if (bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Round trips as the parent sees them: 8 bytes to a child process on another socket, which sends
// 10 bytes back to where they came from, the sizes of the benchmark's exchange. Both sockets are
// on 127.0.0.1 with ports of the system's choice. Plain: blocking receives on both sides, the
// floor. likePrograms: both wait the way the programs do, the parent with poll and a receive that
// does not block (the server's socket), the child with poll on its socket and a wake-up eventfd,
// then receiving until the socket is empty (the node's thread). The samples; empty on failure.
std::vector<uint64_t> UdpPingPong(uint32_t rounds, uint32_t warmup, bool likePrograms) {
  sockaddr_in mine{}, peer{};
  const int a = LoopbackSocket(mine);
  const int b = LoopbackSocket(peer);
  if (a < 0 || b < 0) {
    std::perror("udp socket");
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    return {};
  }
  const uint32_t total = warmup + rounds;
  pid_t child = Fork([a, b, total, likePrograms] {
    close(a);
    uint8_t buf[64];
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (uint32_t i = 0; i < total;) {
      if (likePrograms) {
        pollfd fds[2] = {{b, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, 5000) <= 0) return 1;
      }
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(b, buf, sizeof buf, likePrograms ? MSG_DONTWAIT : 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && likePrograms && errno == EAGAIN) break;
        if (n != 8) return 1;
        buf[3] = buf[5];  // the answer carries the request's sequence byte
        if (sendto(b, buf, 10, 0, reinterpret_cast<sockaddr*>(&from), len) != 10) return 1;
        ++i;
        if (!likePrograms) break;
      }
    }
    close(wake);
    return 0;
  });
  close(b);
  std::vector<uint64_t> samples;
  samples.reserve(rounds);
  uint8_t request[8] = {0x00, 0x7A, kModuleAddress, 1, LeseStatus, 0, S_Get_Betriebsart, 1};
  uint8_t answer[64];
  bool ok = true;
  for (uint32_t i = 0; i < total && ok; ++i) {
    request[5] = static_cast<uint8_t>(i);
    const uint64_t t0 = NowNs();
    ok = sendto(a, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == sizeof request;
    if (ok && likePrograms) {
      pollfd p{a, POLLIN, 0};
      ok = poll(&p, 1, 5000) == 1;
    }
    ok = ok && recv(a, answer, sizeof answer, likePrograms ? MSG_DONTWAIT | MSG_TRUNC : 0) == 10 &&
         answer[3] == request[5];
    const uint64_t t1 = NowNs();
    if (i >= warmup) samples.push_back(t1 - t0);
  }
  close(a);
  if (!ok) std::fprintf(stderr, "raw UDP exchange failed: %s\n", std::strerror(errno));
  if (WaitChild(child, kChildTimeOutMs) != 0) ok = false;
  if (!ok) samples.clear();
  return samples;
}

// ---- the programs ------------------------------------------------------------------------------

// Context switches of all the threads of a process so far: voluntary (it blocked) and
// involuntary (it was preempted).
struct Switches {
  uint64_t voluntary = 0, involuntary = 0;
};
Switches ContextSwitches(pid_t pid) {
  Switches s;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string key;
    uint64_t value = 0;
    while (f >> key) {
      if (key == "voluntary_ctxt_switches:" && f >> value) s.voluntary += value;
      else if (key == "nonvoluntary_ctxt_switches:" && f >> value) s.involuntary += value;
    }
  }
  return s;
}

// The programs die with the benchmark and run on the CPUs of the placement in force.
constexpr ChildOptions kProgramOptions{.dieWithParent = true};

// Host file and registry values of the run: the server finds its host file and writes its DNC
// trace (never started here) in the run's directory.
bool WriteSettings(const fs::path& dir) {
  const fs::path hosts = dir / "KD_HOSTS.INI";
  std::ofstream(hosts) << kHostFile;
  TRegistrySettings reg;
  return reg.OpenKey(kServerKey, true) == ERROR_SUCCESS &&
         reg.WriteString("HostFileName", hosts.string()) == ERROR_SUCCESS &&
         reg.WriteString("LogFile", (dir / "TraceUdp.TXT").string()) == ERROR_SUCCESS &&
         reg.WriteInteger("DncTimeOut", 1000) == ERROR_SUCCESS;
}

// ---- runs --------------------------------------------------------------------------------------

// Context switches of the client processes reaped so far.
Switches ClientSwitches() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return {static_cast<uint64_t>(u.ru_nvcsw), static_cast<uint64_t>(u.ru_nivcsw)};
}

// Context switches per command of a phase, of dncudp and of its clients.
struct SwitchRate {
  Switches server, clients;
  uint64_t commands = 0;
  void Add(const Switches& serverBefore, const Switches& serverAfter,
           const Switches& clientsBefore, const Switches& clientsAfter, uint64_t n) {
    server.voluntary += serverAfter.voluntary - serverBefore.voluntary;
    server.involuntary += serverAfter.involuntary - serverBefore.involuntary;
    clients.voluntary += clientsAfter.voluntary - clientsBefore.voluntary;
    clients.involuntary += clientsAfter.involuntary - clientsBefore.involuntary;
    commands += n;
  }
  double Per(uint64_t n) const { return commands ? static_cast<double>(n) / static_cast<double>(commands) : 0; }
};

struct RunResult {
  Placement placement;
  int cpu = -1;
  Stats futex, rawUdp, rawUdpPoll;
  PhaseResult one, many, channel;
  SwitchRate oneSwitches, manySwitches;
  bool ok = false;
};

// The four measurements of a block, in an order that flips from block to block: the machine
// drifts by more than the figures differ within a few seconds, and so the drift falls on all.
RunResult Measure(const Config& cfg, Placement placement, const fs::path& dir) {
  RunResult r;
  r.placement = placement;
  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks);
  const uint32_t perClient = PerBlock(cfg.perClient, cfg.blocks);
  const uint32_t warmup = PerBlock(cfg.warmup, cfg.blocks);
  const std::string tag = placement == Placement::OneCpu ? "one" : "free";
  bool served = false;
  WithPlacement(placement, r.cpu, [&] {
    TestProgram nodes, server;
    // The nodes print this line once every socket is bound.
    if (!nodes.Start(DNCNODESIM_PROGRAM, {"--hosts", (dir / "KD_HOSTS.INI").string()},
                     (dir / ("nodes-" + tag + ".log")).string(), kProgramOptions) ||
        !nodes.WaitForLog("serving until SIGINT or SIGTERM\n", kStartTimeOutMs)) {
      std::fprintf(stderr, "dncnodesim did not start:\n%s\n", nodes.Log().c_str());
      return;
    }
    // The nodes hold 127.0.0.2; the server's socket goes to 127.0.0.1, both on port 31232.
    if (!server.Start(DNCUDP_PROGRAM, {"--bind=127.0.0.1"}, (dir / ("dncudp-" + tag + ".log")).string(),
                      kProgramOptions) ||
        !server.WaitUntil([] { return dnc_client_server_alive(kServer); }, kStartTimeOutMs)) {
      std::fprintf(stderr, "dncudp did not start:\n%s\n", server.Log().c_str());
      return;
    }
    std::vector<Stats> futex, raw, rawPoll;
    std::vector<PhaseResult> one, many, channel;
    bool ok = true;
    for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
      for (int k = 0; k < 4 && ok; ++k) {
        switch (b % 2 == 0 ? k : 3 - k) {
          case 0:
            futex.push_back(FutexPingPong(perBlock, warmup));
            ok = futex.back().median > 0;
            break;
          case 1: {
            std::vector<uint64_t> plain = UdpPingPong(perBlock, warmup, false);
            std::vector<uint64_t> polled = UdpPingPong(perBlock, warmup, true);
            ok = !plain.empty() && !polled.empty();
            raw.push_back(Summarise(std::move(plain)));
            rawPoll.push_back(Summarise(std::move(polled)));
            break;
          }
          case 2: {
            const Switches before = ContextSwitches(server.Pid()), clientsBefore = ClientSwitches();
            one.push_back(RunPhase(kServer, 1, perBlock, warmup, kModeReadWork));
            r.oneSwitches.Add(before, ContextSwitches(server.Pid()), clientsBefore, ClientSwitches(), perBlock + warmup);
            channel.push_back(RunPhase(kServer, 1, perBlock, warmup, kChannelOnlyWork));
            ok = one.back().ok && channel.back().ok;
            break;
          }
          case 3: {
            const Switches before = ContextSwitches(server.Pid()), clientsBefore = ClientSwitches();
            many.push_back(RunPhase(kServer, cfg.clients, perClient, warmup, kModeReadWork));
            r.manySwitches.Add(before, ContextSwitches(server.Pid()), clientsBefore, ClientSwitches(),
                               uint64_t(cfg.clients) * (perClient + warmup));
            ok = many.back().ok;
            break;
          }
        }
      }
    }
    const int serverRc = server.Stop(SIGTERM, 10000);
    const int nodesRc = nodes.Stop(SIGTERM, 10000);
    if (serverRc != 0) std::fprintf(stderr, "dncudp ended with %d:\n%s\n", serverRc, server.Log().c_str());
    if (nodesRc != 0) std::fprintf(stderr, "dncnodesim ended with %d:\n%s\n", nodesRc, nodes.Log().c_str());
    served = serverRc == 0 && nodesRc == 0;
    if (!ok) return;
    r.futex = CombineStats(futex);
    r.rawUdp = CombineStats(raw);
    r.rawUdpPoll = CombineStats(rawPoll);
    r.one = Combine(one);
    r.many = Combine(many);
    r.channel = Combine(channel);
    UseBlockMedians(r.one, one);
    UseBlockMedians(r.many, many);
    UseBlockMedians(r.channel, channel);
  });
  r.ok = served && r.one.ok && r.many.ok && r.channel.ok && r.rawUdp.median > 0;
  return r;
}

void PrintRun(const Config& cfg, const RunResult& r) {
  PrintPlacement(r.cpu);
  PrintStatsLine("futex ping-pong", r.futex, 0);
  PrintStatsLine("raw UDP request/answer", r.rawUdp, 0);
  PrintStatsLine("raw UDP, waiting as programs", r.rawUdpPoll, 0);
  if (r.channel.ok) PrintStatsLine("channel only (no datagram)", r.channel.rt, r.channel.commandsPerSecond);
  if (r.one.ok) PrintStatsLine("udp round trip, 1 client", r.one.rt, r.one.commandsPerSecond);
  if (r.many.ok) {
    const std::string what = "udp round trip, " + std::to_string(cfg.clients) + " clients";
    PrintStatsLine(what.c_str(), r.many.rt, r.many.commandsPerSecond);
  }
  if (r.one.ok && r.many.ok) {
    auto rates = [](const char* who, const SwitchRate& one, const SwitchRate& many, const Switches SwitchRate::*part,
                    uint32_t clients) {
      std::printf("  %-28s 1 client %.2f / %.2f, %u clients %.2f / %.2f\n", who, one.Per((one.*part).voluntary),
                  one.Per((one.*part).involuntary), clients, many.Per((many.*part).voluntary),
                  many.Per((many.*part).involuntary));
    };
    std::printf("  context switches per command (blocked / preempted):\n");
    rates("  dncudp", r.oneSwitches, r.manySwitches, &SwitchRate::server, cfg.clients);
    rates("  clients", r.oneSwitches, r.manySwitches, &SwitchRate::clients, cfg.clients);
  }
  std::printf("\n");
}

// Where the time of the 1-client round trip goes: the channel with the server's dispatch (the
// command that sends no datagram), and the datagram exchange, the rest, against its raw floor and
// against raw datagrams waited for the way the programs wait.
void PrintShares(const RunResult& r) {
  if (!r.one.ok || !r.channel.ok || r.one.rt.median == 0) return;
  const double rt = static_cast<double>(r.one.rt.median);
  const double channel = static_cast<double>(r.channel.rt.median);
  const double exchange = rt - channel;
  const double raw = static_cast<double>(r.rawUdp.median);
  const double polled = static_cast<double>(r.rawUdpPoll.median);
  const double futex = static_cast<double>(r.futex.median);
  auto line = [rt](const char* what, double ns, bool share) {
    std::printf("  %-58s %7.2f us", what, ns / 1000);
    if (share) std::printf("  %3.0f %%", 100 * ns / rt);
    std::printf("\n");
  };
  std::printf("where the udp round trip goes (%s, medians)\n", PlacementName(r.placement));
  line("command channel and server dispatch (no datagram)", channel, true);
  line("datagram exchange (the rest)", exchange, true);
  line("  raw UDP request/answer", raw, false);
  line("  added by waiting as the programs do (poll, drain)", polled - raw, false);
  line("  added by the code of server, node and simulated axis", exchange - polled, false);
  std::printf("  channel / futex ping-pong %.2f, exchange / raw UDP %.2f\n\n", futex > 0 ? channel / futex : 0,
              raw > 0 ? exchange / raw : 0);
}

// ---- command line ------------------------------------------------------------------------------

void Usage(const char* argv0) {
  std::printf(
      "usage: %s [--quick] [--rounds N] [--per-client N] [--clients N] [--blocks N] [--placement P]\n"
      "  --quick        a few thousand round trips (CI smoke run)\n"
      "  --rounds N     round trips of the ping-pongs, the single client and the channel probe\n"
      "                 (default 20000)\n"
      "  --per-client N commands of each client in the multi-client phase (default 5000)\n"
      "  --clients N    clients of the multi-client phase, 2..64 (default 4)\n"
      "  --blocks N     interleaved blocks every measurement is split into, 1..1000 (default 10)\n"
      "  --placement P  one (every process on one CPU), free (scheduler's choice) or both (default)\n"
      "Both targets are judged on one CPU.\n"
      "Binds UDP port 31232 on 127.0.0.1 and 127.0.0.2: run nothing else on it meanwhile.\n",
      argv0);
}

void ParseArgs(int argc, char** argv, Config& cfg) {
  ParseBenchArgs(argc, argv,
                 {{"--rounds", &cfg.rounds, 1, 10000000},
                  {"--per-client", &cfg.perClient, 1, 10000000},
                  {"--clients", &cfg.clients, 2, 64},
                  {"--blocks", &cfg.blocks, 1, 1000}},
                 [&] {
                   cfg.rounds = 2000;
                   cfg.perClient = 500;
                   cfg.blocks = 4;
                   cfg.warmup = 200;
                 },
                 cfg.oneCpu, cfg.free, Usage);
}

// ---- summary -----------------------------------------------------------------------------------

double RoundTripRatio(const RunResult& r) {
  const uint64_t floor = r.futex.median + r.rawUdp.median;
  return r.one.ok && r.futex.median && r.rawUdp.median ? Ratio(r.one.rt.median, floor) : 0;
}
double ThroughputRatio(const RunResult& r) {
  return r.one.ok && r.many.ok && r.one.commandsPerSecond > 0 ? r.many.commandsPerSecond / r.one.commandsPerSecond : 0;
}

// Both figures are judged on one CPU: there every wake-up is a plain context switch, and the
// round trip has four of them beyond the raw parts' (client, server thread, node thread, server
// thread, client), each of which, left to the scheduler, may wait for an idle virtual CPU to come
// back. The other placement's figures follow for information.
void PrintSummary(const Config& cfg, const std::vector<RunResult>& runs) {
  const RunResult* judged = FindRun(runs, Placement::OneCpu) ? FindRun(runs, Placement::OneCpu) : &runs.front();
  const char* where = PlacementName(judged->placement);
  // Judged as printed, so that a line never says 1.00 and "missed" at once.
  auto shown = [](double v) { return std::round(v * 100) / 100; };
  const double rt = shown(RoundTripRatio(*judged));
  if (rt > 0) {
    std::printf("udp round trip / (futex + raw udp): %.2f (target <= %.2f) %s   [%s]\n", rt, kRoundTripTarget,
                Verdict(rt <= kRoundTripTarget), where);
  } else {
    std::printf("udp round trip / (futex + raw udp): not measured\n");
  }
  const double tp = shown(ThroughputRatio(*judged));
  if (tp > 0) {
    std::printf("throughput %u clients / 1 client: %.2f (target >= %.2f) %s   [%s]\n", cfg.clients, tp,
                kThroughputTarget, Verdict(tp >= kThroughputTarget), where);
  } else {
    std::printf("throughput %u clients / 1 client: not measured\n", cfg.clients);
  }
  for (const RunResult& r : runs) {
    if (&r == judged) continue;
    std::printf("for information: udp round trip / (futex + raw udp) %.2f, throughput %u clients / 1 client %.2f   [%s]\n",
                RoundTripRatio(r), cfg.clients, ThroughputRatio(r), PlacementName(r.placement));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  ParseArgs(argc, argv, cfg);
  const UdpPortLock portLock;  // a test run of another build tree waits until this run is done
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    if (!UdpPortFree(address, kModulePort)) {
      std::fprintf(stderr, "udp_bench: %s:%u is taken by another program\n", address, unsigned{kModulePort});
      return 1;
    }
  }
  SetUpNamespace();  // before any fork: every process of the run uses the same private names
  std::error_code ec;
  std::string dir = (fs::temp_directory_path(ec) / (NamespacePrefix() + "-udp-XXXXXX")).string();
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    TearDownNamespace();
    return 1;
  }
  if (!WriteSettings(dir)) {
    std::fprintf(stderr, "udp_bench: the registry values could not be written\n");
    fs::remove_all(dir, ec);
    TearDownNamespace();
    return 1;
  }

  std::printf("udp_bench: %u round trips in %u interleaved blocks (warm-up %u each) of the futex ping-pong, the raw UDP "
              "request/answer, the channel alone and the udp round trip; %u clients x %u commands; "
              "LeseStatus/S_Get_Betriebsart to axis %u:%u on 127.0.0.2; round trips are the median of the blocks' "
              "medians, commands/s the median of the blocks'\n\n",
              cfg.blocks * PerBlock(cfg.rounds, cfg.blocks), cfg.blocks, PerBlock(cfg.warmup, cfg.blocks), cfg.clients,
              cfg.blocks * PerBlock(cfg.perClient, cfg.blocks), kCnc, kAxis);

  std::vector<RunResult> runs;
  if (cfg.oneCpu) runs.push_back(Measure(cfg, Placement::OneCpu, dir));
  if (cfg.free) runs.push_back(Measure(cfg, Placement::Free, dir));
  fs::remove_all(dir, ec);
  TearDownNamespace();
  for (const RunResult& r : runs) PrintRun(cfg, r);
  for (const RunResult& r : runs) PrintShares(r);

  std::printf("summary\n");
  PrintSummary(cfg, runs);
  bool ok = true;
  for (const RunResult& r : runs) ok = ok && r.ok;
  if (!ok) std::printf("udp_bench failed: see the messages above\n");
  return ok ? 0 : 1;
}

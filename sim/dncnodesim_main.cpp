// dncnodesim: the Ethernet side of the UDP server without hardware. Reads the same host file as
// the server and serves every module of it as a simulated axis: one module node per loopback
// address of the file (UDP port 31232), and optionally a routing computer on a given port that
// reaches every module of the file by CNC and axis. Runs until SIGINT/SIGTERM.
//   dncnodesim --hosts FILE [--port PORT] [--routing [ADDR:]PORT] [--fault NODE:KIND[=N]]...
//              [--verbose]

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/module_number.h"
#include "platform/event_loop.h"
#include "platform/option_parser.h"
#include "sim/module_node.h"
#include "sim/routing_node.h"

namespace {

void Usage(FILE* f, const char* self) {
  std::fprintf(
      f,
      "usage: %s --hosts FILE [--port PORT] [--routing [ADDR:]PORT] [--fault NODE:KIND[=N]]...\n"
      "          [--verbose]\n"
      "  --hosts FILE       host file as the server reads it (sections C<cnc>A<axis>, Id, Ip);\n"
      "                     a node is served for every loopback address (127.x.y.z) in it\n"
      "  --port PORT        UDP port of the module nodes (default 31232)\n"
      "  --routing [ADDR:]PORT\n"
      "                     also serve a routing computer there (address default 127.0.0.1),\n"
      "                     reaching every module of the file by CNC and axis\n"
      "  --fault NODE:KIND[=N]\n"
      "                     NODE is a node address (127.0.0.2), 'routing' or 'all'; KIND is\n"
      "       drop-every=N    every Nth request is lost\n"
      "       drop-next=N     the next N requests are lost\n"
      "       drop-answers    lost requests reach the module, only the answer is lost\n"
      "       delay=MS        every answer leaves MS milliseconds late\n"
      "       duplicate[=N]   N extra copies of every answer (default 1, at most 100)\n"
      "       wrong-seq[=N]   the next N answers (default: all) carry a wrong sequence byte\n"
      "       wrong-length[=N] the next N answers (default: all) have a wrong length\n"
      "       length-delta=D  data bytes added by wrong-length (default -1)\n"
      "       foreign[=N]     the next N answers (default: all) come from another address\n"
      "                       (the node address with its second field changed: 127.1.0.2)\n"
      "       stray-first     wrong-seq and foreign answers precede the right answer\n"
      "       type-bit7       answers carry the DNC type with bit 7 set\n"
      "       random=P        P %% of requests (0..100) meet one fault drawn at random: lost\n"
      "                       request or answer, copies, a stray of wrong sequence or foreign\n"
      "                       source before the answer, a wrong length, or a delay\n"
      "       random-delay=MS longest random delay (default 0: no delays drawn)\n"
      "       seed=N          seed of the random faults (default 1)\n"
      "  -v, --verbose      print every datagram in and out\n",
      self);
}

// The explicit empty check is needed because strtol on "" leaves end at the terminator and would
// pass as 0. Otherwise the whole text must be a decimal in min..max.
bool ParseNumber(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// Applies one KIND[=N] to the faults; false when the kind or its value is not understood.
bool ApplyFault(const std::string& text, TSimNodeFaults& f) {
  const size_t eq = text.find('=');
  const std::string kind = text.substr(0, eq);
  // A value is parsed before the kind is matched: "length-delta" takes -255..255, every other kind
  // 0..0xFFFFFFFE.
  const bool hasValue = eq != std::string::npos;
  long n = 0;
  if (hasValue && !ParseNumber(text.substr(eq + 1), kind == "length-delta" ? -255 : 0,
                               kind == "length-delta" ? 255 : 0xFFFFFFFEL, n)) {
    return false;
  }
  // Without a value the count is kSimFaultAlways, which the counted kinds read as every answer
  // (Count prints it as "all").
  const uint32_t count = hasValue ? static_cast<uint32_t>(n) : kSimFaultAlways;
  // Each kind either needs a value (drop-every, drop-next, delay, length-delta, random,
  // random-delay, seed), takes none (drop-answers, stray-first, type-bit7) or takes either
  // (duplicate, wrong-seq, wrong-length, foreign). "drop-every" without a number and
  // "duplicate=101" are refused; "wrong-seq" alone hits every answer; a value of 0 turns a fault
  // off.
  if (kind == "drop-every" && hasValue)
    f.dropEvery = count;
  else if (kind == "drop-next" && hasValue)
    f.dropNext = count;
  else if (kind == "drop-answers" && !hasValue)
    f.dropAnswers = true;
  else if (kind == "delay" && hasValue)
    f.delayMs = count;
  else if (kind == "duplicate" && (!hasValue || n <= 100))
    f.duplicates = hasValue ? count : 1;
  else if (kind == "wrong-seq")
    f.wrongSequence = count;
  else if (kind == "wrong-length")
    f.wrongLength = count;
  else if (kind == "length-delta" && hasValue)
    f.lengthDelta = static_cast<int>(n);
  else if (kind == "foreign")
    f.foreignSource = count;
  else if (kind == "stray-first" && !hasValue)
    f.strayFirst = true;
  else if (kind == "type-bit7" && !hasValue)
    f.typeBit7 = true;
  else if (kind == "random" && hasValue && n <= 100)
    f.randomPercent = count;
  else if (kind == "random-delay" && hasValue)
    f.randomDelayMs = count;
  else if (kind == "seed" && hasValue)
    f.randomSeed = count;
  else
    return false;
  return true;
}

std::string Count(uint32_t n) { return n == kSimFaultAlways ? "all" : std::to_string(n); }

// Comma-separated text of the set faults, empty when none is set. drop-answers and stray-first are
// named only when a fault they change is set too, e.g. "drops lose answers only" needs a
// drop-every or drop-next.
std::string DescribeFaults(const TSimNodeFaults& f) {
  std::string s;
  auto add = [&s](const std::string& item) { s += (s.empty() ? "" : ", ") + item; };
  if (f.dropEvery) add("drop every " + std::to_string(f.dropEvery) + ". request");
  if (f.dropNext) add("drop next " + Count(f.dropNext) + " requests");
  if (f.dropAnswers && (f.dropEvery || f.dropNext)) add("drops lose answers only");
  if (f.delayMs) add("delay " + std::to_string(f.delayMs) + " ms");
  if (f.duplicates) add(std::to_string(f.duplicates) + " duplicate(s)");
  if (f.wrongSequence) add("wrong sequence on " + Count(f.wrongSequence) + " answers");
  if (f.wrongLength)
    add("length " + std::to_string(f.lengthDelta) + " on " + Count(f.wrongLength) + " answers");
  if (f.foreignSource) add("foreign source on " + Count(f.foreignSource) + " answers");
  if (f.strayFirst && (f.wrongSequence || f.foreignSource)) add("strays before the right answer");
  if (f.typeBit7) add("type with bit 7");
  if (f.randomPercent)
    add("random faults on " + std::to_string(f.randomPercent) + " % of requests (seed " +
        std::to_string(f.randomSeed) + (f.randomDelayMs ? ", delays up to " + std::to_string(f.randomDelayMs) + " ms" : std::string()) + ")");
  return s;
}

std::string Describe(const TModuleHostEntry& e) {
  return FormatModuleName(e.ModuleNumber) + " at " + FormatIpAddress(e.IpAddress) + " Id " +
         std::to_string(e.Id);
}

// An empty routing text means no routing computer; the port defaults to the module nodes' UDP
// port.
struct Options {
  std::string hosts, routing;
  long port = kDncUdpPort;
  bool verbose = false;
  std::vector<std::string> faults;
};

// The command line into o; an exit code when the program is to end at once.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  std::string port;
  TOptionParser cl(argv[0]);
  cl.Value("--hosts", o.hosts);
  cl.Value("--port", port);
  cl.Value("--routing", o.routing);
  cl.Values("--fault", o.faults);
  cl.Flag("-v,--verbose", o.verbose);
  if (auto exit = cl.ParseOrExit(argc, argv, [argv](FILE* f) { Usage(f, argv[0]); })) return exit;
  // A port given must be 1..65535; a bad one ends with 2 before the host file is looked at.
  if (!port.empty() && !ParseNumber(port, 1, 65535, o.port)) {
    std::fprintf(stderr, "%s: bad port %s\n", argv[0], port.c_str());
    return 2;
  }
  if (o.hosts.empty()) {
    Usage(stderr, argv[0]);
    return 2;
  }
  return std::nullopt;
}

// --routing [ADDR:]PORT; false with a message when it is not that.
bool ParseRouting(const std::string& routing, const char* self, uint32_t& address, long& port) {
  address = kLoopbackAddress;
  port = 0;
  if (routing.empty()) return true;
  const size_t colon = routing.rfind(':');
  const std::string portText = colon == std::string::npos ? routing : routing.substr(colon + 1);
  if ((colon != std::string::npos && !ParseIpAddress(routing.substr(0, colon), address)) ||
      !IsLoopbackAddress(address) || !ParseNumber(portText, 1, 65535, port)) {
    std::fprintf(stderr, "%s: --routing wants [127.x.y.z:]PORT, not %s\n", self, routing.c_str());
    return false;
  }
  return true;
}

// The host file as the server reads it; false with a message when it is missing or does not load.
bool PlanFromHostFile(const std::string& hosts, const char* self, TSimHostPlan& plan) {
  // The server takes a missing host file for an empty list; here that is surely a typing error.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(hosts, ec)) {
    std::fprintf(stderr, "%s: no host file %s\n", self, hosts.c_str());
    return false;
  }
  int loadResult = 0;
  TModuleDataBase list(hosts.c_str(), loadResult);
  // The message gives both the load result and that result plus 10, the number the server's Init
  // reports for the same file, and the failed section when the list names one.
  if (loadResult != LOAD_OK) {
    const std::string section = list.GetFailedSection();
    std::fprintf(stderr, "%s: host file %s does not load: %s%s (result %d, as the server's Init reports %d)\n",
                 self, hosts.c_str(), ModuleLoadResultText(loadResult),
                 section.empty() ? "" : (", at section [" + section + "]").c_str(), loadResult, 10 + loadResult);
    return false;
  }
  plan = PlanHostList(list);
  return true;
}

// The module nodes of the plan and the routing computer, all on one bus of simulated axes.
struct Nodes {
  TSimModuleBus bus;
  std::vector<std::unique_ptr<TSimModuleNode>> modules;
  std::unique_ptr<TSimRoutingNode> router;
  std::vector<TSimUdpNode*> all;

  // Every planned module is found on the bus, set to BA_REMOTE and given a running terminal. The
  // router is made only with --routing, and all holds the module nodes in order with the router
  // last, the order in which faults are applied, nodes started and stats printed.
  Nodes(const TSimHostPlan& plan, const Options& o, uint32_t routingAddress, long routingPort) {
    modules = CreateModuleNodes(plan, bus, static_cast<uint16_t>(o.port));
    for (uint16_t number : plan.modules) {
      TSimAxisModule* m = bus.Find(CncOfModuleNumber(number), AxisOfModuleNumber(number));
      m->SetMode(BA_REMOTE);
      m->StartTerminal();  // echo and prompt, so that dncctl term shows the axis answering
    }
    if (!o.routing.empty()) {
      router = std::make_unique<TSimRoutingNode>(bus, static_cast<uint16_t>(routingPort), routingAddress);
    }
    for (auto& n : modules) all.push_back(n.get());
    if (router) all.push_back(router.get());
  }
};

// Every --fault NODE:KIND[=N] onto its nodes; false with a message on the first that does not fit.
bool ApplyFaults(const std::vector<std::string>& faults, const Nodes& nodes, const char* self) {
  for (const std::string& f : faults) {
    // The node target is the text before the first colon. "all" hits every node, "routing" only
    // the router, an address only the module node of that address; a text without a colon or one
    // that hits nothing is refused.
    const size_t colon = f.find(':');
    const std::string target = f.substr(0, colon);
    std::vector<TSimUdpNode*> hit;
    for (TSimUdpNode* n : nodes.all) {
      const bool isRouter = n == nodes.router.get();
      if (target == "all" || (target == "routing" && isRouter) ||
          (!isRouter && target == FormatIpAddress(n->Address()))) {
        hit.push_back(n);
      }
    }
    if (colon == std::string::npos || hit.empty()) {
      std::fprintf(stderr, "%s: --fault %s: no such node\n", self, f.c_str());
      return false;
    }
    for (TSimUdpNode* n : hit) {
      TSimNodeFaults k = n->Faults();
      if (!ApplyFault(f.substr(colon + 1), k)) {
        std::fprintf(stderr, "%s: --fault %s: unknown kind or bad value\n", self, f.c_str());
        return false;
      }
      n->SetFaults(k);
    }
  }
  return true;
}

// Starts every node, with every datagram printed when verbose; false with a message.
bool StartNodes(const Nodes& nodes, bool verbose, std::mutex& outLock, const char* self) {
  for (TSimUdpNode* n : nodes.all) {
    if (verbose) {
      // Node threads print through this log, so each line is taken under outLock, the lock
      // PrintServing is also called under.
      n->SetLog([&outLock](const std::string& line) {
        std::lock_guard lock(outLock);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      });
    }
    std::string error;
    // Starting stops at the first node that fails, and main ends with 1.
    if (!n->Start(error)) {
      std::fprintf(stderr, "%s: %s\n", self, error.c_str());
      return false;
    }
  }
  return true;
}

// What is served where, ending with the line the tests wait for.
void PrintServing(const std::string& hosts, const TSimHostPlan& plan, const Nodes& nodes) {
  std::printf("host file %s: %zu modules\n", hosts.c_str(), plan.modules.size());
  for (auto& n : nodes.modules) {
    std::string modules;
    for (const TSimNodeModule& m : n->Modules()) {
      modules += (modules.empty() ? " " : ", ") + FormatModuleName(ModuleNumberOf(m.cnc, m.axis)) + " as Id " +
                 std::to_string(m.id) + " (address byte " + std::to_string(ModuleAddressOfId(m.id)) + ")";
    }
    std::printf("node %s:%s\n", n->Name().c_str(), modules.c_str());
  }
  if (nodes.router) std::printf("routing %s: every module above by CNC and axis\n", nodes.router->Name().c_str());
  for (const TModuleHostEntry& e : plan.notLoopback) {
    // A module whose address is not a loopback address gets no node; with a router it can still be
    // reached through it.
    std::printf("no node for %s (not a loopback address)%s\n", Describe(e).c_str(),
                nodes.router ? ": routing only" : "");
  }
  for (const TModuleHostEntry& e : plan.shadowed) {
    std::printf("shadowed, not served: %s (module or Id listed before)\n", Describe(e).c_str());
  }
  for (TSimUdpNode* n : nodes.all) {
    const std::string f = DescribeFaults(n->Faults());
    if (!f.empty()) std::printf("faults of %s: %s\n", n->Name().c_str(), f.c_str());
  }
  std::printf("serving until SIGINT or SIGTERM\n");
  std::fflush(stdout);
}

void PrintStats(const Nodes& nodes) {
  for (TSimUdpNode* n : nodes.all) {
    const TSimNodeStats s = n->Stats();
    std::printf(
        "%s: %llu received, %llu requests, %llu sent, %llu ignored, %llu dropped, %llu silent, "
        "%llu random faults\n",
        n->Name().c_str(), static_cast<unsigned long long>(s.received),
        static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.sent),
        static_cast<unsigned long long>(s.ignored), static_cast<unsigned long long>(s.dropped),
        static_cast<unsigned long long>(s.silent), static_cast<unsigned long long>(s.randomFaults));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const std::optional<int> exit = ParseArgs(argc, argv, o)) return *exit;
  uint32_t routingAddress = 0;
  long routingPort = 0;
  if (!ParseRouting(o.routing, argv[0], routingAddress, routingPort)) return 2;
  TSimHostPlan plan;
  if (!PlanFromHostFile(o.hosts, argv[0], plan)) return 1;
  Nodes nodes(plan, o, routingAddress, routingPort);
  if (nodes.all.empty()) {
    std::fprintf(stderr, "%s: nothing to serve: no loopback address in %s and no --routing\n", argv[0],
                 o.hosts.c_str());
    return 1;
  }
  if (!ApplyFaults(o.faults, nodes, argv[0])) return 2;

  BlockStopSignals();  // before any thread starts: only the wait below sees them

  std::mutex outLock;
  if (!StartNodes(nodes, o.verbose, outLock, argv[0])) return 1;
  {
    // Nodes are already running and may log; holding outLock keeps their lines out of the middle
    // of the serving report.
    std::lock_guard lock(outLock);
    PrintServing(o.hosts, plan, nodes);
  }
  WaitForStopSignal();
  // Every node is stopped before the statistics are read, so the counts no longer change while
  // they are printed.
  for (TSimUdpNode* n : nodes.all) n->Stop();
  PrintStats(nodes);
  return 0;
}

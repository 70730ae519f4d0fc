// dncsim: a DNC server without hardware. It serves a command list under a name, either against
// simulated axis modules (the default) or as an echo server that answers every record at once
// with status Ok and its parameter bytes inverted (for channel tests). Runs until SIGINT/SIGTERM.
//   dncsim [-s NAME] [-n SLOTS] [--axes LIST] [--trace FILE] [--mode-pause MS]
//   dncsim --echo [-s NAME] [-n SLOTS] [-d DELAY_MS]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server_thread.h"
#include "core/text_file_location.h"
#include "platform/event_loop.h"
#include "platform/option_parser.h"
#include "sim/echo_server.h"
#include "sim/sim_server.h"

namespace {

class StderrStatus : public TStatusSink {
 public:
  void PostStatusText(const std::string& text) override {
    if (!text.empty()) std::fprintf(stderr, "status: %s\n", text.c_str());
  }
};

const char* InitText(int16_t r) {
  switch (r) {
    case INIT_ERR_SHMEM: return "command list not created (is another server of this name running?)";
    case INIT_ERR_SEMAPHORE: return "semaphore not created";
    case INIT_ERR_EVENT: return "event not created";
    case INIT_ERR_MUTEX: return "mutex not created";
    case INIT_ERR_EXCEPTION: return "exception while initialising the list";
    default: return "unknown failure";
  }
}

void Usage(FILE* f, const char* self) {
  std::fprintf(f,
               "usage: %s [-s NAME] [-n SLOTS] [--axes LIST] [--trace FILE] [--mode-pause MS]\n"
               "       %s --echo [-s NAME] [-n SLOTS] [-d DELAY_MS]\n"
               "  -s, --server NAME    server name (default KD_SIM_DNC_SERVER)\n"
               "  -n, --slots N        command slots, 1..1000 (default 16)\n"
               "  --axes LIST          simulated axes as CNC:AXIS or CNC:FIRST-LAST, comma separated\n"
               "                       (default 1:1-3)\n"
               "  --trace FILE         file of the DNC command trace (default TRACELOG.TXT)\n"
               "  --mode-pause MS      pause after switching axes into system-loader mode (default 200)\n"
               "  --echo               answer every record at once, parameters inverted\n"
               "  -d, --delay MS       with --echo: time each answer takes\n",
               self, self);
}

struct Options {
  std::string name = "KD_SIM_DNC_SERVER", axesText = "1:1-3", trace;
  long slots = 16, delay = 0, modePause = 200;
  bool echo = false;
  std::vector<std::pair<int, int>> axes;
};

// The command line into o; an exit code when the program is to end at once.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  std::string slots, delay, modePause;
  TOptionParser cl(argv[0]);
  cl.Value("-s,--server", o.name);
  cl.Value("-n,--slots", slots);
  cl.Value("-d,--delay", delay);
  cl.Flag("--echo", o.echo);
  cl.Value("--axes", o.axesText);
  cl.Value("--trace", o.trace);
  cl.Value("--mode-pause", modePause);
  if (auto exit = cl.ParseOrExit(argc, argv, [argv](FILE* f) { Usage(f, argv[0]); })) return exit;
  // Numbers as strtol reads them, as the program always took them.
  if (!slots.empty()) o.slots = std::strtol(slots.c_str(), nullptr, 10);
  if (!delay.empty()) o.delay = std::strtol(delay.c_str(), nullptr, 10);
  if (!modePause.empty()) o.modePause = std::strtol(modePause.c_str(), nullptr, 10);
  if (o.slots < 1 || o.slots > 1000 || o.delay < 0 || o.modePause < 0 || !ParseAxisList(o.axesText, o.axes)) {
    Usage(stderr, argv[0]);
    return 2;
  }
  return std::nullopt;
}

// The echo server, or the simulating one with its axes on bus.
std::unique_ptr<TDncServer> MakeServer(const Options& o, TSimModuleBus& bus) {
  const std::string path = ProgramPath();
  const char* programPath = path.empty() ? nullptr : path.c_str();
  if (o.echo) {
    return std::make_unique<TEchoServer>(o.name.c_str(), static_cast<uint16_t>(o.slots), programPath,
                                         static_cast<uint32_t>(o.delay));
  }
  AddRemoteAxes(bus, o.axes);
  auto sim = std::make_unique<TSimServer>(o.name.c_str(), static_cast<uint16_t>(o.slots), programPath,
                                          o.trace.empty() ? nullptr : o.trace.c_str(), bus);
  sim->SetModeChangePause(static_cast<uint32_t>(o.modePause));
  return sim;
}

// Serves with a server thread until SIGTERM or SIGINT comes.
void ServeUntil(TDncServer& server, const Options& o) {
  StderrStatus status;
  auto thread = std::make_unique<TServerThread>(&server, &status);
  if (o.echo) std::printf("serving %s with %ld slots (echo)\n", o.name.c_str(), o.slots);
  else std::printf("serving %s with %ld slots, %zu simulated axes\n", o.name.c_str(), o.slots, o.axes.size());
  std::fflush(stdout);

  WaitForStopSignal();
  thread->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const std::optional<int> exit = ParseArgs(argc, argv, o)) return *exit;
  BlockStopSignals();  // before any thread starts: only the wait in ServeUntil sees them

  TSimModuleBus bus;
  std::unique_ptr<TDncServer> server = MakeServer(o, bus);
  const int16_t r = server->Init();
  if (r != INIT_OK) {
    std::fprintf(stderr, "%s: Init of %s failed with %d: %s\n", argv[0], o.name.c_str(), r, InitText(r));
    return 1;
  }
  if (!server->RgisterServer()) std::fprintf(stderr, "%s: could not register %s\n", argv[0], o.name.c_str());
  ServeUntil(*server, o);
  server.reset();
  std::printf("stopped %s\n", o.name.c_str());
  return 0;
}

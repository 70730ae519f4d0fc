// dncsim: a DNC server without hardware. It serves a command list under a name, either against
// simulated axis modules (the default) or as an echo server that answers every record at once
// with status Ok and its parameter bytes inverted (for channel tests). Runs until SIGINT/SIGTERM.
//   dncsim [-s NAME] [-n SLOTS] [--axes LIST] [--trace FILE] [--mode-pause MS]
//   dncsim --echo [-s NAME] [-n SLOTS] [-d DELAY_MS]

#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/server_thread.h"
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

// "1:1-3,2:5" → (1,1) (1,2) (1,3) (2,5); false on a malformed list.
bool ParseAxes(const std::string& text, std::vector<std::pair<int, int>>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    int cnc, first, last;
    char tail;
    if (std::sscanf(item.c_str(), "%d:%d-%d%c", &cnc, &first, &last, &tail) == 3) {
    } else if (std::sscanf(item.c_str(), "%d:%d%c", &cnc, &first, &tail) == 2) {
      last = first;
    } else {
      return false;
    }
    if (cnc < 0 || cnc > 255 || first < 0 || last > 127 || first > last) return false;
    for (int a = first; a <= last; ++a) out.emplace_back(cnc, a);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "KD_SIM_DNC_SERVER", axesText = "1:1-3", trace;
  long slots = 16, delay = 0, modePause = 200;
  bool echo = false;
  static const option longOpts[] = {{"server", required_argument, nullptr, 's'},
                                    {"slots", required_argument, nullptr, 'n'},
                                    {"delay", required_argument, nullptr, 'd'},
                                    {"echo", no_argument, nullptr, 'e'},
                                    {"axes", required_argument, nullptr, 'a'},
                                    {"trace", required_argument, nullptr, 't'},
                                    {"mode-pause", required_argument, nullptr, 'p'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "s:n:d:h", longOpts, nullptr)) != -1) {
    switch (opt) {
      case 's': name = optarg; break;
      case 'n': slots = std::strtol(optarg, nullptr, 10); break;
      case 'd': delay = std::strtol(optarg, nullptr, 10); break;
      case 'e': echo = true; break;
      case 'a': axesText = optarg; break;
      case 't': trace = optarg; break;
      case 'p': modePause = std::strtol(optarg, nullptr, 10); break;
      case 'h': Usage(stdout, argv[0]); return 0;
      default: Usage(stderr, argv[0]); return 2;
    }
  }
  std::vector<std::pair<int, int>> axes;
  if (slots < 1 || slots > 1000 || delay < 0 || modePause < 0 || !ParseAxes(axesText, axes)) {
    Usage(stderr, argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: only sigwait sees them

  char path[PATH_MAX] = {0};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const char* programPath = n > 0 ? path : nullptr;
  TSimModuleBus bus;
  std::unique_ptr<TDncServer> server;
  if (echo) {
    server = std::make_unique<TEchoServer>(name.c_str(), static_cast<uint16_t>(slots), programPath,
                                           static_cast<uint32_t>(delay));
  } else {
    for (auto [cnc, axis] : axes) bus.Add(static_cast<uint8_t>(cnc), static_cast<uint8_t>(axis)).SetMode(BA_REMOTE);
    auto sim = std::make_unique<TSimServer>(name.c_str(), static_cast<uint16_t>(slots), programPath,
                                            trace.empty() ? nullptr : trace.c_str(), bus);
    sim->SetModeChangePause(static_cast<uint32_t>(modePause));
    server = std::move(sim);
  }
  const int16_t r = server->Init();
  if (r != INIT_OK) {
    std::fprintf(stderr, "%s: Init of %s failed with %d: %s\n", argv[0], name.c_str(), r, InitText(r));
    return 1;
  }
  if (!server->RgisterServer()) std::fprintf(stderr, "%s: could not register %s\n", argv[0], name.c_str());
  StderrStatus status;
  auto thread = std::make_unique<TServerThread>(server.get(), &status);
  if (echo) std::printf("serving %s with %ld slots (echo)\n", name.c_str(), slots);
  else std::printf("serving %s with %ld slots, %zu simulated axes\n", name.c_str(), slots, axes.size());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  thread->Terminate();
  thread->Cancel();
  thread->WaitFor();
  thread.reset();
  server.reset();
  std::printf("stopped %s\n", name.c_str());
  return 0;
}

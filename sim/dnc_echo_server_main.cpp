// dnc_echo_server: serves a command list under a name and answers every command at once
// (status Ok, parameter bytes inverted). Runs until SIGINT or SIGTERM.
//   dnc_echo_server [-s NAME] [-n SLOTS] [-d DELAY_MS]

#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/server_thread.h"
#include "sim/echo_server.h"

namespace {

// Receives the server thread's status texts and prints every one that is not empty to standard
// error.
class StderrStatus : public TStatusSink {
 public:
  void PostStatusText(const std::string& text) override {
    if (!text.empty()) std::fprintf(stderr, "status: %s\n", text.c_str());
  }
};

// Text for the failure codes of the server's Init; any other code reads "unknown failure".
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

}  // namespace

int main(int argc, char** argv) {
  std::string name = "KD_ECHO_DNC_SERVER";
  long slots = 16, delay = 0;
  int opt;
  // Both -h and an unknown option print the usage, with exit 0 for -h and 2 otherwise. strtol is
  // not checked for trailing text, so a non-number gives 0: refused for the slot count, but taken
  // as no delay.
  while ((opt = getopt(argc, argv, "s:n:d:h")) != -1) {
    switch (opt) {
      case 's': name = optarg; break;
      case 'n': slots = std::strtol(optarg, nullptr, 10); break;
      case 'd': delay = std::strtol(optarg, nullptr, 10); break;
      default:
        std::fprintf(stderr, "usage: %s [-s NAME] [-n SLOTS 1..1000] [-d DELAY_MS]\n", argv[0]);
        return opt == 'h' ? 0 : 2;
    }
  }
  if (slots < 1 || slots > 1000 || delay < 0) {
    std::fprintf(stderr, "%s: slot count must be 1..1000 and the delay not negative\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Every thread started later inherits this mask, so neither signal ends the process and sigwait
  // below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: only sigwait sees them

  char path[PATH_MAX] = {0};
  // readlink writes no terminator; the zero-filled buffer and the size less one keep the path
  // terminated. On failure the server gets a null path.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  auto* server = new TEchoServer(name.c_str(), static_cast<uint16_t>(slots), n > 0 ? path : nullptr,
                                 static_cast<uint32_t>(delay));
  int16_t r = server->Init();
  if (r != INIT_OK) {
    std::fprintf(stderr, "%s: Init of %s failed with %d: %s\n", argv[0], name.c_str(), r, InitText(r));
    delete server;
    return 1;
  }
  // A failed registration is only reported; the server is still served.
  if (!server->RgisterServer()) std::fprintf(stderr, "%s: could not register %s\n", argv[0], name.c_str());
  StderrStatus status;
  auto* thread = new TServerThread(server, &status);
  std::printf("serving %s with %ld slots\n", name.c_str(), slots);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // Waits for SIGINT or SIGTERM, then ends the thread before deleting it and the server it works
  // on.
  thread->Terminate();
  thread->Cancel();
  thread->WaitFor();
  delete thread;
  delete server;
  std::printf("stopped %s\n", name.c_str());
  return 0;
}

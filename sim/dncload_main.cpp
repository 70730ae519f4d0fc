// dncload: client processes that keep a server busy and check every answer (see
// sim/load_client.h). For soak runs and by hand:
//   dncload --hosts FILE [--server NAME] [--clients N] [--seconds S | --commands N] [--reconnect]
// Exit code 0 when no answer was wrong and every client ended normally, 1 otherwise, 2 usage.

#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/load_client.h"

namespace {

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --hosts FILE [--server NAME] [--clients N] [--seconds S | --commands N]\n"
               "          [--reconnect]\n"
               "  --hosts FILE     host file of the server: the modules to work on\n"
               "  --server NAME    server name (default KD_UDP_DNC_SERVER)\n"
               "  --clients N      client processes, 1..64 (default 4)\n"
               "  --seconds S      run this long (default 60)\n"
               "  --commands N     instead: N commands per client\n"
               "  --reconnect      open the server again when it goes away\n",
               argv0);
}

bool Number(const char* text, unsigned long long max, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hosts, server = "KD_UDP_DNC_SERVER";
  unsigned long long clients = 4, seconds = 60, commands = 0;
  bool reconnect = false;
  static const option longOpts[] = {{"hosts", required_argument, nullptr, 'f'},
                                    {"server", required_argument, nullptr, 's'},
                                    {"clients", required_argument, nullptr, 'c'},
                                    {"seconds", required_argument, nullptr, 't'},
                                    {"commands", required_argument, nullptr, 'n'},
                                    {"reconnect", no_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  for (int o; (o = getopt_long(argc, argv, "f:s:c:t:n:rh", longOpts, nullptr)) != -1;) {
    bool ok = true;
    switch (o) {
      case 'f': hosts = optarg; break;
      case 's': server = optarg; break;
      case 'c': ok = Number(optarg, 64, clients) && clients >= 1; break;
      case 't': ok = Number(optarg, 7 * 24 * 3600, seconds) && seconds >= 1; break;
      case 'n': ok = Number(optarg, UINT32_MAX, commands) && commands >= 1; break;
      case 'r': reconnect = true; break;
      case 'h': Usage(argv[0]); return 0;
      default: ok = false;
    }
    if (!ok) {
      if (o != '?') std::fprintf(stderr, "%s: bad value for -%c: %s\n", argv[0], o, optarg);
      Usage(argv[0]);
      return 2;
    }
  }
  if (hosts.empty() || optind != argc) {
    Usage(argv[0]);
    return 2;
  }
  const std::vector<TLoadModule> modules = LoadModulesFromHostFile(hosts);
  if (modules.empty()) {
    std::fprintf(stderr, "%s: no modules in %s\n", argv[0], hosts.c_str());
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dncload." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const uint32_t stopAt = GetTickCount() + static_cast<uint32_t>(seconds * 1000);
  std::vector<pid_t> pids;
  for (unsigned i = 0; i < clients; ++i) {
    TLoadPlan plan;
    plan.server = server;
    plan.module = modules[i % modules.size()];
    plan.index = static_cast<int>(i);
    plan.commands = commands;
    plan.stopAtMs = commands == 0 ? stopAt : 0;
    plan.reconnect = reconnect;
    const std::string tally = (dir / std::to_string(i)).string();
    const pid_t pid = fork();
    if (pid == 0) {
      const TLoadTally t = RunLoadWorker(plan);
      _exit(SaveLoadTally(tally, t) && t.wrong == 0 ? 0 : 1);
    }
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    pids.push_back(pid);
  }
  std::printf("%zu clients on %zu modules of %s, %s\n", pids.size(), modules.size(), server.c_str(),
              commands ? (std::to_string(commands) + " commands each").c_str()
                       : (std::to_string(seconds) + " s").c_str());
  std::fflush(stdout);
  // Progress while the clients run: one line every ten seconds.
  const uint32_t start = GetTickCount();
  size_t running = pids.size();
  std::vector<int> codes(pids.size(), -1);
  while (running > 0) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (codes[i] != -1) continue;
      int status = 0;
      const pid_t r = waitpid(pids[i], &status, WNOHANG);
      if (r == pids[i]) {
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        --running;
      }
    }
    if (running == 0) break;
    Sleep(100);
    const uint32_t elapsed = GetTickCount() - start;
    if (elapsed / 10000 != (elapsed - 100) / 10000) {
      std::printf("%u s: %zu clients running\n", elapsed / 1000, running);
      std::fflush(stdout);
    }
  }
  TLoadTally sum;
  bool allOk = pids.size() == clients;
  for (size_t i = 0; i < pids.size(); ++i) {
    TLoadTally t;
    if (!LoadLoadTally((dir / std::to_string(i)).string(), t)) {
      std::printf("client %zu ended with %d and no tally\n", i, codes[i]);
      allOk = false;
      continue;
    }
    if (codes[i] != 0) {
      std::printf("client %zu ended with %d: %s\n", i, codes[i], t.firstWrong.c_str());
      allOk = false;
    }
    sum.Add(t);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const uint64_t total = sum.ok + sum.failed + sum.wrong + sum.noServer + sum.timedOut;
  std::printf("commands: %llu (%s)\n", static_cast<unsigned long long>(total), sum.Summary().c_str());
  if (sum.wrong) std::printf("first wrong answer: %s\n", sum.firstWrong.c_str());
  return allOk && sum.wrong == 0 ? 0 : 1;
}

// dncload: client processes that keep a server busy and check every answer (see
// sim/load_client.h). For soak runs and by hand:
//   dncload --hosts FILE [--server NAME] [--clients N] [--seconds S | --commands N] [--reconnect]
// Exit code 0 when no answer was wrong and every client ended normally, 1 otherwise, 2 usage.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/option_parser.h"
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

// Decimal, the whole text and at most max; errno catches out-of-range input, and end == text
// catches an empty string.
bool Number(const char* text, unsigned long long max, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

struct Options {
  std::string hosts, server = "KD_UDP_DNC_SERVER";
  unsigned long long clients = 4, seconds = 60, commands = 0;
  bool reconnect = false;
};

// The command line into o; an exit code when the program is to end at once.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  // The counts are taken as text first and converted below, only for the options that were given.
  std::string clients, seconds, commands;
  TOptionParser cl(argv[0]);
  cl.Value("-f,--hosts", o.hosts);
  cl.Value("-s,--server", o.server);
  CLI::Option* c = cl.Value("-c,--clients", clients);
  CLI::Option* t = cl.Value("-t,--seconds", seconds);
  CLI::Option* n = cl.Value("-n,--commands", commands);
  cl.Flag("-r,--reconnect", o.reconnect);
  // The usage goes to standard error also for --help, as it always did.
  if (auto exit = cl.ParseOrExit(argc, argv, [argv](FILE*) { Usage(argv[0]); })) return exit;
  // Binds one count option to its letter for the message, its raw text, its largest value and its
  // destination in Options; each count given must come out as 1..max, e.g. "--clients 0" and
  // "--clients 65" are both refused with exit 2.
  struct Count {
    const CLI::Option* option;
    char letter;
    const std::string& text;
    unsigned long long max;
    unsigned long long& value;
  };
  // The seconds are limited to 7 * 24 * 3600 = 604800, one week.
  for (const Count& k : {Count{c, 'c', clients, 64, o.clients}, Count{t, 't', seconds, 7 * 24 * 3600, o.seconds},
                         Count{n, 'n', commands, UINT32_MAX, o.commands}}) {
    if (k.option->count() > 0 && !(Number(k.text.c_str(), k.max, k.value) && k.value >= 1)) {
      std::fprintf(stderr, "%s: bad value for -%c: %s\n", argv[0], k.letter, k.text.c_str());
      Usage(argv[0]);
      return 2;
    }
  }
  if (o.hosts.empty()) {
    Usage(argv[0]);
    return 2;
  }
  return std::nullopt;
}

// One worker process a client; their handles (fewer when one cannot be started).
std::vector<HANDLE> StartClients(const Options& o, const std::vector<TLoadModule>& modules,
                                const std::filesystem::path& dir) {
  // One stop time for all clients, so that they all end at the same tick; at most 604800 * 1000
  // ms, which fits 32 bits, and the sum wraps like GetTickCount does.
  const uint32_t stopAt = GetTickCount() + static_cast<uint32_t>(o.seconds * 1000);
  std::vector<HANDLE> pids;
  for (unsigned i = 0; i < o.clients; ++i) {
    TLoadPlan plan;
    plan.server = o.server;
    // Clients are spread over the modules in turn: 5 clients on 2 modules work on modules 0, 1, 0,
    // 1, 0. main has made sure the list is not empty.
    plan.module = modules[i % modules.size()];
    plan.index = static_cast<int>(i);
    plan.commands = o.commands;
    // With a command count the time limit is off (0) and every client runs its N commands.
    plan.stopAtMs = o.commands == 0 ? stopAt : 0;
    plan.reconnect = o.reconnect;
    const std::string tally = (dir / std::to_string(i)).string();
    // Each worker writes its tally to the file named by its index, where SumTallies looks for it;
    // it exits 0 only when the tally was saved and no answer was wrong.
    HANDLE pid = StartWorkerProcess([plan, tally] {
      const TLoadTally t = RunLoadWorker(plan);
      return SaveLoadTally(tally, t) && t.wrong == 0 ? 0 : 1;
    });
    if (!pid) {
      std::fprintf(stderr, "cannot start a client: %s\n", SystemErrorText(GetLastError()));
      // Starting stops at the first failure; main sees fewer handles than clients and counts the
      // run as failed.
      break;
    }
    pids.push_back(pid);
  }
  return pids;
}

// Waits for every client, with a progress line every ten seconds; their exit codes.
std::vector<int> WaitForClients(const std::vector<HANDLE>& pids) {
  const uint32_t start = GetTickCount();
  size_t running = pids.size();
  // -1 marks a client that has not ended yet; each one's handle is closed once its exit code is
  // taken.
  std::vector<int> codes(pids.size(), -1);
  while (running > 0) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (codes[i] != -1) continue;
      DWORD code = 0;
      if (WaitForSingleObject(pids[i], 0) == WAIT_OBJECT_0 && GetExitCodeProcess(pids[i], &code)) {
        codes[i] = static_cast<int>(code);
        CloseHandle(pids[i]);
        --running;
      }
    }
    if (running == 0) break;
    Sleep(100);
    const uint32_t elapsed = GetTickCount() - start;
    // True when the last 100 ms crossed a multiple of ten seconds: elapsed 10050 gives 1 against 0
    // and prints "10 s", elapsed 10150 gives 1 against 1 and prints nothing.
    if (elapsed / 10000 != (elapsed - 100) / 10000) {
      std::printf("%u s: %zu clients running\n", elapsed / 1000, running);
      std::fflush(stdout);
    }
  }
  return codes;
}

// The clients' tallies summed up; allOk false when one of them ended badly or left none.
TLoadTally SumTallies(const std::filesystem::path& dir, const std::vector<int>& codes, bool& allOk) {
  TLoadTally sum;
  for (size_t i = 0; i < codes.size(); ++i) {
    TLoadTally t;
    // A client without a tally marks the run failed and adds nothing; one that ended badly but
    // left a tally is reported with its first wrong answer and still summed.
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
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const std::optional<int> exit = ParseArgs(argc, argv, o)) return *exit;
  const std::vector<TLoadModule> modules = LoadModulesFromHostFile(o.hosts);
  if (modules.empty()) {
    std::fprintf(stderr, "%s: no modules in %s\n", argv[0], o.hosts.c_str());
    return 2;
  }
  // The tally directory is named by this process's id, so two runs at once do not read each
  // other's tallies; it is removed after the sum.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dncload." + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const std::vector<HANDLE> pids = StartClients(o, modules, dir);
  std::printf("%zu clients on %zu modules of %s, %s\n", pids.size(), modules.size(), o.server.c_str(),
              o.commands ? (std::to_string(o.commands) + " commands each").c_str()
                         : (std::to_string(o.seconds) + " s").c_str());
  std::fflush(stdout);
  const std::vector<int> codes = WaitForClients(pids);
  // The run is already failed when fewer clients started than were asked for.
  bool allOk = pids.size() == o.clients;
  const TLoadTally sum = SumTallies(dir, codes, allOk);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // The total is the sum of the five outcomes a command can have.
  const uint64_t total = sum.ok + sum.failed + sum.wrong + sum.noServer + sum.timedOut;
  std::printf("commands: %llu (%s)\n", static_cast<unsigned long long>(total), sum.Summary().c_str());
  if (sum.wrong) std::printf("first wrong answer: %s\n", sum.firstWrong.c_str());
  return allOk && sum.wrong == 0 ? 0 : 1;
}

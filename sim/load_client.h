// A client that checks every answer it gets: the load of the fault tests and of the soak run.
// Each worker owns a handle word on one module and writes values only it writes, so an answer
// that belongs to another command shows as a wrong value, a wrong module or a wrong type. The
// commands cycle through SetHandleVal, GetHandleVal and a plain LeseStatus (operating mode).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One module as the worker addresses it, and the address byte its node echoes (Id + 2).
struct TLoadModule {
  uint8_t cnc, axis, echo;
};

struct TLoadTally {
  uint64_t ok = 0;        // right answers
  uint64_t failed = 0;    // answered with TimeOut or IllLen: the exchange failed, as it may
  uint64_t wrong = 0;     // anything else: must stay 0
  uint64_t noServer = 0;  // the server was gone (a reconnecting worker opens it again)
  uint64_t timedOut = 0;  // the client gave up waiting
  std::string firstWrong;

  void Add(const TLoadTally& t);
  std::string Summary() const;  // "N right, N failed, N wrong, N without server, N timed out"
};

struct TLoadPlan {
  std::string server;          // server name, e.g. "KD_UDP_DNC_SERVER"
  TLoadModule module{};        // the module this worker works on
  int index = 0;               // 0..255: the worker's handle word and the top byte of its values
  uint64_t commands = 0;       // 0: until stopAtMs
  uint32_t stopAtMs = 0;       // GetTickCount value to stop at, when commands is 0 (0: never)
  bool reconnect = false;      // keep reopening a server that went away
  uint32_t submitMs = 30000;   // time-out of one command
  uint32_t openMs = 30000;     // how long to try opening the server
};

// Runs the plan in this process; the tally of what came back.
TLoadTally RunLoadWorker(const TLoadPlan& plan);

// The tally as a small text file, for workers in child processes; false when unreadable.
bool SaveLoadTally(const std::string& file, const TLoadTally& t);
bool LoadLoadTally(const std::string& file, TLoadTally& t);

// Host file entries as load modules, the Id giving the echoed address byte.
std::vector<TLoadModule> LoadModulesFromHostFile(const std::string& file);

// The process harness of the tests and the benchmarks: forked children, programs of the build tree
// with a log file, a private object namespace, and the lock and checks around UDP port 31232.
// Free of the test framework, so that the benchmarks link it as well.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The port of the module nodes: dncudp, dncnodesim and their tests and benchmark bind it.
constexpr uint16_t kDncTestUdpPort = 31232;

// ---- forked children ---------------------------------------------------------------------------

struct ChildOptions {
  // The child gets SIGKILL when its parent ends, so that an interrupted run leaves nothing behind.
  bool dieWithParent = false;
};

// Runs fn in a forked child, which exits with fn's result (99 when it throws); -1 when fork fails.
pid_t ForkChild(const std::function<int()>& fn, ChildOptions options = {});
// Waits up to timeoutMs for the child; its exit code, 128 + signal, or -1 on time-out (the child
// is then killed and reaped) or for a pid that names no single child.
int WaitChild(pid_t pid, int timeoutMs = 20000);

// ---- programs ----------------------------------------------------------------------------------

// Path of a program built beside the test executable (or in the build tree's client/, sim/ or
// BIN/); the bare name when there is none.
std::string BuiltProgram(const std::string& name);

// A program with its standard output and error in a log file. It runs as a service would, with
// no display to draw on.
class TestProgram {
 public:
  TestProgram() = default;
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;
  ~TestProgram() { Stop(SIGKILL); }

  // Starts path with args; false when path is no executable file or fork fails.
  bool Start(const std::string& path, const std::vector<std::string>& args, const std::string& log,
             ChildOptions options = {});
  bool Running();
  // Waits until ready() holds; false when the program ends first or timeoutMs pass.
  bool WaitUntil(const std::function<bool()>& ready, int timeoutMs);
  // Waits until the log holds text.
  bool WaitForLog(const std::string& text, int timeoutMs);
  // Sends sig and waits for the end: the exit code, 128 + signal, or -1 when it would not end
  // within timeoutMs (it is then killed) or was not started. Sig 0 sends nothing: it waits for
  // the program to end by itself.
  int Stop(int sig, int timeoutMs = 20000);
  std::string Log() const;
  pid_t Pid() const { return mPid; }

 private:
  pid_t mPid = -1;
  int mEnded = -2;  // exit code once Running() reaped the program, -2 before
  std::string mLog;
};

// Runs path with args until it ends by itself: its exit code as Stop(0, timeoutMs) gives it, -1
// when it does not start; its log (written to logPath) in `log`.
int RunToEnd(const std::string& path, const std::vector<std::string>& args, const std::string& logPath,
             int timeoutMs, std::string& log);

// ---- control sockets ---------------------------------------------------------------------------

// One request on a server's control socket: the answer up to and with its empty line, "" when
// nobody listens or no answer comes within 10 s.
std::string AskControlSocket(const std::string& path, const std::string& request);

// ---- private namespace -------------------------------------------------------------------------

// An object-name prefix, a registry root and a runtime directory (control sockets) of their own,
// set in the environment, so that every process started meanwhile uses them; what is left of them
// is removed at the end.
class PrivateNamespace {
 public:
  explicit PrivateNamespace(std::string prefix);
  ~PrivateNamespace();
  PrivateNamespace(const PrivateNamespace&) = delete;
  PrivateNamespace& operator=(const PrivateNamespace&) = delete;
  const std::string& Prefix() const { return mPrefix; }
  const std::string& RegistryDir() const { return mRegistry; }
  // Names in /dev/shm that carry this prefix.
  int CountShmObjects(const std::string& infix = "") const;

 private:
  std::string mPrefix;
  std::string mRegistry;
  std::string mRuntime;
};

// ---- UDP ports ---------------------------------------------------------------------------------

// Holds a lock file of the port for as long as it lives, so that runs of other build trees on this
// machine (which CTest's resource locks do not see) wait instead of colliding on the port.
class UdpPortLock {
 public:
  explicit UdpPortLock(uint16_t port = kDncTestUdpPort);
  ~UdpPortLock();
  UdpPortLock(const UdpPortLock&) = delete;
  UdpPortLock& operator=(const UdpPortLock&) = delete;
  // False when the lock file could not be used; the port may then still be taken.
  bool Held() const { return mFd >= 0; }

 private:
  int mFd = -1;
};

// True if nothing holds address:port for UDP now.
bool UdpPortFree(const char* address, uint16_t port);
// A UDP port on 127.0.0.1 that nobody uses now (the system's choice, never kDncTestUdpPort); 0 if none.
uint16_t SomeFreeUdpPort();

// Running dncudp and the module node simulator as processes for tests: programs of the build
// tree with their output in log files, and a fixture that starts both with a registry root and
// object prefix of the test's own. Every such test binds UDP port 31232 (the nodes on 127.0.0.2
// and .3, the server on 127.0.0.1), so CTest runs them one at a time (RESOURCE_LOCK udp31232).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/dnc_client.hpp"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace dncudp_test {

namespace fs = std::filesystem;

constexpr const char* kServer = "KD_UDP_DNC_SERVER";
constexpr const char* kServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
constexpr uint16_t kModulePort = 31232;
constexpr uint32_t kSubmitMs = 30000;  // far above any exchange here; only a hang reaches it
constexpr int kStartMs = 30000;        // sanitized builds start slowly

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A program of the build tree whose standard output and error go to a log file.
class Program {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { Stop(SIGKILL); }

  bool Start(const std::string& name, const std::string& args, const fs::path& log) {
    mLog = log;
    const std::string program = BuiltProgram(name);
    if (!fs::exists(program)) return false;
    // exec: the shell becomes the program, so its pid and exit code are the program's.
    const std::string line = "sh -c \"exec " + program + " " + args + " >" + log.string() + " 2>&1\"";
    return CreateProcessA(line.c_str(), SW_SHOWNORMAL, 0, &mInfo);
  }
  bool Running() const { return mInfo.hProcess && WaitForSingleObject(mInfo.hProcess, 0) == WAIT_TIMEOUT; }
  // Sends sig and waits for the end: the exit code, 128 + signal, or -1 when it would not end.
  int Stop(int sig) {
    if (!mInfo.hProcess) return -1;
    kill(static_cast<pid_t>(mInfo.dwProcessId), sig);
    int code = -1;
    if (WaitForSingleObject(mInfo.hProcess, 20000) == WAIT_OBJECT_0) {
      DWORD c = 0;
      if (GetExitCodeProcess(mInfo.hProcess, &c)) code = static_cast<int>(c);
    } else {
      TerminateProcess(mInfo.hProcess, 1);
      WaitForSingleObject(mInfo.hProcess, 5000);
    }
    CloseHandle(mInfo.hProcess);
    mInfo = PROCESS_INFORMATION{};
    return code;
  }
  std::string Log() const { return ReadFile(mLog); }

 private:
  PROCESS_INFORMATION mInfo;
  fs::path mLog;
};

// True if nothing holds address:port for UDP now.
inline bool UdpPortFree(const char* address, uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return free;
}

// A UDP port on 127.0.0.1 that nobody uses now (the system's choice, never 31232).
inline uint16_t SomeFreeUdpPort() {
  for (int tries = 0; tries < 10; ++tries) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    if (s >= 0) close(s);
    if (port != 0 && port != kModulePort) return port;
  }
  return 0;
}

// dncnodesim serving the nodes of a host file, and dncudp reading the same file. Derived fixtures
// say which file and which answer time-out.
class DncUdpProcesses : public ::testing::Test {
 protected:
  DncUdpProcesses(std::string hostFile, int32_t dncTimeOutMs)
      : mHostFileText(std::move(hostFile)), mDncTimeOutMs(dncTimeOutMs) {}

  void SetUp() override {
    // The programs run as services, as on a machine without a display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    fs::create_directories(mDir);
    std::ofstream(mHosts) << mHostFileText;
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kServerKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString("HostFileName", mHosts.string()), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString("LogFile", mTrace.string()), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteInteger("DncTimeOut", mDncTimeOutMs), ERROR_SUCCESS);
  }

  void TearDown() override {
    mClient.Close();
    if (mServer.Running()) {
      EXPECT_EQ(mServer.Stop(SIGTERM), 0) << "dncudp did not stop cleanly:\n" << mServer.Log();
    }
    if (mNodes.Running()) {
      EXPECT_EQ(mNodes.Stop(SIGTERM), 0) << mNodes.Log();
    }
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  // The nodes of the host file; extra: more dncnodesim options (faults, routing).
  void StartNodes(const std::string& extra = "") {
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
      ASSERT_TRUE(UdpPortFree(address, kModulePort)) << address << ":31232 is taken by another program";
    }
    // A log of its own for every start: the previous one already says "serving".
    const fs::path log = mDir / ("nodes" + std::to_string(++mNodeRuns) + ".log");
    ASSERT_TRUE(mNodes.Start("dncnodesim", "--hosts " + mHosts.string() + " " + extra, log))
        << "dncnodesim not found beside the tests";
    // The nodes say so once every socket is bound.
    for (int waited = 0; mNodes.Log().find("serving until SIGINT or SIGTERM\n") == std::string::npos; waited += 10) {
      ASSERT_TRUE(mNodes.Running() && waited < kStartMs) << "dncnodesim did not start:\n" << mNodes.Log();
      Sleep(10);
    }
  }

  // Nodes that have ended: what they printed, with their statistics.
  std::string StopNodes() {
    EXPECT_EQ(mNodes.Stop(SIGTERM), 0);
    return mNodes.Log();
  }

  void StartServer() {
    ASSERT_TRUE(UdpPortFree("127.0.0.1", kModulePort)) << "127.0.0.1:31232 is taken by another program";
    ASSERT_TRUE(mServer.Start("dncudp", "--bind=127.0.0.1", mDir / ("dncudp" + std::to_string(++mServerRuns) + ".log")))
        << "dncudp not found in the build tree";
    for (int waited = 0; !dnc_client_server_alive(kServer); waited += 10) {
      ASSERT_TRUE(mServer.Running() && waited < kStartMs) << "dncudp did not start serving:\n" << mServer.Log();
      Sleep(10);
    }
  }

  void StartAll(const std::string& nodeOptions = "") {
    ASSERT_NO_FATAL_FAILURE(StartNodes(nodeOptions));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  }

  ScopedTestNamespace mNs;  // first: the processes inherit its prefix and registry root
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-dncudp");
  fs::path mHosts = mDir / "KD_HOSTS.INI";
  fs::path mTrace = mDir / "TraceUdp.TXT";
  Program mNodes;
  Program mServer;
  int mServerRuns = 0;
  int mNodeRuns = 0;
  dnc::Client mClient;
  std::string mHostFileText;
  int32_t mDncTimeOutMs;
};

}  // namespace dncudp_test

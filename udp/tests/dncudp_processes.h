// Running dncudp and the module node simulator as processes for tests: a fixture that starts both
// through the process harness with a registry root and object prefix of the test's own. Every
// such test binds UDP port 31232 (the nodes on 127.0.0.2 and .3, the server on 127.0.0.1), so
// CTest runs them one at a time (RESOURCE_LOCK udp31232) and the port lock keeps other build
// trees' runs out meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client/dnc_client.hpp"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace dncudp_test {

namespace fs = std::filesystem;

constexpr const char* kServer = "KD_UDP_DNC_SERVER";
constexpr const char* kServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
constexpr uint16_t kModulePort = kDncTestUdpPort;
constexpr uint32_t kSubmitMs = 30000;  // far above any exchange here; only a hang reaches it
constexpr int kStartMs = 30000;        // sanitized builds start slowly

// The words of a command line written as one string, split at blanks.
inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// dncnodesim serving the nodes of a host file, and dncudp reading the same file. Derived fixtures
// say which file and which answer time-out.

class DncUdpProcesses : public ::testing::Test {
 protected:
  DncUdpProcesses(std::string hostFile, int32_t dncTimeOutMs)
      : mHostFileText(std::move(hostFile)), mDncTimeOutMs(dncTimeOutMs) {}

  void SetUp() override {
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
    ASSERT_TRUE(mNodes.Start(BuiltProgram("dncnodesim"), Words("--hosts " + mHosts.string() + " " + extra), log))
        << "dncnodesim not found beside the tests";
    // The nodes say so once every socket is bound.
    ASSERT_TRUE(mNodes.WaitForLog("serving until SIGINT or SIGTERM\n", kStartMs))
        << "dncnodesim did not start:\n" << mNodes.Log();
  }

  // Nodes that have ended: what they printed, with their statistics.
  std::string StopNodes() {
    EXPECT_EQ(mNodes.Stop(SIGTERM), 0);
    return mNodes.Log();
  }

  void StartServer() {
    ASSERT_TRUE(UdpPortFree("127.0.0.1", kModulePort)) << "127.0.0.1:31232 is taken by another program";
    ASSERT_TRUE(mServer.Start(BuiltProgram("dncudp"), {"--bind=127.0.0.1"},
                              mDir / ("dncudp" + std::to_string(++mServerRuns) + ".log")))
        << "dncudp not found in the build tree";
    ASSERT_TRUE(mServer.WaitUntil([] { return dnc_client_server_alive(kServer); }, kStartMs))
        << "dncudp did not start serving:\n" << mServer.Log();
  }

  void StartAll(const std::string& nodeOptions = "") {
    ASSERT_NO_FATAL_FAILURE(StartNodes(nodeOptions));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  }

  UdpPortLock mPortLock;    // first: another build tree's run waits until this test is done
  ScopedTestNamespace mNs;  // the processes inherit its prefix and registry root
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-dncudp");
  fs::path mHosts = mDir / "KD_HOSTS.INI";
  fs::path mTrace = mDir / "TraceUdp.TXT";
  TestProgram mNodes;
  TestProgram mServer;
  int mServerRuns = 0;
  int mNodeRuns = 0;
  dnc::Client mClient;
  std::string mHostFileText;
  int32_t mDncTimeOutMs;
};

}  // namespace dncudp_test

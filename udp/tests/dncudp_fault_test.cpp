// dncudp under faults, end to end: many client processes against module nodes that lose, delay,
// copy and garble datagrams; clients killed at random points; the server killed and restarted
// while clients run; the DNC trace on a full or read-only file system; a read-only settings
// store. What must hold: every answered command carries its own right answer or a failure status
// of the exchange, nothing hangs, nothing crashes, and the server serves again afterwards with
// every slot of its list usable.
//
// The workers are forked processes of this test running the checking client of sim/load_client.h.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/dnc_record.h"
#include "core/dnc_server.h"
#include "sim/load_client.h"
#include "udp/tests/dncudp_processes.h"

namespace {

using namespace dncudp_test;

// Five modules behind two nodes; worker k works on module k % 5.
constexpr TLoadModule kModules[] = {{1, 1, 2}, {1, 2, 3}, {1, 3, 7}, {2, 1, 2}, {2, 4, 4}};
constexpr const char* kHostFile =
    "[C1A1]\nId=0\nIp=127.0.0.2\n"
    "[C1A2]\nId=1\nIp=127.0.0.2\n"
    "[C1A3]\nId=5\nIp=127.0.0.2\n"
    "[C2A1]\nId=0\nIp=127.0.0.3\n"
    "[C2A4]\nId=2\nIp=127.0.0.3\n";
// Per attempt: lost datagrams cost this much, and random delays up to twice as long make
// answers arrive after their attempt ended.
constexpr int32_t kDncTimeOutMs = 60;
constexpr int kSlots = 4;  // the list of dncudp

// ---- the list as a third party sees it ---------------------------------------------------------

// Units of the server's _CMD_FREE semaphore now, found by releasing one (which fails at the
// maximum) and taking it back; -1 when it cannot be opened.
int FreeUnits() {
  HANDLE s = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, (std::string(kServer) + kFreeSuffix).c_str());
  if (!s) return -1;
  LONG before = 0;
  int units;
  if (ReleaseSemaphore(s, 1, &before)) {
    units = static_cast<int>(before);
    WaitForSingleObject(s, 0);
  } else {
    units = kSlots;  // already at its maximum
  }
  CloseHandle(s);
  return units;
}

// The slot states of the list, in order.
std::vector<uint8_t> SlotStates() {
  TSharedMemory map((std::string(kServer) + kMapSuffix).c_str());
  std::vector<uint8_t> states;
  if (!map.OpenFileMappingA() || !map.MapView(CmdListSize(kSlots))) return states;
  auto* list = static_cast<uint8_t*>(map.GetViewPtr());
  for (uint16_t i = 0; i < dnc::GetU16(list); ++i) states.push_back(SlotPtr(list, i)[kSlotState]);
  map.UnMapView();
  return states;
}

// ---- the fixture -------------------------------------------------------------------------------

class DncUdpFaults : public DncUdpProcesses {
 protected:
  DncUdpFaults() : DncUdpProcesses(kHostFile, kDncTimeOutMs) {}

  pid_t StartWorker(int index, int commands, bool reconnect = false, uint32_t submitMs = kSubmitMs) {
    TLoadPlan plan;
    plan.server = kServer;
    plan.module = kModules[index % 5];
    plan.index = index;
    plan.commands = static_cast<uint64_t>(commands);
    plan.reconnect = reconnect;
    plan.submitMs = submitMs;
    const std::string tally = TallyFile(index);
    // commands 0: until killed
    return ForkChild([plan, tally] {
      const TLoadTally t = RunLoadWorker(plan);
      return SaveLoadTally(tally, t) && t.wrong == 0 ? 0 : 1;
    });
  }

  std::string TallyFile(int index) const { return (mDir / ("worker" + std::to_string(index) + ".tally")).string(); }

  // Waits for the worker and adds its tally; false when it failed, with the reason.
  ::testing::AssertionResult FinishWorker(pid_t pid, int index, TLoadTally& sum, int timeoutMs = 120000) {
    const int rc = WaitChild(pid, timeoutMs);
    TLoadTally t;
    const bool saved = LoadLoadTally(TallyFile(index), t);
    sum.Add(t);
    if (rc != 0 || !saved) {
      return ::testing::AssertionFailure() << "worker " << index << " ended with " << rc
                                           << (saved ? ": " + t.firstWrong : " without a tally");
    }
    return ::testing::AssertionSuccess();
  }

  // Once the clients are gone and the server has answered what it took, every slot is free and
  // every unit of the free semaphore is back.
  void ExpectListSettled() {
    std::vector<uint8_t> states;
    int units = -1;
    for (int waited = 0; waited < 10000; waited += 20) {
      states = SlotStates();
      units = FreeUnits();
      if (units == kSlots && states == std::vector<uint8_t>(kSlots, CMD_FREE_SLOT)) return;
      Sleep(20);
    }
    std::string s;
    for (uint8_t v : states) s += std::to_string(v);
    ADD_FAILURE() << "free units " << units << " of " << kSlots << ", slot states " << s;
  }

  // A fresh client: a few commands, all right.
  void ExpectServing() {
    TLoadTally sum;
    const pid_t p = StartWorker(9, 30);
    EXPECT_TRUE(FinishWorker(p, 9, sum));
    EXPECT_EQ(sum.ok, 30u);
  }
};

TEST_F(DncUdpFaults, ManyClientsThroughLossyNodesGetTheirOwnAnswersOrAFailure) {
  // A third of the requests meets a fault, delays up to twice the answer time-out.
  ASSERT_NO_FATAL_FAILURE(StartAll("--fault all:random=33 --fault all:random-delay=" +
                                   std::to_string(2 * kDncTimeOutMs) + " --fault all:seed=11"));
  constexpr int kWorkers = 6, kCommands = 90;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWorkers; ++i) pids.push_back(StartWorker(i, kCommands));
  TLoadTally sum;
  for (int i = 0; i < kWorkers; ++i) EXPECT_TRUE(FinishWorker(pids[static_cast<size_t>(i)], i, sum));
  EXPECT_EQ(sum.wrong, 0u);
  EXPECT_EQ(sum.ok + sum.failed, uint64_t{kWorkers * kCommands});
  // The repeats must have saved most commands.
  EXPECT_GT(sum.ok, sum.failed * 4);
  ExpectListSettled();
  // The faults must have bitten: each node ends with "..., N random faults".
  std::istringstream nodes(StopNodes());
  uint64_t injected = 0;
  for (std::string line; std::getline(nodes, line);) {
    const size_t at = line.find(" silent, ");
    if (at != std::string::npos) injected += std::stoull(line.substr(at + 9));
  }
  EXPECT_GT(injected, uint64_t{kWorkers * kCommands / 10});
  std::printf("%d commands, %llu datagram faults: %llu right, %llu failed, %llu wrong\n", kWorkers * kCommands,
              static_cast<unsigned long long>(injected), static_cast<unsigned long long>(sum.ok),
              static_cast<unsigned long long>(sum.failed), static_cast<unsigned long long>(sum.wrong));
}

TEST_F(DncUdpFaults, ClientsKilledAtRandomPointsLeaveNoSlotBehind) {
  // Slow answers keep clients waiting inside the exchange when they die.
  ASSERT_NO_FATAL_FAILURE(StartAll("--fault all:random=20 --fault all:random-delay=10 --fault all:seed=5"));
  constexpr int kWorkers = 5, kKills = 40;
  std::mt19937 rng(20261212);
  std::vector<pid_t> pids;
  int next = 0;
  for (int i = 0; i < kWorkers; ++i) pids.push_back(StartWorker(next++, 0));
  for (int k = 0; k < kKills; ++k) {
    Sleep(std::uniform_int_distribution<int>(1, 40)(rng));
    const size_t victim = std::uniform_int_distribution<size_t>(0, pids.size() - 1)(rng);
    kill(pids[victim], SIGKILL);
    EXPECT_EQ(WaitChild(pids[victim], 10000), 128 + SIGKILL);
    pids[victim] = StartWorker(next++, 0);
  }
  for (pid_t p : pids) {
    kill(p, SIGKILL);
    WaitChild(p, 10000);
  }
  // The next client to come frees what the dead ones left.
  ExpectServing();
  ExpectListSettled();
}

TEST_F(DncUdpFaults, AServerKilledWhileClientsRunIsReplacedAndServesThemAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  constexpr int kWorkers = 4, kCommands = 8000;  // enough to outlast the kills
  std::vector<pid_t> pids;
  for (int i = 0; i < kWorkers; ++i) {
    pids.push_back(StartWorker(i, kCommands, true, 2000));
  }
  for (int generation = 0; generation < 3; ++generation) {
    Sleep(100);
    // Every kill must fall into the clients' run (the client library may reopen the new server
    // by itself, so the clients need not see the kill as a failure).
    for (pid_t p : pids) {
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT), 0);
      ASSERT_EQ(info.si_pid, 0) << "a client ended before the server was killed";
    }
    EXPECT_EQ(mServer.Stop(SIGKILL), 128 + SIGKILL);
    Sleep(50);
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  TLoadTally sum;
  for (int i = 0; i < kWorkers; ++i) EXPECT_TRUE(FinishWorker(pids[static_cast<size_t>(i)], i, sum));
  EXPECT_EQ(sum.wrong, 0u);
  EXPECT_EQ(sum.ok + sum.failed + sum.noServer + sum.timedOut, uint64_t{kWorkers * kCommands});
  ExpectListSettled();
  ExpectServing();
}

// ---- the file system ---------------------------------------------------------------------------

// A small tmpfs of the test's own; read-only on request. Mounting needs root, as CI has.
class TMount {
 public:
  TMount(const fs::path& at, const char* options) : mAt(at) {
    fs::create_directories(at);
    mOk = mount("dnc-test", at.c_str(), "tmpfs", 0, options) == 0;
    mError = mOk ? "" : std::strerror(errno);
  }
  ~TMount() {
    if (mOk) umount2(mAt.c_str(), MNT_DETACH);
  }
  bool ReadOnly() { return mount(nullptr, mAt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  bool Ok() const { return mOk; }
  const std::string& Error() const { return mError; }

 private:
  fs::path mAt;
  bool mOk;
  std::string mError;
};

#define REQUIRE_MOUNT(m)                                                                         \
  do {                                                                                           \
    if (!(m).Ok()) {                                                                             \
      if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs: " << (m).Error();                  \
      GTEST_SKIP() << "cannot mount a tmpfs here (" << (m).Error() << "); CI runs this as root"; \
    }                                                                                            \
  } while (0)

// dncctl against this test's server; its exit code.
int Dncctl(const std::string& args) {
  const std::string line = BuiltProgram("dncctl") + " -s " + kServer + " " + args + " >/dev/null 2>&1";
  const int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The control socket comes up just after the command list: wait until dncctl reaches it.
void WaitForControlSocket() {
  for (int waited = 0; Dncctl("trace") == 3 && waited < kStartMs; waited += 20) Sleep(20);
}

TEST_F(DncUdpFaults, ATraceOnAFullFileSystemNeverStopsTheCommands) {
  TMount full(mDir / "full", "size=16k,mode=0777");
  REQUIRE_MOUNT(full);
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKey(kServerKey, true), ERROR_SUCCESS);
  const fs::path trace = mDir / "full" / "TraceUdp.TXT";
  ASSERT_EQ(reg.WriteString("LogFile", trace.string()), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartAll());
  WaitForControlSocket();
  ASSERT_EQ(Dncctl("trace start dnc"), 0);
  TLoadTally sum;
  // Far more trace than 16 KiB.
  EXPECT_TRUE(FinishWorker(StartWorker(0, 600), 0, sum));
  EXPECT_EQ(sum.ok, 600u);
  EXPECT_GT(fs::file_size(trace), 8000u) << "the trace was written until the disk was full";
  EXPECT_EQ(Dncctl("trace stop"), 0);
  EXPECT_TRUE(mServer.Running());
}

TEST_F(DncUdpFaults, ATraceOnAReadOnlyFileSystemFailsToStartAndCommandsGoOn) {
  TMount ro(mDir / "ro", "size=16k,mode=0777");
  REQUIRE_MOUNT(ro);
  ASSERT_TRUE(ro.ReadOnly());
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKey(kServerKey, true), ERROR_SUCCESS);
  ASSERT_EQ(reg.WriteString("LogFile", (mDir / "ro" / "TraceUdp.TXT").string()), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartAll());
  WaitForControlSocket();
  EXPECT_EQ(Dncctl("trace start dnc"), 1) << "a trace that cannot be written must not be reported as started";
  TLoadTally sum;
  EXPECT_TRUE(FinishWorker(StartWorker(1, 60), 1, sum));
  EXPECT_EQ(sum.ok, 60u);
}

TEST_F(DncUdpFaults, AReadOnlySettingsStoreStillServesAndStopsCleanly) {
  // The settings are written first, then their directory becomes read-only: a new tmpfs over it
  // holding a copy.
  const fs::path store = mNs.RegistryDir();
  const fs::path copy = mDir / "store-copy";
  fs::copy(store, copy, fs::copy_options::recursive);
  TMount ro(store, "size=256k,mode=0777");
  REQUIRE_MOUNT(ro);
  fs::copy(copy, store, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(ro.ReadOnly());
  ASSERT_NO_FATAL_FAILURE(StartAll());
  TLoadTally sum;
  EXPECT_TRUE(FinishWorker(StartWorker(2, 60), 2, sum));
  EXPECT_EQ(sum.ok, 60u);
  // Its settings cannot be written at the end; it says so and still ends in order.
  EXPECT_EQ(mServer.Stop(SIGTERM), 0) << mServer.Log();
}

}  // namespace

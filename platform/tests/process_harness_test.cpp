// The process harness: children and programs are reaped with their real exit codes, the log holds
// both output streams, a program that ignores SIGTERM is killed, and waiting never reaches beyond
// the one child asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own ScopedTestNamespace and a scratch directory named after that namespace's
// prefix, so log files of concurrent runs do not meet.
class ProcessHarness : public ::testing::Test {
 protected:
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing when the directory was never made, as
    // in tests that call no LogFile.
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  std::string LogFile(const std::string& name) {
    // The directory is made on first use; later calls find it already there.
    fs::create_directories(mDir);
    return (mDir / name).string();
  }

  ScopedTestNamespace mNs;
  // This relies on mNs being declared above mDir. Members are initialised in declaration order, so
  // swapping them would call Prefix() on an unconstructed object.
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-harness");
};

TEST_F(ProcessHarness, ChildExitCodesAndSignals) {
  EXPECT_EQ(WaitChild(ForkChild([] { return 7; })), 7);
  // A throwing lambda needs the explicit int return type to fit ForkChild's std::function<int()>.
  EXPECT_EQ(WaitChild(ForkChild([]() -> int { throw 1; })), 99);
  EXPECT_EQ(WaitChild(ForkChild([] {
              // SIGUSR1's default action ends the child before its return, so WaitChild reports
              // 128 plus the signal number instead of 0.
              raise(SIGUSR1);
              return 0;
            })),
            128 + SIGUSR1);
  EXPECT_EQ(WaitChild(ForkChild([] { return 0; }, {.dieWithParent = true})), 0);
}

TEST_F(ProcessHarness, ChildThatOverrunsIsKilledAndReaped) {
  TestPipe never;
  // Nothing ever writes to never, so the child sits in Read far beyond the 50 ms that WaitChild
  // allows it.
  const pid_t pid = ForkChild([&never] {
    uint32_t v;
    never.Read(v, 60000);
    return 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitChild(pid, 50), -1);
  // waitpid gives -1 only once the pid is no unreaped child of ours, which shows that WaitChild
  // reaped it after the kill.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped already";
}

// Waiting for pid 0 or -1 would take any child, and a kill after the time-out would reach every
// process of the user. Run in a PID namespace of its own, so that a fault here cannot hit others.
TEST_F(ProcessHarness, WaitChildTakesNoPidButAChildOfItsOwn) {
  // The outer child takes the new namespaces so that the test process stays unchanged; 77 marks a
  // system that refuses the unshare.
  const pid_t outer = ForkChild([] {
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return 77;
    // After unshare with CLONE_NEWPID, the first child forked becomes PID 1 of the new namespace,
    // so every process it could reach lies inside it.
    const pid_t init = ForkChild([] {
      TestPipe release;
      const pid_t sleeper = ForkChild([&release] {
        uint32_t v;
        return release.Read(v, 60000) ? 7 : 1;
      });
      // Each wait gets 20 ms and must return -1 without reaping the sleeper.
      const bool refused = WaitChild(-1, 20) == -1 && WaitChild(0, 20) == -1;
      // A WNOHANG result of 0 means the sleeper still runs and nobody has reaped it.
      const bool untouched = waitpid(sleeper, nullptr, WNOHANG) == 0;
      release.Write(1);
      return refused && untouched && WaitChild(sleeper) == 7 ? 0 : 1;
    });
    return WaitChild(init);
  });
  const int rc = WaitChild(outer);
  if (rc == 77) GTEST_SKIP() << "no user and PID namespaces here";
  EXPECT_EQ(rc, 0);
}

TEST_F(ProcessHarness, ProgramWithLogReadinessAndStop) {
  TestProgram p;
  // exec makes sleep take over the shell's pid, so SIGTERM reaches sleep itself and the status is
  // 128 + SIGTERM.
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "echo out; echo err >&2; echo ready; exec sleep 60"}, LogFile("a.log")));
  ASSERT_TRUE(p.WaitForLog("ready\n", 20000)) << p.Log();
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Log(), "out\nerr\nready\n");
  EXPECT_EQ(p.Stop(SIGTERM), 128 + SIGTERM);
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.Stop(SIGTERM), -1) << "stopped twice";
}

TEST_F(ProcessHarness, ProgramThatEndsFirstGivesItsExitCode) {
  TestProgram p;
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "echo going; exit 3"}, LogFile("b.log")));
  // The shell exits after one line, so WaitForLog gives false on seeing the end instead of finding
  // the text.
  EXPECT_FALSE(p.WaitForLog("never printed", 20000)) << "a program that ended is not waited for";
  // Stop still reports exit code 3 for a program that ended before it was called.
  EXPECT_EQ(p.Stop(SIGTERM), 3);
  EXPECT_EQ(p.Log(), "going\n");
}

TEST_F(ProcessHarness, ProgramThatIgnoresSigtermIsKilled) {
  TestProgram p;
  // trap '' TERM makes the shell ignore SIGTERM, so only the kill after the 100 ms time-out ends
  // it.
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, LogFile("c.log")));
  ASSERT_TRUE(p.WaitForLog("ready\n", 20000));
  const pid_t pid = p.Pid();
  EXPECT_EQ(p.Stop(SIGTERM, 100), -1);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
}

TEST_F(ProcessHarness, ProgramsThatCannotStart) {
  TestProgram p;
  // A missing path and a directory are both refused; the log name is reused because neither
  // starts.
  EXPECT_FALSE(p.Start((mDir / "missing").string(), {}, LogFile("d.log")));
  EXPECT_FALSE(p.Start(mDir.string(), {}, LogFile("d.log"))) << "a directory";
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.Stop(SIGTERM), -1);
}

TEST_F(ProcessHarness, ProgramsSeeThePrivateNamespaceAndNoDisplay) {
  // ${DISPLAY-none} prints none only when DISPLAY is unset, not when it is empty. Setting it here
  // therefore shows that the harness removes it from the program's environment.
  setenv("DISPLAY", ":99", 1);
  TestProgram p;
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "echo \"$DNC_OBJECT_PREFIX|$DNC_REGISTRY_ROOT|${DISPLAY-none}\""},
                      LogFile("e.log")));
  EXPECT_EQ(p.Stop(0), 0) << "signal 0 only waits";
  unsetenv("DISPLAY");
  EXPECT_EQ(p.Log(), mNs.Prefix() + "|" + mNs.RegistryDir() + "|none\n");
}

// Another run is another process: a child holds the lock while a second one asks for it.
TEST_F(ProcessHarness, PortLockIsHeldUntilReleased) {
  // A port the system has just handed out gives a lock file that no other run uses.
  const uint16_t port = SomeFreeUdpPort();  // a lock nobody else takes
  ASSERT_NE(port, 0);
  TestPipe taken, release, got;
  const pid_t holder = ForkChild([&] {
    const UdpPortLock lock(port);
    taken.Write(lock.Held() ? 1 : 0);
    uint32_t v;
    return release.Read(v, 60000) ? 0 : 1;
  });
  uint32_t v = 0;
  ASSERT_TRUE(taken.Read(v, 20000));
  ASSERT_EQ(v, 1u);
  // The waiter's UdpPortLock constructor should block while the holder lives, so got stays empty
  // for the 200 ms below.
  const pid_t waiter = ForkChild([&got, port] {
    const UdpPortLock lock(port);
    got.Write(lock.Held() ? 1 : 0);
    return 0;
  });
  EXPECT_FALSE(got.Read(v, 200)) << "taken while held";
  release.Write(1);
  // The holder's exit ends its lock, after which the waiter's constructor returns holding it.
  EXPECT_EQ(WaitChild(holder), 0);
  ASSERT_TRUE(got.Read(v, 20000));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(WaitChild(waiter), 0);
}

TEST_F(ProcessHarness, UdpPortFreeSeesABoundPort) {
  const uint16_t port = SomeFreeUdpPort();
  ASSERT_NE(port, 0);
  EXPECT_NE(port, kDncTestUdpPort);
  // A socket bound on loopback must make UdpPortFree report the port taken, and closing it must
  // free the port again.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_FALSE(UdpPortFree("127.0.0.1", port));
  close(s);
  EXPECT_TRUE(UdpPortFree("127.0.0.1", port));
}

}  // namespace

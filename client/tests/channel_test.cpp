// The command channel end to end: a server process, several client processes, and the ways
// clients and servers die.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/dnc_client.hpp"
#include "core/dnc_server.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

// Polls every 10 ms until whether the server is seen alive equals serving. With ms = 10000 that is
// at most 1000 polls. Passing serving = false waits for a server to be gone instead. Returns false
// if the wanted state never showed.
bool WaitUntilServing(const std::string& name, bool serving = true, int ms = 10000) {
  for (int t = 0; t < ms; t += 10) {
    if ((dnc_client_server_alive(name.c_str()) != 0) == serving) return true;
    Sleep(10);
  }
  return false;
}

// A DNC-Command record (type 5) whose byte i is tag + i, wrapping at 256. For example, tag 9 puts
// 11 in byte 2. Byte 1, the status, stays 0.
dnc::Record Command(uint8_t tag) {
  dnc::Record r{};
  r[0] = 5;
  for (size_t i = 2; i < r.size(); ++i) r[i] = static_cast<uint8_t>(tag + i);
  return r;
}

// The echo server's answer: type 5, status Ok, and every byte from 2 on is the bitwise inverse of
// what Command(tag) put there. For example, with tag 1, byte 2 is 3, so the answer must carry
// 0xFC. The inner cast is needed because ~ works on the byte promoted to int, and the outer cast
// cuts that back to 8 bits before the comparison.
bool IsEchoOf(const dnc::Record& answer, uint8_t tag) {
  if (answer[0] != 5 || answer[1] != ST_OK) return false;
  for (size_t i = 2; i < answer.size(); ++i) {
    if (answer[i] != static_cast<uint8_t>(~static_cast<uint8_t>(tag + i))) return false;
  }
  return true;
}

// How long a program may take to end by itself.
constexpr int kEndMs = 60000;

// The fixture gives each test its own namespace (ns) and log directory. TearDown deletes the logs,
// so they outlive a test only while it runs.
class Channel : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(logs); }
  // The echo server and the client programs of the build tree, each with its output in a log of
  // the test's own.
  bool StartEcho(TestProgram& p, const std::string& name, int slots, int delayMs = 0) {
    // The delay goes to dncsim as -d. Tests use it to keep a command in execution while they kill
    // or time out a client.
    return p.Start(BuiltProgram("dncsim"),
                   {"--echo", "-s", name, "-n", std::to_string(slots), "-d", std::to_string(delayMs)},
                   NewLog("dncsim"));
  }
  bool StartClient(TestProgram& p, const std::vector<std::string>& args) {
    return p.Start(BuiltProgram("channel_client"), args, NewLog("channel_client"));
  }
  // The counter numbers every program started in one test, so each gets its own file, for example
  // dncsim-1.log and channel_client-2.log.
  std::string NewLog(const std::string& program) {
    std::filesystem::create_directories(logs);
    return (logs / (program + "-" + std::to_string(++started) + ".log")).string();
  }

  ScopedTestNamespace ns;
  // Must stay declared after ns, because its initialiser calls ns.Prefix(), and members are built
  // in declaration order.
  std::filesystem::path logs = std::filesystem::temp_directory_path() / (ns.Prefix() + "-logs");
  int started = 0;
};

TEST_F(Channel, ManyClientProcessesEachGetOnlyTheirOwnAnswers) {
  TestProgram server;
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 4));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  std::vector<std::unique_ptr<TestProgram>> clients;
  // Each client submits 2000 records. Stop with signal 0 collects the client's own exit code,
  // which channel_client makes 0 only if no answer failed or belonged to someone else.
  for (int id = 1; id <= 6; ++id) {  // more clients than slots: some wait for a free slot
    clients.push_back(std::make_unique<TestProgram>());
    ASSERT_TRUE(StartClient(*clients.back(), {"KD_CHAN", std::to_string(id), "2000"}));
  }
  for (auto& c : clients) EXPECT_EQ(c->Stop(0, kEndMs), 0) << "a client saw a lost, failed or foreign answer";
  EXPECT_EQ(server.Stop(SIGTERM, kEndMs), 0);
  // After SIGTERM the server has ended, so the name must no longer be reported alive.
  EXPECT_FALSE(dnc_client_server_alive("KD_CHAN")) << "stopped server is seen as gone";
}

TEST_F(Channel, ThreadsOfOneProcessShareAClient) {
  TestProgram server;
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 3));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  DncClient* c = nullptr;
  ASSERT_EQ(dnc_client_open("KD_CHAN", &c), DNC_CLIENT_OK);
  EXPECT_EQ(dnc_client_slot_count(c), 3);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Four threads with 500 records each share one DncClient with 3 slots. The record is both
    // input and output of the submit. The tag wraps: t = 3, i = 499 gives 649, that is 137, and
    // IsEchoOf checks the same wrapped value.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        dnc::Record r = Command(static_cast<uint8_t>(t * 50 + i));
        if (dnc_client_submit(c, r.data(), r.data(), 10000) != DNC_CLIENT_OK ||
            !IsEchoOf(r, static_cast<uint8_t>(t * 50 + i)))
          ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  dnc_client_close(c);
}

TEST_F(Channel, NoServerAndBadArgumentsAreReported) {
  DncClient* c = nullptr;
  EXPECT_EQ(dnc_client_open("KD_NOBODY", &c), DNC_CLIENT_NO_SERVER);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(dnc_client_open("", &c), DNC_CLIENT_BAD_ARGUMENT);
  EXPECT_EQ(dnc_client_submit(nullptr, nullptr, nullptr, 0), DNC_CLIENT_BAD_ARGUMENT);
  EXPECT_FALSE(dnc_client_server_alive("KD_NOBODY"));
}

TEST_F(Channel, ClientKilledWhileHoldingTheMutexDoesNotStopOthers) {
  TestProgram server;
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 2));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  TestProgram holder;
  ASSERT_TRUE(StartClient(holder, {"KD_CHAN", "hold-mutex"}));
  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, false, "KD_CHAN_ALLOC_CMD");
  ASSERT_NE(m, nullptr);
  bool held = false;
  // Probes the mutex without waiting. If this process gets it, the holder has not taken it yet, so
  // it is released and tried again. WAIT_TIMEOUT means someone else owns it. 500 tries of 10 ms
  // give about 5 s.
  for (int t = 0; t < 500 && !held; ++t) {  // until the holder has it
    DWORD w = WaitForSingleObject(m, 0);
    if (w == WAIT_TIMEOUT) held = true;
    else {
      ReleaseMutex(m);
      Sleep(10);
    }
  }
  ASSERT_TRUE(held);
  // Killed while owning the mutex, the holder leaves it abandoned. The next client must still lock
  // it and finish 200 commands.
  holder.Stop(SIGKILL);
  CloseHandle(m);
  TestProgram next;
  ASSERT_TRUE(StartClient(next, {"KD_CHAN", "7", "200"}));
  EXPECT_EQ(next.Stop(0, kEndMs), 0);
}

// A client killed under the mutex after it took a unit: the next client that locks the mutex
// finds it abandoned and gives the unit back, so every slot stays usable.
TEST_F(Channel, UnitOfAClientKilledUnderTheMutexComesBack) {
  TestProgram server;
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 2));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  HANDLE free = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, "KD_CHAN_CMD_FREE");
  ASSERT_NE(free, nullptr);
  LONG units = -1;
  TestProgram holder;
  ASSERT_TRUE(StartClient(holder, {"KD_CHAN", "hold-unit"}));
  // The comma expression refreshes units before each comparison. Two units minus the holder's one
  // leaves 1.
  for (int t = 0; t < 500 && (QuerySemaphoreCount(free, &units), units) != 1; ++t) Sleep(10);
  ASSERT_EQ(units, 1) << "the holder took one of the two units";
  holder.Stop(SIGKILL);
  TestProgram next;
  ASSERT_TRUE(StartClient(next, {"KD_CHAN", "7", "20"}));
  EXPECT_EQ(next.Stop(0, kEndMs), 0);
  ASSERT_TRUE(QuerySemaphoreCount(free, &units));
  // Both units are free again after the next client, so the dead holder's unit was given back.
  EXPECT_EQ(units, 2);
  CloseHandle(free);
}

TEST_F(Channel, ClientKilledWhileWaitingGetsItsSlotFreedByTheServer) {
  TestProgram server;
  // The victim is killed about 100 ms into a 300 ms command. The next client's 3 commands, each
  // with 5000 ms, can only pass if the server frees that single slot.
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 1, 300));  // one slot: a leaked slot would block everyone
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  TestProgram victim;
  ASSERT_TRUE(StartClient(victim, {"KD_CHAN", "1", "1"}));
  Sleep(100);  // submitted, the server is executing it
  victim.Stop(SIGKILL);
  TestProgram next;
  ASSERT_TRUE(StartClient(next, {"KD_CHAN", "2", "3", "5000"}));
  EXPECT_EQ(next.Stop(0, kEndMs), 0);
}

TEST_F(Channel, GivingUpOnACommandKeepsTheChannelUsable) {
  TestProgram server;
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 1, 200));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  dnc::Client c("KD_CHAN");
  dnc::Record r = Command(1);
  // The 50 ms time-out is shorter than the 200 ms delay, so the answer to tag 1 arrives after the
  // client gave up. Tags 2 to 4 must then see only their own echoes.
  EXPECT_EQ(c.Submit(r, 50), DNC_CLIENT_TIMEOUT) << "given up while the server executes it";
  for (uint8_t tag = 2; tag < 5; ++tag) {
    dnc::Record again = Command(tag);
    ASSERT_EQ(c.Submit(again, 5000), DNC_CLIENT_OK);
    EXPECT_TRUE(IsEchoOf(again, tag)) << "the late answer of the abandoned command must not leak";
  }
}

TEST_F(Channel, KilledServerIsReplacedAndClientsFollow) {
  TestProgram server;
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 2));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  dnc::Client c("KD_CHAN");
  dnc::Record r = Command(9);
  ASSERT_EQ(c.Submit(r, 5000), DNC_CLIENT_OK);
  server.Stop(SIGKILL);
  r = Command(9);
  // Only 500 ms are given, so the dead server must be detected rather than waited out.
  EXPECT_EQ(c.Submit(r, 500), DNC_CLIENT_NO_SERVER) << "a crashed server is noticed at once";
  TestProgram second;
  ASSERT_TRUE(StartEcho(second, "KD_CHAN", 3));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  r = Command(10);
  ASSERT_EQ(c.Submit(r, 5000), DNC_CLIENT_OK);
  EXPECT_TRUE(IsEchoOf(r, 10));
  // The same Client object now works with the new server and reports its 3 slots, not the old 2.
  EXPECT_EQ(c.SlotCount(), 3);
  // A second live server of the same name is refused.
  TestProgram third;
  ASSERT_TRUE(StartEcho(third, "KD_CHAN", 3));
  // Exit code 1 from the third dncsim is how the refusal shows.
  EXPECT_EQ(third.Stop(0, kEndMs), 1);
}

TEST_F(Channel, AClientWaitingForItsAnswerNoticesTheServerDying) {
  // Killed: the answer never comes, the client says so long before its time-out. Stopped: the
  // server finishes the command it is executing and answers it.
  struct Case {
    int sig;
    int result;
  } cases[] = {{SIGKILL, DNC_CLIENT_NO_SERVER}, {SIGTERM, DNC_CLIENT_OK}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sig);
    TestProgram server;
    // The command takes 3000 ms. The stopper acts 300 ms in, so the signal lands while the command
    // executes.
    ASSERT_TRUE(StartEcho(server, "KD_CHAN", 1, 3000));
    ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
    dnc::Client c("KD_CHAN");
    std::thread stopper([&] {
      Sleep(300);
      server.Stop(k.sig, kEndMs);
    });
    dnc::Record r = Command(3);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(c.Submit(r, 20000), k.result);
    EXPECT_LT(GetTickCount() - t0, 20000u) << "an answer or a verdict before the caller's time-out";
    stopper.join();
  }
}

// Five victims are each killed 80 ms after start, on a server with 4 slots and 200 ms commands, so
// some die waiting for an answer. Objects named "h.<pid>." are counted as their completion events.
TEST_F(Channel, CompletionEventsOfCrashedClientsDoNotPileUp) {
  TestProgram server;
  ASSERT_TRUE(StartEcho(server, "KD_CHAN", 4, 200));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  std::vector<pid_t> victims;
  for (int i = 0; i < 5; ++i) {
    TestProgram victim;
    ASSERT_TRUE(StartClient(victim, {"KD_CHAN", "1", "1"}));
    Sleep(80);
    victims.push_back(victim.Pid());
    victim.Stop(SIGKILL);
  }
  int left = 0;
  for (pid_t v : victims) left += ns.CountShmObjects("h." + std::to_string(v) + ".");
  EXPECT_GT(left, 0) << "a killed client leaves its completion event behind";
  Sleep(300);  // the server answers the last victim's command
  TestProgram next;
  ASSERT_TRUE(StartClient(next, {"KD_CHAN", "2", "1"}));  // opening sweeps what the dead left
  EXPECT_EQ(next.Stop(0, kEndMs), 0);
  // None of the victims' objects may remain once the next client has opened the channel.
  for (pid_t v : victims) EXPECT_EQ(ns.CountShmObjects("h." + std::to_string(v) + "."), 0);
}

}  // namespace

// The command channel end to end: a server process, several client processes, and the ways
// clients and servers die.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/dnc_client.hpp"
#include "core/dnc_server.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

// A program started from the build tree; killed on destruction if still running.
class Program {
 public:
  explicit Program(const std::string& commandLine) {
    ok_ = CreateProcessA(commandLine.c_str(), SW_SHOWNORMAL, 0, &info_);
  }
  ~Program() {
    if (info_.hProcess) {
      TerminateProcess(info_.hProcess, 1);
      WaitForSingleObject(info_.hProcess, 5000);
      CloseHandle(info_.hProcess);
    }
  }
  bool Started() const { return ok_; }
  pid_t Pid() const { return static_cast<pid_t>(info_.dwProcessId); }
  // Exit code, or -1 if it did not end in time.
  int Wait(DWORD ms = 60000) {
    if (WaitForSingleObject(info_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<int>(code);
  }
  void Signal(int sig) { kill(Pid(), sig); }

 private:
  PROCESS_INFORMATION info_;
  bool ok_ = false;
};

bool WaitUntilServing(const std::string& name, bool serving = true, int ms = 10000) {
  for (int t = 0; t < ms; t += 10) {
    if ((dnc_client_server_alive(name.c_str()) != 0) == serving) return true;
    Sleep(10);
  }
  return false;
}

std::string EchoServer(const std::string& name, int slots, int delayMs = 0) {
  return BuiltProgram("dncsim") + " --echo -s " + name + " -n " + std::to_string(slots) + " -d " +
         std::to_string(delayMs);
}

std::string ChannelClient(const std::string& args) { return BuiltProgram("channel_client") + " " + args; }

dnc::Record Command(uint8_t tag) {
  dnc::Record r{};
  r[0] = 5;
  for (size_t i = 2; i < r.size(); ++i) r[i] = static_cast<uint8_t>(tag + i);
  return r;
}

bool IsEchoOf(const dnc::Record& answer, uint8_t tag) {
  if (answer[0] != 5 || answer[1] != ST_OK) return false;
  for (size_t i = 2; i < answer.size(); ++i) {
    if (answer[i] != static_cast<uint8_t>(~static_cast<uint8_t>(tag + i))) return false;
  }
  return true;
}

class Channel : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
};

TEST_F(Channel, ManyClientProcessesEachGetOnlyTheirOwnAnswers) {
  Program server(EchoServer("KD_CHAN", 4));
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  std::vector<std::unique_ptr<Program>> clients;
  for (int id = 1; id <= 6; ++id) {  // more clients than slots: some wait for a free slot
    clients.push_back(std::make_unique<Program>(ChannelClient("KD_CHAN " + std::to_string(id) + " 2000")));
  }
  for (auto& c : clients) EXPECT_EQ(c->Wait(), 0) << "a client saw a lost, failed or foreign answer";
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(dnc_client_server_alive("KD_CHAN")) << "stopped server is seen as gone";
}

TEST_F(Channel, ThreadsOfOneProcessShareAClient) {
  Program server(EchoServer("KD_CHAN", 3));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  DncClient* c = nullptr;
  ASSERT_EQ(dnc_client_open("KD_CHAN", &c), DNC_CLIENT_OK);
  EXPECT_EQ(dnc_client_slot_count(c), 3);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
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
  Program server(EchoServer("KD_CHAN", 2));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  Program holder(ChannelClient("KD_CHAN hold-mutex"));
  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, false, "KD_CHAN_ALLOC_CMD");
  ASSERT_NE(m, nullptr);
  bool held = false;
  for (int t = 0; t < 500 && !held; ++t) {  // until the holder has it
    DWORD w = WaitForSingleObject(m, 0);
    if (w == WAIT_TIMEOUT) held = true;
    else {
      ReleaseMutex(m);
      Sleep(10);
    }
  }
  ASSERT_TRUE(held);
  holder.Signal(SIGKILL);
  holder.Wait();
  CloseHandle(m);
  Program next(ChannelClient("KD_CHAN 7 200"));
  EXPECT_EQ(next.Wait(), 0);
}

// A client killed under the mutex after it took a unit: the next client that locks the mutex
// finds it abandoned and gives the unit back, so every slot stays usable.
TEST_F(Channel, UnitOfAClientKilledUnderTheMutexComesBack) {
  Program server(EchoServer("KD_CHAN", 2));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  HANDLE free = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, "KD_CHAN_CMD_FREE");
  ASSERT_NE(free, nullptr);
  LONG units = -1;
  Program holder(ChannelClient("KD_CHAN hold-unit"));
  for (int t = 0; t < 500 && (QuerySemaphoreCount(free, &units), units) != 1; ++t) Sleep(10);
  ASSERT_EQ(units, 1) << "the holder took one of the two units";
  holder.Signal(SIGKILL);
  holder.Wait();
  Program next(ChannelClient("KD_CHAN 7 20"));
  EXPECT_EQ(next.Wait(), 0);
  ASSERT_TRUE(QuerySemaphoreCount(free, &units));
  EXPECT_EQ(units, 2);
  CloseHandle(free);
}

TEST_F(Channel, ClientKilledWhileWaitingGetsItsSlotFreedByTheServer) {
  Program server(EchoServer("KD_CHAN", 1, 300));  // one slot: a leaked slot would block everyone
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  Program victim(ChannelClient("KD_CHAN 1 1"));
  Sleep(100);  // submitted, the server is executing it
  victim.Signal(SIGKILL);
  victim.Wait();
  Program next(ChannelClient("KD_CHAN 2 3 5000"));
  EXPECT_EQ(next.Wait(), 0);
}

TEST_F(Channel, GivingUpOnACommandKeepsTheChannelUsable) {
  Program server(EchoServer("KD_CHAN", 1, 200));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  dnc::Client c("KD_CHAN");
  dnc::Record r = Command(1);
  EXPECT_EQ(c.Submit(r, 50), DNC_CLIENT_TIMEOUT) << "given up while the server executes it";
  for (uint8_t tag = 2; tag < 5; ++tag) {
    dnc::Record again = Command(tag);
    ASSERT_EQ(c.Submit(again, 5000), DNC_CLIENT_OK);
    EXPECT_TRUE(IsEchoOf(again, tag)) << "the late answer of the abandoned command must not leak";
  }
}

TEST_F(Channel, KilledServerIsReplacedAndClientsFollow) {
  auto server = std::make_unique<Program>(EchoServer("KD_CHAN", 2));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  dnc::Client c("KD_CHAN");
  dnc::Record r = Command(9);
  ASSERT_EQ(c.Submit(r, 5000), DNC_CLIENT_OK);
  server->Signal(SIGKILL);
  server->Wait();
  r = Command(9);
  EXPECT_EQ(c.Submit(r, 500), DNC_CLIENT_NO_SERVER) << "a crashed server is noticed at once";
  Program second(EchoServer("KD_CHAN", 3));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  r = Command(10);
  ASSERT_EQ(c.Submit(r, 5000), DNC_CLIENT_OK);
  EXPECT_TRUE(IsEchoOf(r, 10));
  EXPECT_EQ(c.SlotCount(), 3);
  // A second live server of the same name is refused.
  Program third(EchoServer("KD_CHAN", 3));
  EXPECT_EQ(third.Wait(), 1);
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
    Program server(EchoServer("KD_CHAN", 1, 3000));
    ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
    dnc::Client c("KD_CHAN");
    std::thread stopper([&] {
      Sleep(300);
      server.Signal(k.sig);
    });
    dnc::Record r = Command(3);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(c.Submit(r, 20000), k.result);
    EXPECT_LT(GetTickCount() - t0, 20000u) << "an answer or a verdict before the caller's time-out";
    stopper.join();
    server.Wait();
  }
}

TEST_F(Channel, CompletionEventsOfCrashedClientsDoNotPileUp) {
  Program server(EchoServer("KD_CHAN", 4, 200));
  ASSERT_TRUE(WaitUntilServing("KD_CHAN"));
  std::vector<pid_t> victims;
  for (int i = 0; i < 5; ++i) {
    Program victim(ChannelClient("KD_CHAN 1 1"));
    Sleep(80);
    victim.Signal(SIGKILL);
    victim.Wait();
    victims.push_back(victim.Pid());
  }
  int left = 0;
  for (pid_t v : victims) left += ns.CountShmObjects("h." + std::to_string(v) + ".");
  EXPECT_GT(left, 0) << "a killed client leaves its completion event behind";
  Sleep(300);  // the server answers the last victim's command
  Program next(ChannelClient("KD_CHAN 2 1"));  // opening sweeps what the dead left
  EXPECT_EQ(next.Wait(), 0);
  for (pid_t v : victims) EXPECT_EQ(ns.CountShmObjects("h." + std::to_string(v) + "."), 0);
}

}  // namespace

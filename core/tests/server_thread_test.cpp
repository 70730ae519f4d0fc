// TServerThread: drains the list after one signal, answers, reports channel failures as status
// texts, ends on an exception, stops at once on cancel.

#include "core/server_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/tests/test_support.h"

namespace {

// Collects status texts under a mutex, since the server thread posts them while the test reads.
class RecordingSink : public TStatusSink {
 public:
  void PostStatusText(const std::string& text) override {
    std::lock_guard<std::mutex> g(mLock);
    mTexts.push_back(text);
  }
  // Returns a copy, so the test reads it without holding the lock.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mLock);
    return mTexts;
  }

 private:
  std::mutex mLock;
  std::vector<std::string> mTexts;
};

// Each answer is the command plus one, so the answer shows which command it came from. delayMs and
// throwIt script slow and failing commands.
class ScriptedServer : public TDncServer {
 public:
  using TDncServer::TDncServer;
  uint32_t delayMs = 0;
  bool throwIt = false;
  // This is atomic because it is incremented on the server thread.
  std::atomic<int> executed{0};
  void ExecuteCommand(TJ5_DRIVER_CMD& cmd) override {
    if (throwIt) throw std::runtime_error("transport fault");
    if (delayMs) Sleep(delayMs);
    cmd.Status = static_cast<uint8_t>(cmd.Cmd + 1);
    ++executed;
  }
};

// The client half, written by hand on the list, as another program would.
class HandClient {
 public:
  // The constructor first maps only the two-byte head to learn the slot count, then maps the whole
  // list, sized by CmdListSize of that count.
  explicit HandClient(const std::string& server)
      : mShm((server + kMapSuffix).c_str()), mValid((server + kValidSuffix).c_str()) {
    mShm.OpenFileMappingA();
    mShm.MapView(2);
    mShm.MapView(CmdListSize(dnc::GetU16(List())));
    mValid.Open(EVENT_ALL_ACCESS);
  }
  uint8_t* List() { return static_cast<uint8_t*>(mShm.GetViewPtr()); }
  uint8_t* Slot(uint16_t i) { return SlotPtr(List(), i); }
  // The client's pid and completion event are written first, then a zeroed record with the command
  // byte. The state is written last, as the marker the server looks for.
  void Put(uint16_t i, uint8_t cmd, HANDLE done) {
    uint8_t* s = Slot(i);
    dnc::PutU32(s + kSlotClientPid, GetCurrentProcessId());
    dnc::PutU32(s + kSlotClientEvent, HandleValue(done));
    std::memset(s + kSlotRecord, 0, kDriverCmdSize);
    s[kSlotRecord] = cmd;
    s[kSlotState] = CMD_SUBMITTED;
  }
  void Signal() { mValid.Set(); }

 private:
  TSharedMemory mShm;
  TEvent mValid;
};

class ServerThreadTest : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
};

// Four commands wait before the thread exists; one Set of the valid event must get all four
// answered. Slot i carries command 10+i and is answered with 11+i.
TEST_F(ServerThreadTest, OneSignalDrainsEveryWaitingCommand) {
  ScriptedServer server("KD_THREAD", 4, nullptr);
  ASSERT_EQ(server.Init(), INIT_OK);
  RecordingSink sink;
  HandClient client("KD_THREAD");
  HANDLE done[4];
  for (uint16_t i = 0; i < 4; ++i) {
    done[i] = CreateEventA(nullptr, false, false, nullptr);
    client.Put(i, static_cast<uint8_t>(10 + i), done[i]);
  }
  TServerThread thread(&server, &sink);
  client.Signal();  // one signal for four commands
  for (uint16_t i = 0; i < 4; ++i) {
    ASSERT_EQ(WaitForSingleObject(done[i], 5000), WAIT_OBJECT_0) << "slot " << i;
    EXPECT_EQ(client.Slot(i)[kSlotState], CMD_ANSWERED);
    EXPECT_EQ(client.Slot(i)[kSlotRecord + 1], 11 + i);
    CloseHandle(done[i]);
  }
  // This is the stop sequence these tests use; Cancel wakes the waiting thread at once.
  thread.Terminate();
  thread.Cancel();
  thread.WaitFor();
  EXPECT_TRUE(sink.Texts().empty()) << "no failure, no status text";
}

// The command takes 300 ms. Meanwhile a child process takes the server's ALLOC_CMD mutex and holds
// it for 3 s, longer than both 1000 ms tries of the answer. The answer is given up with code 8,
// and the client's event is never set.
TEST_F(ServerThreadTest, AnswerBlockedTwiceOnTheMutexShowsCode8) {
  ScriptedServer server("KD_THREAD", 1, nullptr);
  server.delayMs = 300;
  ASSERT_EQ(server.Init(), INIT_OK);
  RecordingSink sink;
  HandClient client("KD_THREAD");
  HANDLE done = CreateEventA(nullptr, false, false, nullptr);
  client.Put(0, 1, done);
  TestPipe held;
  pid_t holder = ForkChild([&] {
    HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, false, "KD_THREAD_ALLOC_CMD");
    Sleep(100);  // the server thread is executing the command now
    if (!m || WaitForSingleObject(m, 1000) != WAIT_OBJECT_0) return 1;
    held.Write(1);
    Sleep(3000);  // longer than both tries of 1000 ms
    ReleaseMutex(m);
    return 0;
  });
  TServerThread thread(&server, &sink);
  client.Signal();
  uint32_t v;
  // Read blocks until the child holds the mutex. WaitChild then waits out the hold, so both tries
  // are over before the checks.
  ASSERT_TRUE(held.Read(v));
  EXPECT_EQ(WaitChild(holder), 0);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT) << "the client was never signalled";
  EXPECT_EQ(thread.LastError(), SA_MUTEX_TIMEOUT);
  thread.Terminate();
  thread.Cancel();
  thread.WaitFor();
  ASSERT_FALSE(sink.Texts().empty());
  EXPECT_EQ(sink.Texts().back(), "SendAnswer : TimeOut beim Warten auf Mutex");
  CloseHandle(done);
}

// The thrown exception ends the thread by itself with code 21 and exactly one status text. The
// following Lock returns only because the lock was given back.
TEST_F(ServerThreadTest, AnExceptionEndsTheThreadWithCode21) {
  ScriptedServer server("KD_THREAD", 1, nullptr);
  server.throwIt = true;
  ASSERT_EQ(server.Init(), INIT_OK);
  RecordingSink sink;
  HandClient client("KD_THREAD");
  HANDLE done = CreateEventA(nullptr, false, false, nullptr);
  client.Put(0, 1, done);
  TServerThread thread(&server, &sink);
  client.Signal();
  thread.WaitFor();  // ends by itself
  EXPECT_EQ(thread.LastError(), ST_ERR_EXCEPTION);
  ASSERT_EQ(sink.Texts().size(), 1u);
  EXPECT_EQ(sink.Texts()[0], "Fehler : Exception im ServerThread !");
  server.Lock();  // the lock was given back on the way out
  server.Unlock();
  CloseHandle(done);
}

TEST_F(ServerThreadTest, StatusTextsByCode) {
  struct Case {
    int16_t code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "SendAnswer : Initialisierungsfehler !"},
      {2, "SendAnswer : Fehler beim Erzeugen des Views"},
      {3, "SendAnswer : Fehler bei DuplicateHandle"},
      {4, "SendAnswer : Fehler bei SetEvent"},
      {5, "SendAnswer : Fehler bei OpenProcess"},
      {6, "SendAnswer : Fehler bei CloseEventHandle"},
      {7, "SendAnswer : Fehler bei CloseProcessHandle"},
      {8, "SendAnswer : TimeOut beim Warten auf Mutex"},
      {9, "SendAnswer : Exception im Mutex-Block"},
      {10, "Unbekannter Fehler !"},
      {11, "GetCommand : Initialisierungsfehler !"},
      {12, "GetCommand : Fehler beim Erzeugen des Views"},
      {13, "GetCommand : ?????"},
      {20, "Init : Fehler beim Erzeugen des CancelEvents!"},
      {21, "Fehler : Exception im ServerThread !"},
      {-1, "Unbekannter Fehler !"},
  };
  for (const Case& c : cases) EXPECT_STREQ(TServerThread::StatusText(c.code), c.text) << c.code;
}

// The slot names the pid of a child that has already been reaped. The answer's OpenProcess fails
// with code 5, the slot is freed, and a later command in the same slot is still answered.
TEST_F(ServerThreadTest, AnswerToAClientThatDiedShowsCode5AndKeepsServing) {
  ScriptedServer server("KD_THREAD", 1, nullptr);
  ASSERT_EQ(server.Init(), INIT_OK);
  RecordingSink sink;
  HandClient client("KD_THREAD");
  pid_t gone = ForkChild([] { return 0; });
  WaitChild(gone);
  uint8_t* s = client.Slot(0);
  dnc::PutU32(s + kSlotClientPid, static_cast<uint32_t>(gone));
  dnc::PutU32(s + kSlotClientEvent, 4);
  s[kSlotRecord] = 1;
  s[kSlotState] = CMD_SUBMITTED;
  TServerThread thread(&server, &sink);
  client.Signal();
  // This polls for up to 500 × 10 ms, 5 s, for the first text.
  for (int t = 0; t < 500 && sink.Texts().empty(); ++t) Sleep(10);
  ASSERT_FALSE(sink.Texts().empty());
  EXPECT_EQ(sink.Texts()[0], "SendAnswer : Fehler bei OpenProcess");
  EXPECT_EQ(client.Slot(0)[kSlotState], CMD_FREE_SLOT) << "the dead client's slot is free again";
  HANDLE done = CreateEventA(nullptr, false, false, nullptr);
  client.Put(0, 2, done);
  client.Signal();
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0) << "the thread goes on serving";
  CloseHandle(done);
}

}  // namespace

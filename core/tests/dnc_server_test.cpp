// TDncServer: list set-up and shut-down as a client sees it, round-robin take, answers and
// client signalling, registration, and the handle and mode operations over a fake transport.

#include "core/dnc_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/object_names.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"

namespace {

// A transport whose DNC_Command is the test's function; it records every command it gets.
class FakeServer : public TDncServer {
 public:
  using TDncServer::TDncServer;
  // Defaults to status 0, so tests that only inspect the telegram need not set a reply. Tests
  // replace it to fake a module's answer or a failing status.
  std::function<uint8_t(TJ5_DRV_DNC_PARAMS&)> onCommand = [](TJ5_DRV_DNC_PARAMS&) { return uint8_t{0}; };
  // Holds copies of the requests in call order. Tests index it to check each telegram's fields and
  // count how many were sent.
  std::vector<TJ5_DRV_DNC_PARAMS> seen;
  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& p) override {
    // The copy is taken before onCommand runs, so seen keeps the request as sent even when the
    // callback writes reply data into p.
    seen.push_back(p);
    return onCommand(p);
  }
};

// A client's view of the list, opened by name as a client program would.
class ListView {
 public:
  // Opens the list under the server name plus "_CMD_MAP", the name the server's Init is expected
  // to publish.
  explicit ListView(const std::string& server) : mShm((server + "_CMD_MAP").c_str()) {
    // Maps only the first 2 bytes to read the slot count, then remaps the full list size for that
    // count. When the count is 0 the small view stays, and Open still reports true.
    if (mShm.OpenFileMappingA() && mShm.MapView(2)) {
      uint16_t n = dnc::GetU16(Base());
      if (n) mShm.MapView(CmdListSize(n));
    }
  }
  uint8_t* Base() { return static_cast<uint8_t*>(mShm.GetViewPtr()); }
  // Reads the count from the live mapping, so it shows the server's later writes, such as the 0
  // seen after the server is destroyed.
  uint16_t Count() { return dnc::GetU16(Base()); }
  uint8_t* Slot(uint16_t i) { return SlotPtr(Base(), i); }
  // Fills a slot as a client would: the pid and event handle value used for the answer signal,
  // then a zeroed record with only the command byte set.
  void Submit(uint16_t i, uint8_t cmdByte, uint32_t pid = 1, uint32_t event = 0) {
    uint8_t* s = Slot(i);
    dnc::PutU32(s + kSlotClientPid, pid);
    dnc::PutU32(s + kSlotClientEvent, event);
    std::memset(s + kSlotRecord, 0, kDriverCmdSize);
    s[kSlotRecord] = cmdByte;
    // The state byte is written last, so the slot is marked submitted only after its other fields
    // are in place.
    s[kSlotState] = CMD_SUBMITTED;
  }
  bool Open() { return mShm.GetViewPtr() != nullptr; }

 private:
  TSharedMemory mShm;
};

class DncServerTest : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
};

TEST_F(DncServerTest, InitPublishesTheListAndTheDestructorWithdrawsIt) {
  // Allocated with new so the test can destroy it at a chosen point while the client view stays
  // mapped.
  auto* server = new FakeServer("KD_TEST_SERVER", 3, nullptr);
  ASSERT_EQ(server->Init(), INIT_OK);
  ListView view("KD_TEST_SERVER");
  ASSERT_TRUE(view.Open());
  EXPECT_EQ(view.Count(), 3);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(view.Slot(i)[kSlotState], CMD_FREE_SLOT);
  HANDLE sem = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_FREE");
  ASSERT_NE(sem, nullptr);
  // Releasing one more unit fails because the semaphore already holds its maximum. Three
  // zero-timeout waits then succeed and a fourth times out, matching the three slots.
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr)) << "created with its maximum count = slot count";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  HANDLE mtx = OpenMutexA(MUTEX_ALL_ACCESS, false, "KD_TEST_SERVER_ALLOC_CMD");
  ASSERT_NE(mtx, nullptr);
  // A zero-timeout wait succeeding shows no one owns the mutex once Init has returned.
  EXPECT_EQ(WaitForSingleObject(mtx, 0), WAIT_OBJECT_0) << "released at the end of Init";
  ReleaseMutex(mtx);
  CloseHandle(sem);
  CloseHandle(mtx);

  delete server;
  EXPECT_EQ(view.Count(), 0) << "a client still mapping the list sees the server gone";
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, false, "KD_TEST_SERVER_CMD_MAP"), nullptr) << "name removed";
}

TEST_F(DncServerTest, SecondServerOfTheSameNameFailsButADeadOnesNameIsReclaimed) {
  FakeServer first("KD_TEST_SERVER", 2, nullptr);
  ASSERT_EQ(first.Init(), INIT_OK);
  // The second server runs in a forked process, so a separate process tries the same name while
  // the first server is alive. Its Init result comes back through WaitChild.
  pid_t other = ForkChild([] {
    FakeServer second("KD_TEST_SERVER", 2, nullptr);
    return second.Init();
  });
  EXPECT_EQ(WaitChild(other), INIT_ERR_SHMEM);

  ScopedTestNamespace fresh;  // a name whose server gets killed
  // The pipe tells the parent that the child's Init succeeded, so the kill cannot land before the
  // list exists.
  TestPipe up;
  pid_t victim = ForkChild([&] {
    FakeServer s("KD_KILLED_SERVER", 2, nullptr);
    if (s.Init() != INIT_OK) return 1;
    up.Write(1);
    pause();
    return 0;
  });
  uint32_t v;
  ASSERT_TRUE(up.Read(v));
  // SIGKILL ends the child without running its destructor. The restarted server must still get the
  // name, and a count of 4 rather than 2 shows the client maps the new list.
  kill(victim, SIGKILL);
  WaitChild(victim);
  FakeServer restarted("KD_KILLED_SERVER", 4, nullptr);
  EXPECT_EQ(restarted.Init(), INIT_OK);
  ListView view("KD_KILLED_SERVER");
  EXPECT_EQ(view.Count(), 4);
}

// Every operation is called before Init, and each returns its own not-initialised code.
TEST_F(DncServerTest, NotInitialisedOperationsReportTheirCodes) {
  FakeServer s("KD_TEST_SERVER", 2, nullptr);
  uint16_t slot;
  TJ5_DRIVER_CMD cmd{};
  EXPECT_EQ(s.GetCommand(slot, cmd), GC_NOT_INIT);
  EXPECT_EQ(s.SendAnswer(0, cmd, 10), SA_NOT_INIT);
  EXPECT_EQ(s.WaitForCommand(0, nullptr), WFC_OTHER);
  EXPECT_FALSE(s.WaitWithTimeOut(0, nullptr));
  // A null server name falls back to a default name.
  EXPECT_STREQ(FakeServer(nullptr, 1, nullptr).GetServerName(), "KD_DUMMY_DNC_SERVER");
}

TEST_F(DncServerTest, GetCommandTakesSlotsRoundRobin) {
  FakeServer s("KD_TEST_SERVER", 3, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  ListView view("KD_TEST_SERVER");
  // Slots 0, 1 and 2 carry command bytes 100, 101 and 102, so each taken command can be matched to
  // its slot.
  for (uint16_t i = 0; i < 3; ++i) view.Submit(i, static_cast<uint8_t>(100 + i));
  uint16_t slot = 99;
  TJ5_DRIVER_CMD cmd{};
  for (uint16_t expect = 0; expect < 3; ++expect) {
    ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
    EXPECT_EQ(slot, expect);
    EXPECT_EQ(cmd.Cmd, 100 + expect);
    // Taking a command moves its slot to in-progress, so a later scan does not take it again.
    EXPECT_EQ(view.Slot(expect)[kSlotState], CMD_IN_PROGRESS);
  }
  EXPECT_EQ(s.GetCommand(slot, cmd), GC_NO_COMMAND);  // start index now 1 (after 0,1,2 and this call: 1)
  // Freed directly, so the following scans see only the submissions below.
  for (uint16_t i = 0; i < 3; ++i) view.Slot(i)[kSlotState] = CMD_FREE_SLOT;

  // Start index is 1 now; only slot 0 waits: the scan wraps round to it.
  view.Submit(0, 7);
  // Trace: the scan starts at 1, finds slots 1 and 2 free, and wraps round to 0.
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
  EXPECT_EQ(slot, 0);
  // Consecutive calls start at consecutive slots, so slot 2 is not starved by slot 1.
  view.Submit(1, 1);
  view.Submit(2, 2);
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);  // starts at 2
  EXPECT_EQ(slot, 2);
}

TEST_F(DncServerTest, SendAnswerSignalsTheClientAndFreesAbandonedSlots) {
  FakeServer s("KD_TEST_SERVER", 2, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  ListView view("KD_TEST_SERVER");
  HANDLE done = CreateEventA(nullptr, false, false, nullptr);
  // The event handle's numeric value travels in the slot together with this process's pid, so the
  // server can signal this process's event.
  view.Submit(1, 5, GetCurrentProcessId(), HandleValue(done));
  uint16_t slot;
  TJ5_DRIVER_CMD cmd{};
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
  cmd.Status = ST_TIME_OUT;
  // Params index 277 appears at record offset 279. So the answer record is copied whole, with
  // Params starting 2 bytes in, after the command and status bytes.
  cmd.Params[277] = 0xEE;
  EXPECT_EQ(s.SendAnswer(slot, cmd, 1000), SA_OK);
  // The event is auto-reset and the wait uses a zero timeout, so success shows SendAnswer set it.
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  EXPECT_EQ(view.Slot(1)[kSlotState], CMD_ANSWERED);
  EXPECT_EQ(view.Slot(1)[kSlotRecord + 1], ST_TIME_OUT);
  EXPECT_EQ(view.Slot(1)[kSlotRecord + 279], 0xEE);

  // The client set its slot back to 0 before the answer: nobody is signalled.
  view.Submit(0, 5, GetCurrentProcessId(), HandleValue(done));
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
  // Setting the slot back to free between GetCommand and SendAnswer models a client that gave up.
  // The slot stays free and the event is not set.
  view.Slot(0)[kSlotState] = CMD_FREE_SLOT;
  EXPECT_EQ(s.SendAnswer(slot, cmd, 1000), SA_OK);
  EXPECT_EQ(view.Slot(0)[kSlotState], CMD_FREE_SLOT);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);

  // An event handle the client does not have.
  view.Slot(1)[kSlotState] = CMD_FREE_SLOT;
  // Adding 4000 to the handle value names a handle this process does not hold, and SendAnswer
  // reports SA_DUPLICATE.
  view.Submit(1, 5, GetCurrentProcessId(), HandleValue(done) + 4000);
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
  EXPECT_EQ(s.SendAnswer(slot, cmd, 1000), SA_DUPLICATE);
  CloseHandle(done);
}

TEST_F(DncServerTest, AnswerForAClientThatDiedReturns5AndGivesItsSlotBack) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  ListView view("KD_TEST_SERVER");
  HANDLE sem = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_FREE");
  // Takes the unit a client takes before using a slot and never gives it back, as a client dying
  // after submitting would.
  ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);  // the client's unit, never given back
  // A child that exits at once and is reaped leaves a pid with no live process, which is then used
  // as the client pid.
  pid_t gone = ForkChild([] { return 0; });
  WaitChild(gone);
  view.Submit(0, 5, static_cast<uint32_t>(gone), 4);
  uint16_t slot;
  TJ5_DRIVER_CMD cmd{};
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
  EXPECT_EQ(s.SendAnswer(slot, cmd, 1000), SA_OPEN_PROCESS);
  EXPECT_EQ(view.Slot(0)[kSlotState], CMD_FREE_SLOT);
  // The list has one slot, so the count was 0. A zero-timeout wait succeeding shows SendAnswer
  // released a unit for the freed slot.
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0) << "the dead client's unit is back";
  // SetClientCmdDoneEvent on its own gives the same code for the dead pid.
  EXPECT_EQ(s.SetClientCmdDoneEvent(static_cast<uint32_t>(gone), 4), SA_OPEN_PROCESS);
  CloseHandle(sem);
}

TEST_F(DncServerTest, AServerLockingTheMutexFirstAfterAClientDiedWithAUnitGivesTheUnitBack) {
  FakeServer s("KD_TEST_SERVER", 4, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  ListView view("KD_TEST_SERVER");
  HANDLE sem = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_FREE");
  ASSERT_NE(sem, nullptr);
  HANDLE done = CreateEventA(nullptr, false, false, nullptr);
  // Runs twice, so a second death is checked to be handled as the first one was.
  for (int death = 0; death < 2; ++death) {
    // This process is a client with a command in slot 0 (its unit taken).
    ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    view.Submit(0, 5, GetCurrentProcessId(), HandleValue(done));
    uint16_t slot;
    TJ5_DRIVER_CMD cmd{};
    ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
    // Another client dies holding the mutex and a unit it had not yet used.
    TestPipe up;
    pid_t dying = ForkChild([&] {
      HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, false, "KD_TEST_SERVER_ALLOC_CMD");
      HANDLE f = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_FREE");
      // The child takes the mutex and one semaphore unit, then blocks in pause until killed, so it
      // dies owning both.
      if (!m || !f || WaitForSingleObject(m, 1000) != WAIT_OBJECT_0 || WaitForSingleObject(f, 0) != WAIT_OBJECT_0) {
        return 1;
      }
      up.Write(1);
      pause();
      return 0;
    });
    uint32_t v;
    ASSERT_TRUE(up.Read(v));
    kill(dying, SIGKILL);
    WaitChild(dying);
    // The server is the first to lock the mutex after the death.
    EXPECT_EQ(s.SendAnswer(slot, cmd, 1000), SA_OK);
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
    LONG units = -1;
    ASSERT_TRUE(QuerySemaphoreCount(sem, &units));
    // Trace: 4 units at the start; this client takes 1 and the dying child takes 1, leaving 2.
    // SendAnswer, locking the mutex first after the death, gives the child's unit back for 3,
    // matching the three free slots besides slot 0.
    EXPECT_EQ(units, 3) << "three free slots, three units; death " << death;
    view.Slot(0)[kSlotState] = CMD_FREE_SLOT;  // this client takes its answer
    // Returning this client's unit restores 4 units for 4 free slots before the next round.
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  }
  CloseHandle(done);
  CloseHandle(sem);
}

TEST_F(DncServerTest, AnAnswerForAnEventTheClientClosedGives3AndWaitsInItsSlot) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  ListView view("KD_TEST_SERVER");
  HANDLE done = CreateEventA(nullptr, false, false, nullptr);
  const DWORD value = HandleValue(done);
  uint16_t slot;
  TJ5_DRIVER_CMD cmd{};
  view.Submit(0, 5, GetCurrentProcessId(), value);
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
  ASSERT_EQ(s.SendAnswer(slot, cmd, 1000), SA_OK);  // the server keeps this event open now
  view.Slot(0)[kSlotState] = CMD_FREE_SLOT;

  view.Submit(0, 5, GetCurrentProcessId(), value);
  ASSERT_EQ(s.GetCommand(slot, cmd), GC_OK);
  // The client's handle is closed between GetCommand and SendAnswer, so the value in the slot
  // names no open handle in this process.
  CloseHandle(done);  // while its command is being executed
  cmd.Status = ST_ILL_AXIS;
  // SendAnswer reports SA_DUPLICATE yet still writes the answer and marks the slot answered.
  EXPECT_EQ(s.SendAnswer(slot, cmd, 1000), SA_DUPLICATE);
  EXPECT_EQ(view.Slot(0)[kSlotState], CMD_ANSWERED) << "the living client may still take it";
  EXPECT_EQ(view.Slot(0)[kSlotRecord + 1], ST_ILL_AXIS);
}

TEST_F(DncServerTest, NamesAnotherProcessRemovedArePutBackWhileTheServerWaits) {
  FakeServer s("KD_TEST_SERVER", 2, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  HANDLE cancel = CreateEventA(nullptr, true, false, nullptr);
  int16_t waited = -1;
  // WaitForCommand runs on its own thread with no timeout, so the main thread can remove names
  // while it waits. The cancel event lets the test end the wait if the names never return.
  std::thread server([&] { waited = s.WaitForCommand(INFINITE, cancel); });
  // What a client closing handles of a dead predecessor's objects did when it removed the names
  // without looking whether they still were its objects.
  ASSERT_TRUE(RemoveObjectName("evt", "KD_TEST_SERVER_CMD_VALID"));
  ASSERT_TRUE(RemoveObjectName("sem", "KD_TEST_SERVER_CMD_FREE"));
  ASSERT_TRUE(RemoveObjectName("mtx", "KD_TEST_SERVER_ALLOC_CMD"));
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_VALID"), nullptr);
  HANDLE valid = nullptr;
  // Polls up to 60 times at 50 ms, about 3 seconds, for the event's name to reappear.
  for (int i = 0; i < 60 && !valid; ++i) {
    Sleep(50);
    valid = OpenEventA(EVENT_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_VALID");
  }
  // Cancelling before FAIL lets the waiting thread finish, so join returns and the std::thread is
  // not destroyed while still joinable.
  if (!valid) {
    SetEvent(cancel);
    server.join();
    FAIL() << "the event's name was not put back within a few seconds";
  }
  HANDLE sem = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_FREE");
  HANDLE mtx = OpenMutexA(MUTEX_ALL_ACCESS, false, "KD_TEST_SERVER_ALLOC_CMD");
  ASSERT_NE(sem, nullptr);
  ASSERT_NE(mtx, nullptr);
  LONG units = -1;
  EXPECT_TRUE(QuerySemaphoreCount(sem, &units));
  EXPECT_EQ(units, 2) << "the server's own semaphore, not a new one";
  SetEvent(valid);  // the server's own event: its wait ends with a command
  server.join();
  EXPECT_EQ(waited, WFC_COMMAND);
  for (HANDLE h : {valid, sem, mtx, cancel}) CloseHandle(h);
}

TEST_F(DncServerTest, SendAnswerTimesOutWhileAClientHoldsTheMutex) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  TestPipe held;
  // The child keeps the mutex for 1500 ms, far past the 50 ms that SendAnswer is given.
  pid_t holder = ForkChild([&] {
    HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, false, "KD_TEST_SERVER_ALLOC_CMD");
    if (!m || WaitForSingleObject(m, 1000) != WAIT_OBJECT_0) return 1;
    held.Write(1);
    Sleep(1500);
    ReleaseMutex(m);
    return 0;
  });
  uint32_t v;
  ASSERT_TRUE(held.Read(v));
  TJ5_DRIVER_CMD cmd{};
  EXPECT_EQ(s.SendAnswer(0, cmd, 50), SA_MUTEX_TIMEOUT);
  // Exit status 0 shows the child got the mutex, slept, and released it normally.
  EXPECT_EQ(WaitChild(holder), 0);
}

TEST_F(DncServerTest, WaitForCommandTellsCommandCancelAndTimeOut) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  ASSERT_EQ(s.Init(), INIT_OK);
  HANDLE cancel = CreateEventA(nullptr, true, false, nullptr);
  // With neither event set, a 20 ms wait times out. Setting the valid event gives WFC_COMMAND.
  // Once the manual-reset cancel event is set, WaitForCommand reports WFC_CANCEL and
  // WaitWithTimeOut returns true.
  EXPECT_EQ(s.WaitForCommand(20, cancel), WFC_TIMEOUT);
  HANDLE valid = OpenEventA(EVENT_ALL_ACCESS, false, "KD_TEST_SERVER_CMD_VALID");
  SetEvent(valid);
  EXPECT_EQ(s.WaitForCommand(INFINITE, cancel), WFC_COMMAND);
  SetEvent(cancel);
  EXPECT_EQ(s.WaitForCommand(INFINITE, cancel), WFC_CANCEL);
  EXPECT_TRUE(s.WaitWithTimeOut(0, cancel));
  CloseHandle(valid);
  CloseHandle(cancel);
}

TEST_F(DncServerTest, RgisterServerWritesTheProgramPath) {
  FakeServer none("KD_TEST_SERVER", 1, nullptr);
  // Without a program path, registration fails.
  EXPECT_FALSE(none.RgisterServer());
  FakeServer s("KD_TEST_SERVER", 1, "/opt/dnc/BIN/dncudp");
  ASSERT_TRUE(s.RgisterServer());
  HKEY key = nullptr;
  // The key path ends with the server name, so each server name is registered under its own key.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\KELDOR\\DNC-Server\\KD_TEST_SERVER", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  uint8_t buf[64];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "ServerExeName", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof("/opt/dnc/BIN/dncudp")) << "stored with its terminating zero";
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "/opt/dnc/BIN/dncudp");
  RegCloseKey(key);
}

// ---- handle and mode operations ----------------------------------------------------------------

TJ5_DRV_HANDLE_PARAMS Handle(uint8_t width, uint16_t word, uint16_t index, uint8_t control) {
  // Cnc 1 and Axis 0x83 are fixed so the tests can check that SetHandle copies them into the
  // telegram unchanged. Value is left zero for callers to fill.
  TJ5_DRV_HANDLE_PARAMS h{};
  h.Cnc = 1;
  h.Axis = 0x83;
  dnc::PutU16(h.HandleWord, word);
  dnc::PutU16(h.Index, index);
  h.Width = width;
  h.Control = control;
  return h;
}

TEST_F(DncServerTest, SetHandleBuildsDebugFktTelegrams) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  // 8 bytes: 1.0 = 3FF0000000000000 → LE 00 00 00 00 00 00 F0 3F → words reversed F0 3F 00 .. 00.
  TJ5_DRV_HANDLE_PARAMS h = Handle(8, 0x0211, 7, 0x42);
  const uint8_t one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  std::memcpy(h.Value, one, 8);
  EXPECT_EQ(s.SetHandle(h), ST_OK);
  ASSERT_EQ(s.seen.size(), 1u);
  const TJ5_DRV_DNC_PARAMS& p = s.seen[0];
  EXPECT_EQ(p.Control, 0x42);
  EXPECT_EQ(p.Cnc, 1);
  EXPECT_EQ(p.Axis, 0x83);
  EXPECT_EQ(p.Type, DebugFkt);
  EXPECT_EQ(p.SubType, Dbg_Cmd_SetHandle);
  EXPECT_EQ(p.Count, 8);
  // Word 0x0211 with bit 15 set for an 8-byte value becomes 0x8211, stored little-endian as 11 82.
  // Index 7 follows as 07 00. Then come the value's four 16-bit words in reverse order, so the
  // last word, F0 3F, comes first.
  const uint8_t expectData[12] = {0x11, 0x82, 7, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p.Data, expectData, 12), 0);

  // 4 bytes: no flag, no reversal. A failing transport status is returned.
  s.onCommand = [](TJ5_DRV_DNC_PARAMS&) { return uint8_t{ST_ILL_AXIS}; };
  TJ5_DRV_HANDLE_PARAMS h4 = Handle(4, 124, 0, 0);
  const uint8_t v4[4] = {0x41, 0, 0, 0};
  std::memcpy(h4.Value, v4, 4);
  EXPECT_EQ(s.SetHandle(h4), ST_ILL_AXIS);
  // Word 124 stays 124 with bit 15 clear, index 0 follows, then the 4 value bytes in their own
  // order.
  const uint8_t expect4[8] = {124, 0, 0, 0, 0x41, 0, 0, 0};
  EXPECT_EQ(std::memcmp(s.seen[1].Data, expect4, 8), 0);

  // Too wide: refused before anything is sent.
  TJ5_DRV_HANDLE_PARAMS h9 = Handle(9, 1, 0, 0);
  // Width 9 returns ST_ILL_LEN without calling the transport, so seen still holds 2 requests.
  EXPECT_EQ(s.SetHandle(h9), ST_ILL_LEN);
  EXPECT_EQ(s.seen.size(), 2u);
}

TEST_F(DncServerTest, GetHandleReturnsTheValueWithWordsRestored) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  // The fake reply puts the value at Data offset 4, after the request's word and index, in the
  // module's word order.
  s.onCommand = [](TJ5_DRV_DNC_PARAMS& p) {
    const uint8_t wire[8] = {0xF0, 0x3F, 0, 0, 0, 0, 0, 0};  // 1.0 as the module sends it
    std::memcpy(p.Data + 4, wire, 8);
    return uint8_t{ST_OK};
  };
  TJ5_DRV_HANDLE_PARAMS h = Handle(8, 0x0005, 3, 0);
  ASSERT_EQ(s.GetHandle(h), ST_OK);
  double d;
  std::memcpy(&d, h.Value, 8);
  // Reversing the four words of F0 3F 00 .. 00 gives back the little-endian bytes of 1.0.
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(s.seen[0].SubType, Dbg_Cmd_GetHandle);
  EXPECT_EQ(dnc::GetU16(s.seen[0].Data), 0x8005) << "bit 15 marks the 8-byte value";
  EXPECT_EQ(dnc::GetU16(s.seen[0].Data + 2), 3);

  TJ5_DRV_HANDLE_PARAMS h1 = Handle(1, 9, 0, 0);
  std::memset(h1.Value, 0x77, 8);
  ASSERT_EQ(s.GetHandle(h1), ST_OK);
  // For width 1 the first reply byte is copied as it came (Value[0] equals wire[0]), and the other
  // 7 bytes keep 0x77.
  EXPECT_EQ(h1.Value[0], 0xF0);
  EXPECT_EQ(h1.Value[1], 0x77) << "only Width bytes are copied";
  TJ5_DRV_HANDLE_PARAMS h9 = Handle(9, 9, 0, 0);
  EXPECT_EQ(s.GetHandle(h9), ST_ILL_LEN);
}

TEST_F(DncServerTest, ModeReadSetAndChange) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  uint8_t axisMode = 7;
  // The fake axis keeps one mode: a status read returns it and a load-function telegram replaces
  // it, so each call sees whatever was last set.
  s.onCommand = [&](TJ5_DRV_DNC_PARAMS& p) {
    if (p.Type == LeseStatus) p.Data[0] = axisMode;
    if (p.Type == LadeFunktion) axisMode = p.Data[0];
    return uint8_t{ST_OK};
  };
  TJ5_BETRIEBSARTEN mode = 0;
  EXPECT_FALSE(s.GetBArt(1, 2, mode)) << "mode 7 is a failed read";
  EXPECT_EQ(mode, 4);
  EXPECT_EQ(s.seen[0].Type, LeseStatus);
  EXPECT_EQ(s.seen[0].SubType, S_Get_Betriebsart);
  EXPECT_EQ(s.seen[0].Count, 1);
  EXPECT_EQ(s.seen[0].Control, 0);
  axisMode = 1;
  bool changed = false;
  EXPECT_TRUE(s.InitChangeBArt(1, 2, 1, changed));
  EXPECT_FALSE(changed) << "already in mode 1";
  // Mode 3 sends F_Set_Betriebsart with 3 in Data[0], which the fake stores. WaitChangeBArt's read
  // then sees 3 and succeeds.
  EXPECT_TRUE(s.InitChangeBArt(1, 2, 3, changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(s.seen.back().Type, LadeFunktion);
  EXPECT_EQ(s.seen.back().SubType, F_Set_Betriebsart);
  EXPECT_EQ(s.seen.back().Data[0], 3);
  EXPECT_TRUE(s.WaitChangeBArt(1, 2, 3));
  // With every telegram timing out, both InitChangeBArt and SetBArt report failure.
  s.onCommand = [](TJ5_DRV_DNC_PARAMS&) { return uint8_t{ST_TIME_OUT}; };
  changed = false;
  EXPECT_FALSE(s.InitChangeBArt(1, 2, 0, changed));
  EXPECT_FALSE(s.SetBArt(1, 2, 0));
}

TEST_F(DncServerTest, WaitChangeBArtGivesUpAfterTenFailedReadsOrAtTheDeadline) {
  FakeServer s("KD_TEST_SERVER", 1, nullptr);
  s.onCommand = [](TJ5_DRV_DNC_PARAMS&) { return uint8_t{ST_TIME_OUT}; };
  DWORD t0 = GetTickCount();
  // Every read fails, so the wait stops after 10 telegrams, well before 5000 ms.
  EXPECT_FALSE(s.WaitChangeBArt(1, 1, 3));
  EXPECT_EQ(s.seen.size(), 10u) << "ten failed reads end the wait";
  EXPECT_LT(GetTickCount() - t0, 5000u) << "before the deadline";

  s.seen.clear();
  s.onCommand = [](TJ5_DRV_DNC_PARAMS& p) {
    p.Data[0] = 1;  // stays in another mode
    return uint8_t{ST_OK};
  };
  t0 = GetTickCount();
  EXPECT_FALSE(s.WaitChangeBArt(1, 1, 3));
  // An axis answering another mode is read until the deadline, at least 5000 ms. At one read per
  // 100 ms pause, 5000 / 100 = 50 reads plus one gives the bound of 51.
  EXPECT_GE(GetTickCount() - t0, 5000u) << "an axis that answers keeps being asked until the deadline";
  EXPECT_LE(s.seen.size(), 51u) << "one read per 100 ms pause";
}

}  // namespace

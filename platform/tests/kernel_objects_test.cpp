// Kernel objects on Linux: event, semaphore and mutex semantics, names across processes,
// abandonment, duplication by (process id, handle value), reclaiming what dead processes left.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/object_names.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

class KernelObjects : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
};

TEST_F(KernelObjects, AutoResetEventReleasesOneWaitAndResets) {
  // Arguments are no security attributes, auto-reset, initially not signalled, and no name. A zero
  // timeout only polls, while the 20 ms wait gives a wrongly kept signal time to show.
  HANDLE e = CreateEventA(nullptr, false, false, nullptr);
  ASSERT_NE(e, nullptr);
  // An event created not signalled must time out at once rather than block.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT) << "auto-reset event must reset when taken";
  CloseHandle(e);
}

TEST_F(KernelObjects, ManualResetEventStaysSignalledUntilReset) {
  // Manual reset and initially signalled, so each poll succeeds without consuming the signal until
  // ResetEvent clears it.
  HANDLE e = CreateEventA(nullptr, true, true, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(KernelObjects, SetWakesABlockedWaiterInAnotherThread) {
  // Auto-reset and not signalled, so the waiter thread can only return after SetEvent.
  HANDLE e = CreateEventA(nullptr, false, false, nullptr);
  // Holds a value no wait returns, so the check below can tell whether the waiter has returned
  // yet.
  std::atomic<DWORD> result{0xDEAD};
  std::thread t([&] { result = WaitForSingleObject(e, INFINITE); });
  // Gives the thread time to block. If it is slow to start, SetEvent still leaves the auto-reset
  // event signalled and the wait succeeds anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 0xDEADu) << "waiter returned before the event was set";
  SetEvent(e);
  t.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  CloseHandle(e);
}

// Starts n waiters on e and gives them time to block.
std::vector<std::thread> StartWaiters(HANDLE e, int n, std::atomic<int>& released, DWORD ms) {
  // The threads capture released by reference, so the caller must keep it alive until every thread
  // is joined. Each waiter gives up after ms, which lets a case that releases fewer than n waiters
  // still finish.
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([e, &released, ms] {
      if (WaitForSingleObject(e, ms) == WAIT_OBJECT_0) ++released;
    });
  }
  // A heuristic pause so the waiters are blocked before the caller pulses. Waits shorter than this
  // would time out before the pulse.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return ts;
}

// A setter skips the wake-up when the event says nobody sleeps on it. A waiter that counts itself
// too late, or a setter that reads the count too early, would leave a waiter asleep with its event
// set: two processes bounce a token through two events many times, each wait bounded.
TEST_F(KernelObjects, SkippedWakeUpsNeverLeaveAWaiterAsleep) {
  // Named so that the forked child can open the same two events by name.
  HANDLE ping = CreateEventA(nullptr, false, false, "KD_TEST_PING");
  HANDLE pong = CreateEventA(nullptr, false, false, "KD_TEST_PONG");
  ASSERT_TRUE(ping && pong);
  constexpr int kRounds = 20000;
  // The child echoes each ping with a pong. It exits 2 when a ping does not arrive within 5 s, so
  // a lost wake-up ends in a timeout instead of a hang.
  pid_t child = ForkChild([] {
    HANDLE in = OpenEventA(EVENT_ALL_ACCESS, false, "KD_TEST_PING");
    HANDLE out = OpenEventA(EVENT_ALL_ACCESS, false, "KD_TEST_PONG");
    if (!in || !out) return 1;
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(in, 5000) != WAIT_OBJECT_0) return 2;
      SetEvent(out);
    }
    return 0;
  });
  // Stays 0 while every round is answered. A miss in round i records i + 1, so a miss in round 0
  // still shows as 1.
  int missed = 0;
  // Stops at the first missed round. The child then times out on its own wait and exits 2.
  for (int i = 0; i < kRounds && missed == 0; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 5000) != WAIT_OBJECT_0) missed = i + 1;
  }
  EXPECT_EQ(missed, 0) << "the answer to round " << missed << " never woke us";
  // The generous timeout covers 20000 round trips; after it, WaitChild kills the child and reports
  // -1.
  EXPECT_EQ(WaitChild(child, 30000), 0);
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST_F(KernelObjects, PulseReleasesOnlyCurrentWaiters) {
  struct Case {
    bool manual;
    int waiters;
    int expectReleased;
  } cases[] = {{true, 3, 3}, {false, 3, 1}, {true, 0, 0}, {false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "manual=" << c.manual << " waiters=" << c.waiters);
    HANDLE e = CreateEventA(nullptr, c.manual, false, nullptr);
    std::atomic<int> released{0};
    // The 400 ms waiter timeout exceeds StartWaiters' 100 ms pause, so the pulse lands while the
    // waiters are still blocked.
    auto ts = StartWaiters(e, c.waiters, released, 400);
    EXPECT_TRUE(PulseEvent(e));
    for (auto& t : ts) t.join();
    EXPECT_EQ(released.load(), c.expectReleased);
    // The pulse leaves the event not signalled: a later waiter is not released by it.
    EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
    CloseHandle(e);
  }
}

TEST_F(KernelObjects, SemaphoreCountsDownAndRefusesReleasePastMaximum) {
  // Initial count 2, maximum 2: two zero-timeout waits succeed and a third times out.
  HANDLE s = CreateSemaphoreA(nullptr, 2, 2, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 20), WAIT_TIMEOUT);
  // Receives the count before the release: 0 after both units were taken.
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  // A third release would raise the count from 2 to 3, above the maximum of 2, so it fails.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  // An initial count of 3 above a maximum of 2 is refused outright.
  EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
  CloseHandle(s);
}

TEST_F(KernelObjects, SemaphoreUnitCanBeAwaitedWithoutTakingIt) {
  // Initial count 0, maximum 3, so waits for a unit time out until the releaser thread adds 2.
  HANDLE s = CreateSemaphoreA(nullptr, 0, 3, nullptr);
  ASSERT_NE(s, nullptr);
  LONG count = -1;
  ASSERT_TRUE(QuerySemaphoreCount(s, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(WaitForSemaphoreUnit(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSemaphoreUnit(s, 30), WAIT_TIMEOUT);
  // A release from another thread wakes the waiter, and the unit stays for a taker.
  std::thread releaser([s] {
    Sleep(50);
    ReleaseSemaphore(s, 2, nullptr);
  });
  // Returns once the count is above zero but leaves it unchanged, which is why the count below is
  // still 2.
  EXPECT_EQ(WaitForSemaphoreUnit(s, 5000), WAIT_OBJECT_0);
  releaser.join();
  ASSERT_TRUE(QuerySemaphoreCount(s, &count));
  EXPECT_EQ(count, 2);
  // A real wait takes one unit, bringing the count from 2 to 1.
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(QuerySemaphoreCount(s, &count));
  EXPECT_EQ(count, 1);
  HANDLE e = CreateEventA(nullptr, false, false, nullptr);
  // Both calls check the object's kind: on an event the query returns false and the unit wait
  // returns WAIT_FAILED.
  EXPECT_FALSE(QuerySemaphoreCount(e, &count)) << "not a semaphore";
  EXPECT_EQ(WaitForSemaphoreUnit(e, 0), WAIT_FAILED);
  CloseHandle(e);
  CloseHandle(s);
}

TEST_F(KernelObjects, WaitForMultipleReportsWhichHandleAndTimesOut) {
  HANDLE a = CreateEventA(nullptr, false, false, nullptr);
  // a is auto-reset and b manual-reset, both not signalled; a result of WAIT_OBJECT_0 + i names
  // the array index i that was signalled.
  HANDLE b = CreateEventA(nullptr, true, false, nullptr);
  HANDLE both[2] = {a, b};
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0 + 1);
  SetEvent(a);
  // With both signalled the lower index wins. Taking a also resets it, as it is auto-reset, so
  // after ResetEvent(b) neither handle is signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0) << "first signalled handle wins";
  ResetEvent(b);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 80), WAIT_TIMEOUT);
  // Allows 5 ms of slack below the requested 80 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(75));
  // A blocked two-handle wait wakes for the second handle.
  std::atomic<DWORD> r{0xDEAD};
  // Blocks until b is set, since a stays not signalled.
  std::thread t([&] { r = WaitForMultipleObjects(2, both, false, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  SetEvent(b);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0 + 1);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(KernelObjects, CreatingAnExistingNameOpensTheSameObject) {
  HANDLE e1 = CreateEventA(nullptr, true, false, "SameEvent");
  ASSERT_NE(e1, nullptr);
  // A fresh name leaves the last error at ERROR_SUCCESS. Creating the same name again returns
  // another handle to the same object and sets ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE e2 = CreateEventA(nullptr, true, false, "SameEvent");
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetEvent(e1);
  // e2 sees the signal set through e1, and since the event is manual-reset it stays signalled for
  // e3.
  EXPECT_EQ(WaitForSingleObject(e2, 0), WAIT_OBJECT_0);
  HANDLE e3 = OpenEventA(EVENT_ALL_ACCESS, false, "SameEvent");
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(WaitForSingleObject(e3, 0), WAIT_OBJECT_0);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, false, "NoSuchEvent"), nullptr);
  // Opening a name that was never created fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(e1);
  CloseHandle(e2);
  CloseHandle(e3);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, false, "SameEvent"), nullptr) << "the last close removes the name";
}

TEST_F(KernelObjects, ClosingAnOldObjectLeavesANewOneOfTheSameNameAlone) {
  HANDLE old = CreateEventA(nullptr, false, false, "Renamed");
  ASSERT_NE(old, nullptr);
  // Unlinks the name while old still refers to its object. The "evt" infix matches the kind part
  // of the shared-memory path built in the cross-process test below.
  ASSERT_TRUE(RemoveObjectName("evt", "Renamed"));  // as a restarted server does with stale names
  HANDLE fresh = CreateEventA(nullptr, false, false, "Renamed");
  ASSERT_NE(fresh, nullptr);
  // Because the name was removed, this creates a second object rather than opening the old one.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object";
  EXPECT_TRUE(CloseHandle(old)) << "the last holder of the old object";
  HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, false, "Renamed");
  ASSERT_NE(opened, nullptr) << "the new object's name must survive";
  SetEvent(opened);
  // The handle opened by name reaches fresh, not old.
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  CloseHandle(opened);
  CloseHandle(fresh);
}

TEST_F(KernelObjects, NamedEventSignalsAcrossProcessesAndIsGroupAccessible) {
  HANDLE e = CreateEventA(nullptr, false, false, "CrossEvent");
  ASSERT_NE(e, nullptr);
  struct stat st {};
  // A named event lives in shared memory as <prefix>.evt.<name>, so the prefix of this test's
  // namespace keeps tests from colliding.
  ASSERT_EQ(stat(("/dev/shm/" + ns.Prefix() + ".evt.CrossEvent").c_str(), &st), 0);
  // 0660 means owner and group may read and write while others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  pid_t child = ForkChild([] {
    HANDLE c = OpenEventA(EVENT_ALL_ACCESS, false, "CrossEvent");
    // Exits 1 when the name cannot be opened and 2 when the set fails, so WaitChild tells the two
    // apart.
    if (!c) return 1;
    return SetEvent(c) ? 0 : 2;
  });
  EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitChild(child), 0);
  CloseHandle(e);
}

TEST_F(KernelObjects, MutexIsRecursiveForItsOwnerThreadOnly) {
  // Created already owned by this thread, so the wait below makes the recursion count 2.
  HANDLE m = CreateMutexA(nullptr, true, "RecMutex");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "owner re-enters";
  std::atomic<DWORD> other{0xDEAD};
  std::atomic<bool> otherRelease{true};
  std::thread t([&] {
    // A thread that does not own the mutex times out, and its release fails.
    other = WaitForSingleObject(m, 30);
    otherRelease = ReleaseMutex(m);
  });
  t.join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_FALSE(otherRelease.load()) << "a thread that does not own it cannot release it";
  // Two releases match the two acquisitions (creation plus re-entry). A third finds no ownership
  // left and fails with ERROR_NOT_OWNER.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // After the last release another thread can take the mutex.
  std::thread t2([&] {
    other = WaitForSingleObject(m, 1000);
    ReleaseMutex(m);
  });
  t2.join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST_F(KernelObjects, MutexOfADeadOwnerIsHandedOnAsAbandoned) {
  HANDLE m = CreateMutexA(nullptr, false, "DeadOwnerMutex");
  ASSERT_NE(m, nullptr);
  // The pipe handshake makes the parent go on only after the child owns the mutex.
  TestPipe locked;
  pid_t child = ForkChild([&] {
    HANDLE c = OpenMutexA(MUTEX_ALL_ACCESS, false, "DeadOwnerMutex");
    if (!c || WaitForSingleObject(c, 1000) != WAIT_OBJECT_0) return 1;
    locked.Write(1);
    pause();  // killed while owning the mutex
    return 0;
  });
  uint32_t v;
  ASSERT_TRUE(locked.Read(v));
  // Shows the mutex is held before the owner is killed.
  EXPECT_EQ(WaitForSingleObject(m, 20), WAIT_TIMEOUT);
  kill(child, SIGKILL);
  WaitChild(child);
  // The waiter gains ownership with WAIT_ABANDONED_0 instead of WAIT_OBJECT_0 and must release it
  // like any other owner.
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "usable again after abandonment";
  ReleaseMutex(m);
  // A thread that ends while owning it abandons it too.
  std::thread([&] { WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST_F(KernelObjects, FileMappingHasOneCreatorAndIsReclaimedWhenItDies) {
  // Arguments are pagefile-backed (no file), no attributes, read-write, size 64 (high and low
  // halves), named "List".
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "List");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* view = static_cast<uint8_t*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 64));
  ASSERT_NE(view, nullptr);
  // Writes a marker byte that the child checks through its own view.
  view[5] = 0x5A;
  pid_t child = ForkChild([] {
    // A second create finds the living mapping and reports ERROR_ALREADY_EXISTS.
    HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "List");
    if (!again || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    CloseHandle(again);
    HANDLE o = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, false, "List");
    if (!o) return 2;
    // A size of 0 maps the whole object. Exit codes 1–3 tell which step failed.
    auto* v = static_cast<uint8_t*>(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    int rc = (v && v[5] == 0x5A) ? 0 : 3;
    UnmapViewOfFile(v);
    CloseHandle(o);
    return rc;
  });
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_TRUE(UnmapViewOfFile(view));
  // A second unmap of the same address fails.
  EXPECT_FALSE(UnmapViewOfFile(view));
  CloseHandle(map);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, false, "List"), nullptr) << "creator's close removes the name";

  // A creator killed without closing does not block the next creator.
  TestPipe created;
  pid_t dead = ForkChild([&] {
    if (!CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "List")) return 1;
    created.Write(1);
    pause();
    return 0;
  });
  uint32_t v;
  ASSERT_TRUE(created.Read(v));
  // While the creator lives, a create of the same name reports ERROR_ALREADY_EXISTS.
  HANDLE busy = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "List");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "a live creator holds it";
  CloseHandle(busy);
  kill(dead, SIGKILL);
  WaitChild(dead);
  // After the creator dies without closing, opening the name fails and a new create starts a fresh
  // object with ERROR_SUCCESS.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, false, "List"), nullptr) << "a dead creator's list is not served";
  HANDLE fresh = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "List");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(fresh);
}

TEST_F(KernelObjects, UnnamedEventIsFoundByProcessIdAndHandleValue) {
  TestPipe value, done;
  pid_t child = ForkChild([&] {
    HANDLE e = CreateEventA(nullptr, false, false, nullptr);
    if (!e) return 1;
    // Sends the numeric handle value through the pipe; the parent addresses the event by this
    // value plus the child's pid.
    value.Write(HandleValue(e));
    return WaitForSingleObject(e, 10000) == WAIT_OBJECT_0 ? 0 : 2;
  });
  uint32_t h;
  ASSERT_TRUE(value.Read(h));
  HANDLE proc = OpenProcess(PROCESS_DUP_HANDLE, false, static_cast<DWORD>(child));
  ASSERT_NE(proc, nullptr);
  HANDLE wrong = nullptr;
  // A value the child never handed out fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(DuplicateHandle(proc, h + 4000, GetCurrentProcess(), &wrong, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(proc, h, GetCurrentProcess(), &copy, 0, false, DUPLICATE_SAME_ACCESS));
  // Setting the duplicate wakes the child's wait, so the child exits 0.
  EXPECT_TRUE(SetEvent(copy));
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_TRUE(CloseHandle(proc));
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, false, static_cast<DWORD>(child)), nullptr)
      << "a process that ended cannot be opened";
}

// An event made by hand from the documented layout, as a client in another language would.
struct RawEvent {
  // Stays -1, and words null, when the object cannot be created or sized. The test checks words
  // before use.
  int fd = -1;
  uint32_t* words = nullptr;
  explicit RawEvent(const std::string& shmName) {
    // O_EXCL makes the open fail when an object of that name already exists.
    fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0 || ftruncate(fd, 16) != 0) return;
    words = static_cast<uint32_t*>(mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // The three 32-bit words of the layout. As the test below reads it, bit 0 of word 2 is the
    // signalled flag and the generation starts at bit 2.
    words[0] = 0x31545645u;  // "EVT1"
    words[1] = 0;            // auto-reset
    words[2] = 0;            // not signalled, generation 0
  }
  // Unmaps and closes only. The shared-memory name is unlinked by the test itself.
  ~RawEvent() {
    if (words) munmap(words, 16);
    if (fd >= 0) close(fd);
  }
};

TEST_F(KernelObjects, DuplicatesFollowTheNameNotAStaleMapping) {
  HANDLE e = CreateEventA(nullptr, false, false, nullptr);
  const DWORD value = HandleValue(e);
  HANDLE copy = nullptr;
  // Duplicating within one process by the handle's value yields a second working handle to the
  // event.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), value, GetCurrentProcess(), &copy, 0, false, DUPLICATE_SAME_ACCESS));
  SetEvent(copy);
  CloseHandle(copy);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), value, GetCurrentProcess(), &copy, 0, false, DUPLICATE_SAME_ACCESS))
      << "a closed event cannot be found any more";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Another object appears under the same process id and handle value (a reused pid).
  RawEvent raw(ShmHandleName(static_cast<unsigned>(getpid()), value));
  ASSERT_NE(raw.words, nullptr);
  // The duplicate must map the object now under that name, which the raw words show it does.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), value, GetCurrentProcess(), &copy, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(SetEvent(copy));
  EXPECT_EQ(raw.words[2] & 1u, 1u) << "the new object is the one signalled";
  // The generation goes from 0 to 1 on this set.
  EXPECT_EQ(raw.words[2] >> 2, 1u) << "set starts a new generation";
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  EXPECT_EQ(raw.words[2] & 1u, 0u) << "taking an auto-reset event clears it";
  CloseHandle(copy);
  // The name would otherwise stay in /dev/shm after the test.
  shm_unlink(ShmHandleName(static_cast<unsigned>(getpid()), value).c_str());
}

TEST_F(KernelObjects, ObjectsOfKilledProcessesAreReclaimed) {
  TestPipe ready;
  pid_t child = ForkChild([&] {
    // One unnamed event, one named semaphore, and one mutex owned from creation: three
    // shared-memory objects in the namespace.
    HANDLE a = CreateEventA(nullptr, false, false, nullptr);
    HANDLE b = CreateSemaphoreA(nullptr, 1, 1, "LeftSemaphore");
    HANDLE c = CreateMutexA(nullptr, true, "LeftMutex");
    if (!a || !b || !c) return 1;
    ready.Write(1);
    pause();
    return 0;
  });
  uint32_t v;
  ASSERT_TRUE(ready.Read(v));
  EXPECT_EQ(ns.CountShmObjects(), 3);
  // Objects of a live process are counted as still in use.
  EXPECT_EQ(ReclaimOrphanObjects(), 0) << "nothing of a live process may go";
  kill(child, SIGKILL);
  WaitChild(child);
  // All three are reclaimed once their only holder has died.
  EXPECT_EQ(ReclaimOrphanObjects(), 3);
  EXPECT_EQ(ns.CountShmObjects(), 0);
  // A name left by dead holders starts afresh when created again.
  HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "LeftSemaphore");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(s);
}

TEST_F(KernelObjects, InvalidHandlesAndArgumentsFailCleanly) {
  // A null handle fails with ERROR_INVALID_HANDLE; a wait on it returns WAIT_FAILED rather than a
  // timeout.
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  HANDLE s = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  // Event operations check the object's kind, so a semaphore is refused.
  EXPECT_FALSE(SetEvent(s)) << "a semaphore is not an event";
  HANDLE m = CreateMutexA(nullptr, false, nullptr);
  HANDLE mixed[2] = {s, m};
  // A multi-wait over a semaphore and a mutex fails both with any-one and with all semantics.
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, false, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, true, 0), WAIT_FAILED);
  // A mapping of size 0 is refused.
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Zero"), nullptr);
  CloseHandle(s);
  CloseHandle(m);
}

}  // namespace

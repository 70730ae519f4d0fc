// TClientEvents: a client's event stays open between answers, yet every answer gets the result
// that opening it afresh would give: exited clients 5, closed events 3, and a process that got a
// dead client's id never receives that client's answers.

#include "core/client_events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/dnc_server.h"
#include "platform/tests/test_support.h"

namespace {

class ClientEventsTest : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
};

// A child that creates a completion event, reports its pid and handle value, then reports each
// time the event is set; it ends when told to (without closing the event, as a crash would).
struct EventChild {
  TestPipe up, down;
  pid_t pid = 0;
  uint32_t value = 0;

  bool Start() {
    pid = ForkChild([this] {
      HANDLE e = CreateEventA(nullptr, false, false, nullptr);
      if (!e) return 1;
      up.Write(HandleValue(e));
      for (;;) {
        uint32_t order = 0;
        if (!down.Read(order, 20000) || order == 0) return 0;  // 0: end now
        up.Write(WaitForSingleObject(e, 5000) == WAIT_OBJECT_0 ? 1 : 0);
      }
    });
    return pid > 0 && up.Read(value);
  }
  // Tells the child to wait for its event and returns whether it came.
  bool GotSignal() {
    down.Write(1);
    uint32_t got = 0;
    return up.Read(got) && got == 1;
  }
  void End() {
    down.Write(0);
    WaitChild(pid);
  }
};

TEST_F(ClientEventsTest, AClientsEventIsKeptOpenUntilTheClientExitsThenTheAnswerGives5) {
  TClientEvents events;
  EventChild child;
  ASSERT_TRUE(child.Start());
  const auto pid = static_cast<uint32_t>(child.pid);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(events.Signal(pid, child.value), SA_OK);
    EXPECT_TRUE(child.GotSignal()) << "answer " << i;
    EXPECT_TRUE(events.Holds(pid, child.value));
  }
  EXPECT_EQ(events.Size(), 1u) << "one entry for the same process and event";
  child.End();
  // Its event's name is still there (it never closed it); only the process check tells.
  EXPECT_EQ(events.Signal(pid, child.value), SA_OPEN_PROCESS);
  EXPECT_FALSE(events.Holds(pid, child.value));
  EXPECT_EQ(events.Size(), 0u);
}

TEST_F(ClientEventsTest, AnEventTheClientClosedGives3AndOneMadeAgainUnderItsNumberIsFound) {
  TClientEvents events;
  const uint32_t self = GetCurrentProcessId();
  HANDLE first = CreateEventA(nullptr, false, false, nullptr);
  const DWORD value = HandleValue(first);
  ASSERT_EQ(events.Signal(self, value), SA_OK);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  CloseHandle(first);
  EXPECT_EQ(events.Signal(self, value), SA_DUPLICATE);
  EXPECT_FALSE(events.Holds(self, value));

  // A client in another language may number its events as it likes and reuse a number: the
  // cached copy of the closed event must not stand in for the new one.
  ASSERT_EQ(events.Signal(self, value + 4000), SA_DUPLICATE);
  HANDLE reused = CreateEventA(nullptr, false, false, nullptr);
  const DWORD reusedValue = HandleValue(reused);
  ASSERT_EQ(events.Signal(self, reusedValue), SA_OK);
  CloseHandle(reused);
  const std::string name = "/dev/shm/" + ns.Prefix() + ".h." + std::to_string(self) + "." + std::to_string(reusedValue);
  // Made again by hand under the same number, as such a client would (event layout: magic
  // "EVT1", auto-reset, not signalled).
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const uint8_t layout[16] = {0x45, 0x56, 0x54, 0x31};
  ASSERT_EQ(std::fwrite(layout, 1, sizeof layout, f), sizeof layout);
  std::fclose(f);
  EXPECT_EQ(events.Signal(self, reusedValue), SA_OK);
  uint8_t after[16] = {};
  f = std::fopen(name.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(after, 1, sizeof after, f), sizeof after);
  std::fclose(f);
  EXPECT_EQ(after[8] & 1, 1) << "the event made again is the one set";
  unlink(name.c_str());
}

TEST_F(ClientEventsTest, TheCacheIsBoundedAndEvictedClientsAreStillSignalled) {
  TClientEvents events;
  const uint32_t self = GetCurrentProcessId();
  std::vector<HANDLE> handles;
  for (size_t i = 0; i < TClientEvents::kMaxEntries + 8; ++i) {
    handles.push_back(CreateEventA(nullptr, false, false, nullptr));
    ASSERT_EQ(events.Signal(self, HandleValue(handles.back())), SA_OK);
    EXPECT_LE(events.Size(), TClientEvents::kMaxEntries);
  }
  EXPECT_FALSE(events.Holds(self, HandleValue(handles.front()))) << "the one unused longest went first";
  for (HANDLE h : handles) {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(events.Signal(self, HandleValue(h)), SA_OK);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

// Forks until the child gets the wanted pid, by setting the kernel's last pid (root only).
pid_t ForkWithPid(pid_t wanted, const std::function<int()>& fn) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return -1;
    std::fprintf(f, "%d", static_cast<int>(wanted - 1));
    if (std::fclose(f) != 0) return -1;
    pid_t pid = ForkChild(fn);
    if (pid == wanted) return pid;
    kill(pid, SIGKILL);  // another process forked in between
    WaitChild(pid);
  }
  return -1;
}

TEST_F(ClientEventsTest, AProcessThatGotADeadClientsIdNeverReceivesThatClientsAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a child's pid needs root";
  // A middle process forks both clients, so that both number their first event alike.
  TestPipe up, down;
  pid_t middle = ForkChild([&] {
    EventChild first;
    if (!first.Start()) return 1;
    up.Write(static_cast<uint32_t>(first.pid));
    up.Write(first.value);
    uint32_t order = 0;
    if (!down.Read(order)) return 1;  // the first client's event was set and taken
    if (!first.GotSignal()) return 2;
    kill(first.pid, SIGKILL);
    WaitChild(first.pid);
    up.Write(0);
    if (!down.Read(order)) return 1;
    TestPipe secondUp, secondDown;
    pid_t second = ForkWithPid(first.pid, [&] {
      HANDLE e = CreateEventA(nullptr, false, false, nullptr);
      secondUp.Write(e ? HandleValue(e) : 0);
      uint32_t go = 0;
      secondDown.Read(go);
      secondUp.Write(WaitForSingleObject(e, 5000) == WAIT_OBJECT_0 ? 1 : 0);
      return 0;
    });
    if (second < 0) {
      up.Write(0xFFFFFFFFu);
      return 0;
    }
    uint32_t value = 0;
    secondUp.Read(value);
    up.Write(value);
    down.Read(order);
    secondDown.Write(1);
    uint32_t got = 0;
    secondUp.Read(got);
    up.Write(got);
    WaitChild(second);
    return 0;
  });
  uint32_t pid = 0, value = 0, dummy = 0;
  ASSERT_TRUE(up.Read(pid));
  ASSERT_TRUE(up.Read(value));

  TClientEvents events;
  ASSERT_EQ(events.Signal(pid, value), SA_OK);
  // A copy of the first client's event, to see whether it is ever set again.
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, pid);
  HANDLE stale = nullptr;
  ASSERT_TRUE(DuplicateHandle(process, value, GetCurrentProcess(), &stale, 0, false, DUPLICATE_SAME_ACCESS));
  CloseHandle(process);
  down.Write(1);
  ASSERT_TRUE(up.Read(dummy));  // the first client took its signal and was killed

  down.Write(1);
  uint32_t secondValue = 0;
  ASSERT_TRUE(up.Read(secondValue));
  if (secondValue == 0xFFFFFFFFu) {
    WaitChild(middle);
    CloseHandle(stale);
    GTEST_SKIP() << "the pid could not be given to a second process";
  }
  ASSERT_EQ(secondValue, value) << "both clients number their first event alike";
  EXPECT_EQ(events.Signal(pid, value), SA_OK) << "the second process's own event";
  down.Write(1);
  uint32_t got = 0;
  ASSERT_TRUE(up.Read(got));
  EXPECT_EQ(got, 1u) << "the process now holding the id got the signal meant for its own event";
  EXPECT_EQ(WaitForSingleObject(stale, 0), WAIT_TIMEOUT) << "the dead client's event was not set again";
  CloseHandle(stale);
  EXPECT_EQ(WaitChild(middle), 0);
}

}  // namespace

// The owner classes of kernel handles (shared memory, event, semaphore, mutex), the process
// helpers and their error texts, and the clock hook.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/process_helpers.h"
#include "platform/registry_settings.h"
#include "platform/shared_memory.h"
#include "platform/udp_socket.h"
#include "platform/tests/test_support.h"
#include "platform/waitable_object.h"

namespace {

class Wrappers : public ::testing::Test {
 protected:
  // Gives each test its own object names, so names such as "WrapMap" do not clash with other tests
  // or runs.
  ScopedTestNamespace ns;
};

TEST_F(Wrappers, SharedMemoryCreateOpenMapAndSecondCreator) {
  TSharedMemory shm("WrapMap");
  // Before a create or open, every operation fails, closing included.
  EXPECT_FALSE(shm.MapView(16)) << "nothing open yet";
  EXPECT_FALSE(shm.UnMapView());
  EXPECT_FALSE(shm.CloseFileMapping());
  ASSERT_TRUE(shm.CreateFileMappingA(16));
  ASSERT_TRUE(shm.MapView(16));
  void* first = shm.GetViewPtr();
  static_cast<uint8_t*>(first)[0] = 7;
  ASSERT_TRUE(shm.MapView(16)) << "mapping again unmaps the old view first";
  // The byte written through the first view shows through the new one, so the mapping itself
  // survived the unmap.
  EXPECT_EQ(static_cast<uint8_t*>(shm.GetViewPtr())[0], 7);
  EXPECT_TRUE(shm.UnMapView());
  EXPECT_EQ(shm.GetViewPtr(), nullptr);

  // The child finds the mapping by name in the same namespace; the byte 7 it expects was written
  // by the parent.
  pid_t child = ForkChild([] {
    TSharedMemory other("WrapMap");
    if (other.CreateFileMappingA(16)) return 1;  // a second creator must fail...
    if (other.GetViewPtr() != nullptr || other.MapView(16)) return 2;  // ...and stay closed
    if (!other.OpenFileMappingA() || !other.MapView(16)) return 3;
    return static_cast<uint8_t*>(other.GetViewPtr())[0] == 7 ? 0 : 4;
  });
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(Wrappers, EventSemaphoreMutexOperationsNeedAHandle) {
  TEvent never("NeverCreated");
  EXPECT_FALSE(never.Set());
  EXPECT_FALSE(never.Reset());
  EXPECT_FALSE(never.Pulse());
  EXPECT_TRUE(never.Close()) << "closing nothing succeeds";
  // The semaphore and mutex have null names and are created further down. Until then their release
  // fails.
  TSemaphore sem(nullptr);
  EXPECT_FALSE(sem.Release());
  TMutex mtx(nullptr);
  EXPECT_FALSE(mtx.Release());

  TEvent ev("WrapEvent");
  ASSERT_TRUE(ev.Create(false, false));
  TEvent opened("WrapEvent");
  ASSERT_TRUE(opened.Open(EVENT_ALL_ACCESS));
  EXPECT_TRUE(ev.Set());
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);

  ASSERT_TRUE(sem.Create(1));
  // Created with a count of 1, so the first wait takes it at once.
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(sem.Release());
  EXPECT_FALSE(sem.Release()) << "count is limited to the maximum";

  // Created owned by the caller, so the first release succeeds and the second finds no ownership
  // left.
  ASSERT_TRUE(mtx.Create(true));
  EXPECT_TRUE(mtx.Release());
  EXPECT_FALSE(mtx.Release());
}

TEST_F(Wrappers, StartProcessAndWaitReportsExitCodes) {
  // Preset so that a code the call never writes would show up.
  uint32_t code = 12345;
  // The command line is run through a shell here, and the shell reports the exit code of "exit 3".
  EXPECT_TRUE(StartProcessAndWaitTillTerminated("sh -c \"exit 3\"", SW_SHOWNORMAL, 10000, code));
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(StartProcessAndWaitTillTerminated("true", SW_SHOWNORMAL, 10000, code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(StartProcess("/nonexistent/program-xyz", SW_SHOWNORMAL));
  // A program that outlives the 100 ms wait makes the call fail.
  EXPECT_FALSE(StartProcessAndWaitTillTerminated("sleep 0.5", SW_SHOWNORMAL, 100, code)) << "time-out";
}

TEST_F(Wrappers, StartProcessFailsForAProgramThatNeverBecomesIdle) {
  PROCESS_INFORMATION info;
  // A busy loop never blocks; a short idle limit keeps the test quick.
  EXPECT_FALSE(StartProcess("sh -c \"while :; do :; done\"", SW_SHOWNORMAL, info, 300));
  ASSERT_NE(info.hProcess, nullptr) << "the process handle belongs to the caller";
  EXPECT_TRUE(TerminateProcess(info.hProcess, 1));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 5000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  PROCESS_INFORMATION idle;
  // The last argument is the limit, in milliseconds, for the program to become idle. sleep blocks
  // at once, so it counts as idle.
  EXPECT_TRUE(StartProcess("sleep 2", SW_SHOWNORMAL, idle, 5000)) << "a sleeping program is idle";
  TerminateProcess(idle.hProcess, 1);
  CloseHandle(idle.hProcess);
}

// A question is answered by the answerer alone; with none it is cancelled, never confirmed.
TEST_F(Wrappers, QuestionsGoToTheAnswererOrAreCancelled) {
  // Static, so the lambdas below can reach them without captures.
  static std::string hooked, asked;
  SetMessageBoxHook([](const char* caption, const char* text) { hooked = std::string(caption) + "|" + text; });
  EXPECT_FALSE(MessageBoxCanAnswer());
  // With no answerer, a question is cancelled and the hook is not called.
  EXPECT_EQ(MessageBoxA(nullptr, "Go ?", "Q", MB_OKCANCEL | MB_ICONERROR), IDCANCEL);
  EXPECT_EQ(hooked, "") << "the message hook shows messages, it cannot answer";
  SetMessageBoxAnswerer([](const char* caption, const char* text, unsigned type) {
    asked = std::string(caption) + "|" + text + "|" + std::to_string(type);
    return IDOK;
  });
  EXPECT_TRUE(MessageBoxCanAnswer());
  EXPECT_EQ(MessageBoxA(nullptr, "Go ?", "Q", MB_OKCANCEL | MB_ICONERROR), IDOK);
  // The answerer gets caption, text and type flags unchanged; MB_OKCANCEL | MB_ICONERROR prints as
  // 17.
  EXPECT_EQ(asked, "Q|Go ?|17");
  EXPECT_EQ(MessageBoxA(nullptr, "Done", "M", MB_OK), IDOK);
  EXPECT_EQ(hooked, "M|Done") << "a message still goes to the hook";
  // Both are reset so later tests see the default behavior.
  SetMessageBoxAnswerer(nullptr);
  SetMessageBoxHook(nullptr);
}

TEST_F(Wrappers, ErrorTextsGoToStdoutAndTheMessageHook) {
  static std::string seen;
  SetMessageBoxHook([](const char* caption, const char* text) { seen = std::string(caption) + "|" + text; });
  // The given caption reaches the hook together with the system text for the code.
  LastErrorMessageBox(ERROR_ALREADY_EXISTS, nullptr, "Error");
  EXPECT_EQ(seen, "Error|Cannot create a file when that file already exists.");
  SetMessageBoxHook(nullptr);
  SetLastError(ERROR_FILE_NOT_FOUND);
  testing::internal::CaptureStdout();
  PrintLastErrorText();
  // The text goes to stdout after a newline and a fixed prefix, with no newline at the end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nFehler : The system cannot find the file specified.");
}

// A simulated clock: the tick counter reads the hook, Sleep hands its time to the hook and does
// not wait; without the hook the system clock is back.
TEST_F(Wrappers, ClockHookStandsInForTickCounterAndSleep) {
  static DWORD now = 0;
  static std::vector<DWORD> slept;
  static const TClockHook hook{[] { return now; }, [](DWORD ms) { slept.push_back(ms); now += ms; }};
  SetClockHook(&hook);
  // Set near the top of the DWORD range so the sleeps below carry the count past zero. The
  // expected sum wraps the same way in unsigned arithmetic.
  now = 0xFFFFFF00u;
  EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
  // An hour of sleep returns at once, because the hook only records it and advances now.
  Sleep(3600000);
  Sleep(0x200);
  EXPECT_EQ(slept, (std::vector<DWORD>{3600000, 0x200}));
  EXPECT_EQ(GetTickCount(), 0xFFFFFF00u + 3600000u + 0x200u);
  SetClockHook(nullptr);
  // A real one-millisecond sleep.
  Sleep(1);
  EXPECT_EQ(slept.size(), 2u) << "Sleep no longer reaches the hook";
  // Set far from the system count, so an equal reading would mean the hook is still being read.
  now = GetTickCount() + 0x40000000u;
  EXPECT_NE(GetTickCount(), now) << "the tick counter is the system's again";
}

}  // namespace

TEST_F(Wrappers, WorkerProcessesEndWithTheirResultAndAreWaitedForByHandle) {
  struct Case {
    const char* what;
    std::function<int()> work;
    DWORD code;
  };
  // A normal return gives its value as the exit code, a thrown exception gives 99, and a kill
  // gives 128 plus the signal number.
  const std::vector<Case> cases = {
      {"returns 7", [] { return 7; }, 7},
      {"throws", []() -> int { throw 1; }, 99},
      {"killed", []() -> int { raise(SIGKILL); return 0; }, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    // Each worker runs its function in a process of its own, and the returned handle is waited on
    // like any process handle.
    HANDLE worker = StartWorkerProcess(c.work);
    ASSERT_NE(worker, nullptr) << c.what;
    EXPECT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0) << c.what;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(worker, &code)) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_TRUE(CloseHandle(worker)) << c.what;
  }
}

TEST_F(Wrappers, ClockHookStandsInForLocalTimeWhenItHasOne) {
  // The third member supplies the local time.
  static const TClockHook hook{[]() -> DWORD { return 0; }, [](DWORD) {},
                               [](SYSTEMTIME* t) { *t = SYSTEMTIME{2031, 2, 5, 28, 23, 59, 58, 990}; }};
  SetClockHook(&hook);
  SYSTEMTIME t{};
  GetLocalTime(&t);
  SetClockHook(nullptr);
  EXPECT_EQ(t.wYear, 2031);
  EXPECT_EQ(t.wMonth, 2);
  EXPECT_EQ(t.wDay, 28);
  EXPECT_EQ(t.wMilliseconds, 990);
  // A hook with only the tick and sleep members has no local time, so GetLocalTime falls back to
  // the system clock. The checks below only bound the fields.
  static const TClockHook ticksOnly{[]() -> DWORD { return 0; }, [](DWORD) {}};
  SetClockHook(&ticksOnly);
  GetLocalTime(&t);
  SetClockHook(nullptr);
  EXPECT_GE(t.wYear, 2024) << "a hook without local time leaves the system's";
  EXPECT_TRUE(t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 31 && t.wMilliseconds < 1000);
}

TEST_F(Wrappers, EveryErrorCodeOfThePlatformHasAText) {
  const DWORD codes[] = {ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND,   ERROR_ACCESS_DENIED,  ERROR_INVALID_HANDLE,
                         ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA,  ERROR_INVALID_PARAMETER,
                         ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME, ERROR_ALREADY_EXISTS, ERROR_MORE_DATA,
                         ERROR_NO_MORE_ITEMS,  ERROR_NOT_OWNER,        ERROR_TOO_MANY_POSTS, ERROR_BADDB,
                         ERROR_KEY_DELETED,    ERROR_TIMEOUT,
                         ERROR_INVALID_FUNCTION, ERROR_GEN_FAILURE, ERROR_NOT_SUPPORTED, ERROR_SEM_TIMEOUT,
                         ERROR_INVALID_SERVICE_CONTROL, ERROR_SERVICE_REQUEST_TIMEOUT,
                         ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_SERVICE_DOES_NOT_EXIST,
                         ERROR_SERVICE_NOT_ACTIVE, ERROR_PROCESS_ABORTED, ERROR_SERVICE_MARKED_FOR_DELETE,
                         ERROR_SERVICE_EXISTS, ERROR_DUPLICATE_SERVICE_NAME, ERROR_DEVICE_NOT_CONNECTED, ERROR_IO_DEVICE};
  for (DWORD code : codes) {
    // Each code must map to a non-empty text other than the generic "Unknown error".
    const std::string text = SystemErrorText(code);
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << code;
    EXPECT_FALSE(text.empty()) << code;
  }
  EXPECT_EQ(std::string(SystemErrorText(ERROR_BADDB)), "The configuration registry database is corrupt.");
  // An errno value is turned into a Win32 code that also has a text.
  EXPECT_EQ(std::string(SystemErrorText(ErrnoToWin32(ENOENT))), "No such file or directory");
}

// A busy port is named with its holder, so that a server that cannot bind can say who has it.
TEST(UdpPortHolders, NamesTheProcessThatHoldsThePortAndNobodyForAFreeOne) {
  constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1
  TUdpSocket socket;
  // Port 0 lets the system choose a free port, which LocalPort reads back.
  ASSERT_EQ(0, socket.Open(kLoopback, 0));
  const uint16_t port = socket.LocalPort();
  const std::string holders = UdpPortHolders(port);
  // The kernel keeps a name of at most 15 characters.
  const std::string name = std::string(program_invocation_short_name).substr(0, 15);
  EXPECT_EQ(name + " (pid " + std::to_string(getpid()) + ")", holders);
  // Asking with the loopback address names the same holder.
  EXPECT_EQ(holders, UdpPortHolders(port, kLoopback));
  EXPECT_EQ("", UdpPortHolders(port, 0x0200007F)) << "127.0.0.2 may bind beside 127.0.0.1";
  socket.Close();
  // After Close the port has no holder.
  EXPECT_EQ("", UdpPortHolders(port));
}

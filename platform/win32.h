// Win32-shaped operating-system interface for the servers, implemented on Linux.
// The servers call these operations by their Win32 names; everything below them is Linux
// (POSIX shared memory, futexes, robust pthread mutexes, pidfds). See docs/linux-objects.md
// for how names, objects and handles are mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

using DWORD = uint32_t;
using WORD = uint16_t;
using BOOL = bool;
using LONG = int32_t;
using HWND = void*;
using HMODULE = void*;

struct KernelObject;           // a handle's target, private to platform/
using HANDLE = KernelObject*;  // null is "no handle"

constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Access rights (accepted for the Win32 shape; the object's file mode decides on Linux).
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002u;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003u;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001u;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;
constexpr DWORD FILE_MAP_WRITE = 0x0002u;
constexpr DWORD FILE_MAP_READ = 0x0004u;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040u;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x0002u;

// Error codes reported by GetLastError (the Win32 values, so texts and logs compare).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_DUPLICATE_SERVICE_NAME = 1078;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_TIMEOUT = 1460;

DWORD GetLastError();
void SetLastError(DWORD code);

// ---- named and unnamed kernel objects ----------------------------------------------------------
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, const char* name);
HANDLE OpenEventA(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
BOOL PulseEvent(HANDLE h);

HANDLE CreateSemaphoreA(void* security, LONG initialCount, LONG maximumCount, const char* name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount);
// Linux additions. The count now (what NtQuerySemaphore tells on Windows).
BOOL QuerySemaphoreCount(HANDLE h, LONG* count);
// Waits until the semaphore has a unit without taking it: WAIT_OBJECT_0, WAIT_TIMEOUT or
// WAIT_FAILED. With it a unit can be taken only under a mutex (WaitForSingleObject with time-out
// 0), so that a process killed while holding one leaves an abandoned mutex behind, not a unit
// nobody knows of.
DWORD WaitForSemaphoreUnit(HANDLE h, DWORD milliseconds);

HANDLE CreateMutexA(void* security, BOOL initialOwner, const char* name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE h);

// File mappings exist only on the paging file here: (INVALID_HANDLE_VALUE, ..., size, name).
HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, const char* name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes);
BOOL UnmapViewOfFile(const void* view);
// Linux addition: true while the process that created the mapping still lives. Windows keeps a
// mapping alive for its openers; here a client uses this to notice a server that crashed.
BOOL MappingCreatorAlive(HANDLE mapping);
constexpr HANDLE INVALID_HANDLE_VALUE = nullptr;
constexpr DWORD PAGE_READWRITE = 0x04u;

BOOL CloseHandle(HANDLE h);

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Linux additions. WaitForMultipleObjects (wait for any) that first polls the objects for up to
// spinUs microseconds before it sleeps: for a wait whose signal usually comes within
// microseconds from a process on another CPU, whose wake-up from sleep may cost more than that.
DWORD WaitForMultipleObjectsSpin(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD spinUs);
// How long such waits spin: $DNC_WAIT_SPIN_US when set (0 turns spinning off), otherwise the
// built-in default; always 0 while the calling process may run on one CPU only, where a spin
// only keeps the signalling process from running.
DWORD WaitSpinMicroseconds();

// The u32 value that names this handle inside its process; another process finds the object
// from (process id, value) with OpenProcess + DuplicateHandle. Unnamed events, semaphores and
// mutexes are duplicable this way.
DWORD HandleValue(HANDLE h);
// Linux addition: false once the name of the handle's event, semaphore or mutex has been
// removed, e.g. an unnamed event its creator closed while we still hold a duplicate of it.
// Windows would have refused the duplication; a holder of a duplicate asks this instead.
BOOL ObjectStillNamed(HANDLE h);

// ---- processes ---------------------------------------------------------------------------------
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();  // pseudo handle, need not be closed
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
BOOL DuplicateHandle(HANDLE sourceProcess, DWORD sourceHandle, HANDLE targetProcess,
                     HANDLE* targetHandle, DWORD access, BOOL inherit, DWORD options);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
constexpr DWORD STILL_ACTIVE = 259;
BOOL TerminateProcess(HANDLE process, DWORD exitCode);

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;
  HANDLE hThread = nullptr;  // always null here: threads are not exposed
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20u;
constexpr unsigned SW_SHOWNORMAL = 1;
// Starts the program of a command line (first word, searched in PATH; double quotes group words).
// The show mode is accepted for the Win32 shape; there is no window here.
BOOL CreateProcessA(const char* commandLine, unsigned showWindow, DWORD creationFlags,
                    PROCESS_INFORMATION* info);
// Linux addition: a copy of the calling process that runs work and ends with its result (99 when
// it throws), as a process handle for waits and GetExitCodeProcess; null on failure. For
// programs that run many workers of their own code (load clients); everything else starts a
// program with CreateProcessA.
HANDLE StartWorkerProcess(const std::function<int()>& work);
// Linux has no input queue: a process counts as idle once it has started and blocks (sleeps),
// or has ended. Returns 0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);

// ---- the running program and its threads -------------------------------------------------------
// Full path of the running program's file into buffer (module null: the program itself);
// the length written, 0 on failure, size when the buffer was too small (path cut, terminated).
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
HANDLE GetCurrentThread();  // pseudo handle, need not be closed
// The calling thread's system-wide id (the kernel's thread id), as log lines show it.
DWORD GetCurrentThreadId();
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
// Only the calling thread (GetCurrentThread()). A raised priority is a lower nice value, which an
// unprivileged process may be refused: then false, and the thread keeps its own.
BOOL SetThreadPriority(HANDLE thread, int priority);

// ---- time --------------------------------------------------------------------------------------
DWORD GetTickCount();  // milliseconds of a monotonic clock, wraps at 2^32
void Sleep(DWORD milliseconds);
// A simulated clock in place of the system's: with a hook set, GetTickCount, Sleep and (when the
// hook has it) GetLocalTime call it,
// so that a run full of time-outs and pauses (a fuzzer, a simulation) takes no real time. Null
// restores the system clock. Everything timed through these two follows the hook (WaitForInputIdle
// too); waits on kernel objects and sockets keep the real clock.
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
// The local date and time, for trace time stamps and file dates.
void GetLocalTime(SYSTEMTIME* time);

struct TClockHook {
  DWORD (*TickCount)();
  void (*Sleep)(DWORD milliseconds);
  void (*LocalTime)(SYSTEMTIME* time) = nullptr;  // null: the system's local time
};
void SetClockHook(const TClockHook* hook);

// ---- system error texts and message boxes ------------------------------------------------------
// Text of a Win32 error code (the codes above) or, above 0x20000000, of errno value - 0x20000000.
const char* SystemErrorText(DWORD code);
constexpr DWORD kErrnoBase = 0x20000000u;
inline DWORD ErrnoToWin32(int e) { return kErrnoBase + static_cast<DWORD>(e); }

constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_TYPEMASK = 0xF;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
// The caption and text always go to standard error. A message (MB_OK) goes to the message hook,
// if one is set, and gives IDOK. A question (MB_OKCANCEL) goes to the answerer, if one is set,
// and gives its answer; with nobody to answer it gives IDCANCEL: a question is never taken as
// confirmed on nobody's behalf.
int MessageBoxA(HWND owner, const char* text, const char* caption, unsigned type);
using MessageBoxHook = void (*)(const char* caption, const char* text);
void SetMessageBoxHook(MessageBoxHook hook);
using MessageBoxAnswerer = int (*)(const char* caption, const char* text, unsigned type);
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);
// Someone can answer a question: an answerer is set (a program in window mode, or a test).
bool MessageBoxCanAnswer();

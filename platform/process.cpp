// Processes: identity, liveness, handle duplication from another process, start and wait.
// A process handle holds a pidfd, so waits need no polling and a reused pid is never confused
// with the process that was opened.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel_object_internal.h"

extern char** environ;


namespace {

// State letter of /proc/<pid>/stat, or 0 when the process does not exist.
char ProcessState(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // "pid (comm) S ...": comm may hold spaces and parentheses, the state follows the last ')'.
  std::string s(buf);
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return 0;
  return s[close + 2];
}

bool IsRunning(pid_t pid) {
  char st = ProcessState(pid);
  return st != 0 && st != 'Z' && st != 'X';  // a zombie has ended
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

KernelObject* ProcessObject(pid_t pid, int pidfd, bool child) {
  auto* o = new KernelObject;
  o->kind = ObjectKind::Process;
  o->value = NextHandleValue();
  o->fd = pidfd;
  o->pid = pid;
  o->child = child;
  return o;
}

// A child just started: its handle, or null (the child killed and reaped) when no pidfd is had.
KernelObject* AdoptChild(pid_t pid) {
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    SetErrnoError(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return ProcessObject(pid, fd, true);
}

KernelObject gCurrentProcess = [] {
  KernelObject o;
  o.kind = ObjectKind::CurrentProcess;
  o.value = 0xFFFFFFFFu;
  return o;
}();

std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> args;
  std::string cur;
  bool inQuotes = false, any = false;
  for (const char* p = line; *p; ++p) {
    if (*p == '"') {
      inQuotes = !inQuotes;
      any = true;
    } else if ((*p == ' ' || *p == '\t') && !inQuotes) {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += *p;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  return args;
}

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  if (module != nullptr || buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const ssize_t n = readlink("/proc/self/exe", buffer, size);
  if (n < 0) {
    SetErrnoError(errno);
    return 0;
  }
  if (static_cast<DWORD>(n) >= size) {  // cut: terminated within the buffer, as Windows does
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}

namespace {
KernelObject gCurrentThread = [] {
  KernelObject o;
  o.kind = ObjectKind::CurrentProcess;  // a pseudo handle, like the process's; never closed
  o.value = 0xFFFFFFFEu;
  return o;
}();
}  // namespace

HANDLE GetCurrentThread() { return &gCurrentThread; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != &gCurrentThread || priority < -2 || priority > 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Nice values are per thread on Linux; one step of priority is one of nice.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -priority) != 0) {
    SetErrnoError(errno);
    return false;
  }
  return true;
}

HANDLE GetCurrentProcess() { return &gCurrentProcess; }

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  pid_t pid = static_cast<pid_t>(processId);
  int fd = pid > 0 ? PidfdOpen(pid) : -1;
  if (fd < 0) {
    // ERROR_INVALID_PARAMETER is what Win32 reports for a process that is gone.
    SetLastError(pid <= 0 || errno == ESRCH ? ERROR_INVALID_PARAMETER : ErrnoToWin32(errno));
    return nullptr;
  }
  pollfd ended{fd, POLLIN, 0};
  if (poll(&ended, 1, 0) > 0) {  // readable pidfd: the process has ended (a zombie counts as gone)
    close(fd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ProcessObject(pid, fd, false);
}

BOOL DuplicateHandle(HANDLE sourceProcess, DWORD sourceHandle, HANDLE targetProcess,
                     HANDLE* targetHandle, DWORD, BOOL, DWORD) {
  if (!targetHandle || targetProcess != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only into the calling process
    return false;
  }
  *targetHandle = nullptr;
  KernelObject* src = CheckAnyHandle(sourceProcess);
  if (!src) return false;
  pid_t pid;
  if (src->kind == ObjectKind::CurrentProcess) pid = getpid();
  else if (src->kind == ObjectKind::Process) pid = src->pid;
  else {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  KernelObject* o = OpenByHandleValue(pid, sourceHandle);
  if (!o) return false;
  *targetHandle = o;
  return true;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  KernelObject* o = CheckHandle(process, ObjectKind::Process);
  if (!o || !exitCode) {
    if (o) SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!o->child) {
    // Only our own children have an exit status to read.
    if (IsRunning(o->pid)) {
      *exitCode = STILL_ACTIVE;
      return true;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(o->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    SetErrnoError(errno);
    return false;
  }
  if (info.si_pid == 0) *exitCode = STILL_ACTIVE;
  else if (info.si_code == CLD_EXITED) *exitCode = static_cast<DWORD>(info.si_status);
  else *exitCode = 128u + static_cast<DWORD>(info.si_status);  // ended by a signal, as a shell shows it
  return true;
}

BOOL TerminateProcess(HANDLE process, DWORD) {
  KernelObject* o = CheckHandle(process, ObjectKind::Process);
  if (!o) return false;
  if (syscall(SYS_pidfd_send_signal, o->fd, SIGKILL, nullptr, 0) != 0) {
    SetErrnoError(errno);
    return false;
  }
  return true;
}

DWORD WaitProcess(KernelObject* o, DWORD ms) {
  pollfd p{o->fd, POLLIN, 0};
  for (;;) {
    int timeout = ms == INFINITE ? -1 : static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFF : ms);
    int rc = poll(&p, 1, timeout);
    if (rc > 0) return WAIT_OBJECT_0;
    if (rc == 0) return WAIT_TIMEOUT;
    if (errno != EINTR) {
      SetErrnoError(errno);
      return WAIT_FAILED;
    }
  }
}

void CloseProcessObject(KernelObject* o) {
  if (o->child) {  // reap an ended child so that it does not stay a zombie
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(o->pid), &info, WEXITED | WNOHANG);
  }
  DestroyObject(o);
}

BOOL CreateProcessA(const char* commandLine, unsigned, DWORD, PROCESS_INFORMATION* info) {
  if (!commandLine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    SetErrnoError(rc);
    return false;
  }
  KernelObject* o = AdoptChild(pid);
  if (!o) return false;
  if (info) {
    info->hProcess = o;
    info->hThread = nullptr;
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = 0;
  } else {
    CloseProcessObject(o);
  }
  return true;
}

HANDLE StartWorkerProcess(const std::function<int()>& work) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid < 0) {
    SetErrnoError(errno);
    return nullptr;
  }
  if (pid == 0) {
    int rc = 99;
    try {
      rc = work();
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(rc);
  }
  return AdoptChild(pid);
}

DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds) {
  KernelObject* o = CheckHandle(process, ObjectKind::Process);
  if (!o) return WAIT_FAILED;
  DWORD start = GetTickCount();
  for (;;) {
    char st = ProcessState(o->pid);
    if (st == 'S' || st == 0 || st == 'Z' || st == 'X') return 0;
    if (milliseconds != INFINITE && GetTickCount() - start >= milliseconds) return WAIT_TIMEOUT;
    // No event tells when a process blocks; a short look every few milliseconds is enough for
    // a start-up check.
    Sleep(5);
  }
}

// StartProcess and StartProcessAndWaitTillTerminated on the Win32-shaped process calls, and the
// texts of the last system error for messages.

#include "platform/process_helpers.h"

#include <cstdio>

// The handle is closed at once, as this form gives the caller none; a failed start leaves it null,
// so nothing is closed.
bool StartProcess(const char* commandLine, uint16_t showMode) {
  PROCESS_INFORMATION info;
  bool ok = StartProcess(commandLine, showMode, info);
  if (info.hProcess) CloseHandle(info.hProcess);
  return ok;
}

bool StartProcess(const char* commandLine, uint16_t showMode, PROCESS_INFORMATION& info) {
  return StartProcess(commandLine, showMode, info, kInputIdleTimeOutMs);
}

bool StartProcess(const char* commandLine, uint16_t showMode, PROCESS_INFORMATION& info,
                  uint32_t idleTimeOutMs) {
  // Cleared first, so a failed CreateProcessA leaves hProcess null, which callers test before
  // CloseHandle.
  info = PROCESS_INFORMATION{};
  if (!CreateProcessA(commandLine, showMode, NORMAL_PRIORITY_CLASS, &info)) return false;
  // True once the child sleeps or has ended; a timeout or failure gives false but leaves hProcess
  // open for the caller to close.
  return WaitForInputIdle(info.hProcess, idleTimeOutMs) == 0;
}

bool StartProcessAndWaitTillTerminated(const char* commandLine, uint16_t showMode,
                                       uint32_t timeOutMs, uint32_t& exitCode) {
  PROCESS_INFORMATION info;
  bool ok = StartProcess(commandLine, showMode, info);
  // A timeout leaves the child running; only its handle is closed below.
  if (ok && WaitForSingleObject(info.hProcess, timeOutMs) != WAIT_OBJECT_0) ok = false;
  // Read before CloseHandle.
  if (ok && !GetExitCodeProcess(info.hProcess, &exitCode)) {
    LastErrorMessageBox(GetLastError(), nullptr, "System Error");
    ok = false;
  }
  if (info.hProcess) CloseHandle(info.hProcess);
  return ok;
}

void PrintLastErrorText() { std::printf("\nFehler : %s", SystemErrorText(GetLastError())); }

void LastErrorMessageBox(uint32_t errorCode, HWND owner, const char* caption) {
  MessageBoxA(owner, SystemErrorText(errorCode), caption, MB_OK);
}

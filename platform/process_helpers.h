// Starting processes and reporting the last system error.
#pragma once

#include <cstdint>

#include "platform/win32.h"

bool StartProcess(const char* commandLine, uint16_t showMode);
bool StartProcess(const char* commandLine, uint16_t showMode, PROCESS_INFORMATION& info);
// As StartProcess with an idle limit of the caller's choice (tests); the public form uses 30 s.
bool StartProcess(const char* commandLine, uint16_t showMode, PROCESS_INFORMATION& info,
                  uint32_t idleTimeOutMs);
bool StartProcessAndWaitTillTerminated(const char* commandLine, uint16_t showMode,
                                       uint32_t timeOutMs, uint32_t& exitCode);
void PrintLastErrorText();
void LastErrorMessageBox(uint32_t errorCode, HWND owner, const char* caption);

constexpr uint32_t kInputIdleTimeOutMs = 30000;

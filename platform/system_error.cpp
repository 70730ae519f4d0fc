// Last-error value, system error texts, headless message boxes, tick counter and sleep (or the
// simulated clock that stands in for them).

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/win32.h"

namespace {
// Each thread has its own last error, so a failure on one thread never shows in another's
// GetLastError.
thread_local DWORD tLastError = ERROR_SUCCESS;
MessageBoxHook gHook = nullptr;
// The answerer decides OK/Cancel boxes. It is atomic, so one thread may install it while another
// shows a box.
std::atomic<MessageBoxAnswerer> gAnswerer{nullptr};
// While a hook is set, the tick count, Sleep and local time come from it instead of the system
// clocks.
std::atomic<const TClockHook*> gClockHook{nullptr};
// This per-thread buffer holds formatted texts, so a returned pointer stays valid until the same
// thread asks for another text.
thread_local char tText[256];
}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

// Known codes get fixed texts. Codes from kErrnoBase upward carry an errno offset, and the rest
// become "Unknown error N.".
const char* SystemErrorText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_SEM_TIMEOUT: return "The semaphore timeout period has expired.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_DUPLICATE_SERVICE_NAME: return "The name is already in use as either a service name or a service display name.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_NOT_OWNER: return "Attempt to release mutex not owned by caller.";
    case ERROR_TOO_MANY_POSTS: return "Too many posts were made to a semaphore.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: break;
  }
  // For example, kErrnoBase + 2 gives errno 2 (ENOENT) and its strerror text.
  if (code >= kErrnoBase) {
    int e = static_cast<int>(code - kErrnoBase);
    // strerror_r (GNU) may return a static text instead of filling the buffer.
    const char* s = strerror_r(e, tText, sizeof tText);
    return s;
  }
  std::snprintf(tText, sizeof tText, "Unknown error %u.", code);
  return tText;
}

void SetMessageBoxHook(MessageBoxHook hook) { gHook = hook; }
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer) { gAnswerer = answerer; }
bool MessageBoxCanAnswer() { return gAnswerer.load() != nullptr; }

// Every box is written to stderr. OK/Cancel boxes are answered by the answerer, or IDCANCEL when
// there is none. Any other box goes to the hook and is answered IDOK.
int MessageBoxA(HWND, const char* text, const char* caption, unsigned type) {
  if (!text) text = "";
  if (!caption) caption = "";
  std::fprintf(stderr, "%s: %s\n", caption, text);
  // MB_TYPEMASK keeps only the button bits, so MB_OKCANCEL combined with icon flags still matches.
  if ((type & MB_TYPEMASK) == MB_OKCANCEL) {
    const MessageBoxAnswerer answerer = gAnswerer.load();
    return answerer ? answerer(caption, text, type) : IDCANCEL;
  }
  if (gHook) gHook(caption, text);
  return IDOK;
}

void SetClockHook(const TClockHook* hook) { gClockHook.store(hook); }

DWORD GetTickCount() {
  // With no hook, milliseconds are read from the monotonic clock and cut to 32 bits, which wrap
  // about every 49.7 days. For example, 5 s and 250000000 ns give 5250.
  if (const TClockHook* hook = gClockHook.load()) return hook->TickCount();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
  return static_cast<DWORD>(ms);
}

void GetLocalTime(SYSTEMTIME* time) {
  if (!time) return;
  // LocalTime is optional in the hook and is checked, unlike TickCount and Sleep, which are called
  // whenever a hook is set.
  if (const TClockHook* hook = gClockHook.load(); hook && hook->LocalTime) {
    hook->LocalTime(time);
    return;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so they are shifted. For example, tm_mon 0 becomes
  // month 1, and milliseconds come from the nanoseconds.
  localtime_r(&ts.tv_sec, &t);
  *time = SYSTEMTIME{static_cast<WORD>(t.tm_year + 1900), static_cast<WORD>(t.tm_mon + 1),
                     static_cast<WORD>(t.tm_wday),        static_cast<WORD>(t.tm_mday),
                     static_cast<WORD>(t.tm_hour),        static_cast<WORD>(t.tm_min),
                     static_cast<WORD>(t.tm_sec),         static_cast<WORD>(ts.tv_nsec / 1000000)};
}

void Sleep(DWORD milliseconds) {
  if (const TClockHook* hook = gClockHook.load()) {
    hook->Sleep(milliseconds);
    return;
  }
  // The delay is split into seconds and nanoseconds: 1500 ms gives {1, 500000000}.
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep writes the time still left into ts. The loop
  // then sleeps only that rest rather than the whole delay again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

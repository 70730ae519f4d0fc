// The user's name from the password database and the log-off, asked of the login manager
// (systemd-logind) over the system bus with sd-bus.

#include "kd32/user_session.h"

#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kd32/win32_errors.h"

namespace kd32 {

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";

std::string UserName() {
  const uid_t uid = getuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);  // a user without an entry still has a name to give
}

BOOL BusFailure(int negErrno) {
  SetErrnoLastError(-negErrno);
  return false;
}

}  // namespace

BOOL GetUserNameA(char* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string name = UserName();
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, name.c_str(), needed);
  *size = needed;
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL LogOffSession() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return BusFailure(r);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The session this process belongs to, then its end.
  r = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                         static_cast<uint32_t>(getpid()));
  std::string session;
  if (r >= 0) {
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    if (r >= 0) session = path;
  }
  if (r >= 0) {
    sd_bus_error_free(&error);
    r = sd_bus_call_method(bus, kLogind, session.c_str(), kSession, "Terminate", &error, nullptr, "");
  }
  if (r < 0 && sd_bus_error_is_set(&error)) {
    const int e = sd_bus_error_get_errno(&error);
    if (e > 0) r = -e;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) return BusFailure(r);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace kd32

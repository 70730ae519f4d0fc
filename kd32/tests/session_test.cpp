// The user name, and log-off against a login manager of the test's own on a private bus (the
// real one would end the session of whoever runs the tests).

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kd32/kd32.h"

namespace {

TEST(Session, UserNameAndItsBufferSize) {
  // The expected name comes from the password entry of the real user id.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string expected = pw->pw_name;
  char buf[256];
  uint32_t size = sizeof buf;
  ASSERT_EQ(p32GetUserName(buf, &size), 1);
  EXPECT_EQ(std::string(buf), expected);
  // On success size counts the name plus its terminating zero.
  EXPECT_EQ(size, expected.size() + 1);

  // A 1-byte buffer is too small: the call fails with 122, writes the needed size and leaves the
  // buffer untouched, 'Q' included.
  char small[1] = {'Q'};
  size = 1;
  EXPECT_EQ(p32GetUserName(small, &size), 0);
  EXPECT_EQ(p32GetLastError(), 122u);  // ERROR_INSUFFICIENT_BUFFER
  EXPECT_EQ(size, expected.size() + 1);
  EXPECT_EQ(small[0], 'Q');
  // A null size pointer fails with 87.
  EXPECT_EQ(p32GetUserName(buf, nullptr), 0);
  EXPECT_EQ(p32GetLastError(), 87u);
}

// A bus daemon and a login manager with one session, for this test alone.
class FakeLogind {
 public:
  // GetSessionByPID replies with this path, and the Terminate method is served at the same path.
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

  // Forks dbus-daemon with its stdout on a pipe and reads the first line, the bus address; if exec
  // fails the child exits with 127, the pipe closes and the address stays empty. Then it connects,
  // takes the login1 name, serves both vtables, and starts the thread that handles calls.
  bool Start(std::string* why) {
    int out[2];
    if (pipe(out) != 0) return false;
    mDaemon = fork();
    if (mDaemon == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    close(out[1]);
    char line[512] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
    close(out[0]);
    line[n] = '\0';
    mAddress = line;
    if (mAddress.empty()) {
      *why = "dbus-daemon gave no address";
      return false;
    }
    // If any step fails, the daemon keeps running until the destructor stops it.
    if (sd_bus_new(&mBus) < 0 || sd_bus_set_address(mBus, mAddress.c_str()) < 0 ||
        sd_bus_set_bus_client(mBus, 1) < 0 || sd_bus_start(mBus) < 0 ||
        sd_bus_request_name(mBus, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_add_object_vtable(mBus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kManager, this) < 0 ||
        sd_bus_add_object_vtable(mBus, nullptr, kSessionPath, "org.freedesktop.login1.Session", kSession,
                                 this) < 0) {
      *why = "cannot serve the login manager on the private bus";
      return false;
    }
    // sd_bus_process handles one message per call; when none is waiting, sd_bus_wait blocks for at
    // most 20000 microseconds, so mStop is seen within about 20 ms.
    mThread = std::thread([this] {
      while (!mStop) {
        const int r = sd_bus_process(mBus, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(mBus, 20000);
      }
    });
    return true;
  }
  // The pump thread uses mBus, so it is stopped and joined before the bus is closed; then the
  // daemon is sent SIGTERM and reaped.
  ~FakeLogind() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mBus) sd_bus_flush_close_unref(mBus);
    if (mDaemon > 0) {
      kill(mDaemon, SIGTERM);
      waitpid(mDaemon, nullptr, 0);
    }
  }
  const std::string& Address() const { return mAddress; }

  // Written on the pump thread and read on the test thread, hence atomic.
  std::atomic<bool> noSession{false};
  std::atomic<uint32_t> askedPid{0};
  std::atomic<int> terminated{0};

 private:
  // Records the pid asked for; with noSession set it answers with a named D-Bus error instead of
  // the session path.
  static int GetSessionByPid(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* me = static_cast<FakeLogind*>(self);
    uint32_t pid = 0;
    if (sd_bus_message_read(m, "u", &pid) < 0) return -EINVAL;
    me->askedPid = pid;
    if (me->noSession) {
      return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "no session");
    }
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  }
  static int Terminate(sd_bus_message* m, void* self, sd_bus_error*) {
    ++static_cast<FakeLogind*>(self)->terminated;
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSessionByPID", "u", "o", GetSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kSession[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Terminate", "", "", Terminate, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  pid_t mDaemon = -1;
  std::string mAddress;
  sd_bus* mBus = nullptr;
  std::thread mThread;
  std::atomic<bool> mStop{false};
};

class ScopedEnv {
 public:
  // Keeps any old value and restores it on destruction, or unsets the variable if there was none.
  ScopedEnv(const char* name, const std::string& value) : mName(name) {
    if (const char* old = std::getenv(name)) mOld = old, mHad = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (mHad) setenv(mName, mOld.c_str(), 1);
    else unsetenv(mName);
  }

 private:
  const char* mName;
  std::string mOld;
  bool mHad = false;
};

TEST(Session, LogOffEndsTheCallersSessionThroughTheLoginManager) {
  FakeLogind logind;
  std::string why;
  if (!logind.Start(&why)) {
    // Without dbus-daemon the test is skipped, unless the CI variable is set, in which case it
    // fails.
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why << " (dbus-daemon is in Debian's dbus package)";
  }
  // The system-bus address points to the private bus, so p32LogOff reaches the fake login manager.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.Address());
  EXPECT_EQ(p32LogOff(0), 1) << p32GetLastError();
  // The library asked for the session of this process, then ended it exactly once.
  EXPECT_EQ(logind.askedPid.load(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(logind.terminated.load(), 1);

  logind.noSession = true;
  // With no session for the pid the call fails with some error, and Terminate is not called again.
  EXPECT_EQ(p32LogOff(0), 0) << "outside a session there is nothing to end";
  EXPECT_NE(p32GetLastError(), 0u);
  EXPECT_EQ(logind.terminated.load(), 1);
}

TEST(Session, LogOffWithoutALoginManagerFails) {
  // The socket path lies in a directory that does not exist, so no connection can be made.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kd32-test-bus");
  EXPECT_EQ(p32LogOff(0), 0);
  EXPECT_NE(p32GetLastError(), 0u);
}

}  // namespace

// Test helpers: a private object namespace and registry per test, a pipe to children, whole
// files; child processes and programs come from the process harness.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tests/process_harness.h"
#include "platform/win32.h"

// Gives the test its own object-name prefix and registry root; removes what is left on exit.
class ScopedTestNamespace : public PrivateNamespace {
 public:
  ScopedTestNamespace();
};

// A pipe for passing small values between a parent and a forked child.
class TestPipe {
 public:
  TestPipe();
  ~TestPipe();
  void Write(uint32_t v);
  bool Read(uint32_t& v, int timeoutMs = 10000);

 private:
  int mFd[2];
};

// Tests that create files and processes of other users need root. Without it they are skipped,
// except under CI=true, where a skip would hide them: there they fail.
bool RunningInCi();
#define DNC_REQUIRE_ROOT()                                                          \
  do {                                                                              \
    if (::geteuid() != 0) {                                                         \
      if (RunningInCi()) FAIL() << "needs root, which CI=true promises";            \
      GTEST_SKIP() << "needs root";                                                 \
    }                                                                               \
  } while (0)

// Whole files, byte for byte (missing file: empty text).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// ASCII text as UTF-16LE: every byte followed by a zero byte.
std::string Le(std::string_view ascii);

// The process of a program whose command line holds `program`, among the processes of the object
// prefix `prefix`; -1 when there is none.
pid_t NamespaceProgramPid(const std::string& program, const std::string& prefix);

// Starts (SERVICE_START) or stops (SERVICE_STOP) a service as an administrator would: ERROR_SUCCESS
// or the failure.
DWORD ControlTestService(const char* service, DWORD right);

// Test helpers: a private object namespace and registry per test, and child processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

// Gives the test its own object-name prefix and registry root; removes what is left on exit.
class ScopedTestNamespace {
 public:
  ScopedTestNamespace();
  ~ScopedTestNamespace();
  const std::string& Prefix() const { return mPrefix; }
  const std::string& RegistryDir() const { return mRegistry; }
  // Names in /dev/shm that carry this prefix.
  int CountShmObjects(const std::string& infix = "") const;

 private:
  std::string mPrefix;
  std::string mRegistry;
  std::string mRuntime;
};

// Runs fn in a forked child, which exits with fn's result.
pid_t ForkChild(const std::function<int()>& fn);
// Waits up to timeoutMs for the child; its exit code, 128 + signal, or -1 on time-out (the child
// is then killed).
int WaitChild(pid_t pid, int timeoutMs = 20000);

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

// Whole files, byte for byte (missing file: empty text).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// ASCII text as UTF-16LE: every byte followed by a zero byte.
std::string Le(std::string_view ascii);

// Path of a program built beside the test executable.
std::string BuiltProgram(const std::string& name);

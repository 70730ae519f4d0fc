// Test helpers (see the header): the per-test namespace, the pipe to forked children and whole
// files as text.
#include "platform/tests/test_support.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
std::atomic<int> gCounter{0};
}

ScopedTestNamespace::ScopedTestNamespace()
    : PrivateNamespace("kdt" + std::to_string(getpid()) + "n" + std::to_string(gCounter++)) {}

TestPipe::TestPipe() {
  if (pipe(mFd) != 0) std::abort();
}
TestPipe::~TestPipe() {
  close(mFd[0]);
  close(mFd[1]);
}
void TestPipe::Write(uint32_t v) {
  if (write(mFd[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) std::abort();
}
bool TestPipe::Read(uint32_t& v, int timeoutMs) {
  pollfd p{mFd[0], POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  return read(mFd[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

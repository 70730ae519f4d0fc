#include "platform/tests/test_support.h"

#include "platform/object_names.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
std::atomic<int> gCounter{0};
}

ScopedTestNamespace::ScopedTestNamespace() {
  mPrefix = "kdt" + std::to_string(getpid()) + "n" + std::to_string(gCounter++);
  setenv("DNC_OBJECT_PREFIX", mPrefix.c_str(), 1);
  mRegistry = std::filesystem::temp_directory_path() / (mPrefix + "-registry");
  std::filesystem::remove_all(mRegistry);
  std::filesystem::create_directories(mRegistry);
  setenv("DNC_REGISTRY_ROOT", mRegistry.c_str(), 1);
  // Control sockets of servers started by the test stay out of /run.
  mRuntime = std::filesystem::temp_directory_path() / (mPrefix + "-run");
  setenv("DNC_RUNTIME_DIR", mRuntime.c_str(), 1);
}

ScopedTestNamespace::~ScopedTestNamespace() {
  RemoveAllObjects(mPrefix);
  std::error_code ec;
  std::filesystem::remove_all(mRegistry, ec);
  std::filesystem::remove_all(mRuntime, ec);
}

int ScopedTestNamespace::CountShmObjects(const std::string& infix) const {
  int n = 0;
  if (DIR* d = opendir("/dev/shm")) {
    std::string p = mPrefix + "." + infix;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, p.size(), p) == 0 && name != mPrefix + ".lock") ++n;
    }
    closedir(d);
  }
  return n;
}

pid_t ForkChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

int WaitChild(pid_t pid, int timeoutMs) {
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (waited >= timeoutMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(5000);
  }
}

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

std::string BuiltProgram(const std::string& name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = 0;
  std::filesystem::path dir = std::filesystem::path(self).parent_path();
  // Test executables live in build/<folder>/; programs in build/<folder>/ too, except the server
  // programs, which go to build/BIN/ beside their language files.
  for (auto candidate : {dir / name, dir.parent_path() / "client" / name, dir.parent_path() / "sim" / name,
                         dir.parent_path() / "BIN" / name}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return name;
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

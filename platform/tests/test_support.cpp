// Test helpers (see the header): the per-test namespace, the pipe to forked children, whole
// files as text, and the drivers' processes and services as the process tests reach them.
#include "platform/tests/test_support.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service_manager.h"

namespace {
// Counts the namespaces made in this process, so two namespaces in one process get different
// prefixes.
std::atomic<int> gCounter{0};
}

// The pid keeps processes apart and the counter keeps namespaces apart within one process; for
// example, the third namespace of process 4242 is "kdt4242n2".
ScopedTestNamespace::ScopedTestNamespace()
    : PrivateNamespace("kdt" + std::to_string(getpid()) + "n" + std::to_string(gCounter++)) {}

TestPipe::TestPipe() {
  // A test cannot go on without its pipe, so a failure aborts the process.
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
  // A timeout or a poll error returns false, and so does a short read, so v holds a value only
  // when the result is true.
  if (poll(&p, 1, timeoutMs) != 1) return false;
  return read(mFd[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

bool RunningInCi() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts; "1" or "TRUE" do not.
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
    // "AB" becomes "A\0B\0".
    out += c;
    out += '\0';
  }
  return out;
}

pid_t NamespaceProgramPid(const std::string& program, const std::string& prefix) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadFile(entry.path() / "cmdline");
    const std::string environ = ReadFile(entry.path() / "environ");
    if (cmdline.find(program) != std::string::npos &&
        environ.find("DNC_OBJECT_PREFIX=" + prefix + '\0') != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

DWORD ControlTestService(const char* service, DWORD right) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  SC_HANDLE handle = OpenServiceA(manager, service, right);
  SERVICE_STATUS status;
  if (!handle) error = GetLastError();
  else if (right == SERVICE_START ? !StartServiceA(handle, 0, nullptr) : !ControlService(handle, SERVICE_CONTROL_STOP, &status)) {
    error = GetLastError();
  }
  if (handle) CloseServiceHandle(handle);
  CloseServiceHandle(manager);
  return error;
}

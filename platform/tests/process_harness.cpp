// The process harness of the tests and the benchmarks (see the header): children that are always
// reaped, programs with their output in a log, private names, and the lock of the module port.
#include "platform/tests/process_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/object_names.h"
#include "platform/tests/test_support.h"

namespace fs = std::filesystem;

// ---- forked children ---------------------------------------------------------------------------

pid_t ForkChild(const std::function<int()>& fn, ChildOptions options) {
  // Flushes every stdio stream first, so that output still buffered is not written a second time
  // by the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::perror("fork");
  if (pid == 0) {
    // The kernel sends SIGKILL to the child when the parent thread that forked it ends.
    if (options.dieWithParent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Stays 99 when fn throws, so an exception shows as exit code 99.
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    // _exit skips atexit handlers and static destructors, so the child does not run the parent's
    // test-framework teardown.
    _exit(rc);
  }
  return pid;
}

namespace {

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal maps to 128 plus its number, for example SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// True when the child ended within timeoutMs. Blocks in poll on a pidfd: a parent that woke up
// every few milliseconds would disturb the benchmarks' figures; without pidfds it polls.
bool EndsWithin(pid_t pid, int timeoutMs) {
  // A pidfd becomes readable when the process ends, so one poll waits the whole timeout without
  // waking.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    close(fd);
    // rc 0 means the poll timed out with the process still running.
    return rc != 0;
  }
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped for WaitChild's waitpid. The poll steps are 5 ms, so
    // the timeout is rounded up to a multiple of 5.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    if (info.si_pid == pid) return true;
    usleep(5000);
  }
  return false;
}

}  // namespace

int WaitChild(pid_t pid, int timeoutMs) {
  // 0 and negative pids name process groups: waiting for or killing those hits others.
  if (pid <= 0) return -1;
  const bool ended = EndsWithin(pid, timeoutMs);
  // A child that outlives the timeout is killed, then reaped below so it leaves no zombie. It
  // still reports -1.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  // Blocks until the child is reaped, retrying when a signal interrupts.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ended ? ExitCode(status) : -1;
}

// ---- programs ----------------------------------------------------------------------------------

std::string BuiltProgram(const std::string& name) {
  char self[4096];
  // readlink does not add a terminator, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = 0;
  const fs::path dir = fs::path(self).parent_path();
  // Test executables live in build/<folder>/; programs in build/<folder>/ too, except the server
  // programs, which go to build/BIN/ beside their language files.
  for (auto candidate : {dir / name, dir.parent_path() / "client" / name, dir.parent_path() / "sim" / name,
                         dir.parent_path() / "BIN" / name}) {
    // The first existing candidate wins; when none exists the bare name is returned, and Start
    // then refuses it unless it is a file relative to the working directory.
    if (fs::exists(candidate)) return candidate;
  }
  return name;
}

bool TestProgram::Start(const std::string& path, const std::vector<std::string>& args, const std::string& log,
                        ChildOptions options) {
  std::error_code ec;
  // Refuses while a child from an earlier Start is still held, and refuses paths that are not
  // executable regular files.
  if (mPid > 0 || !fs::is_regular_file(path, ec) || access(path.c_str(), X_OK) != 0) return false;
  mLog = log;
  // -2 marks a child not yet reaped; Running and Stop store the exit code here once it is.
  mEnded = -2;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  mPid = ForkChild(
      [&argv, &log] {
        // O_CLOEXEC closes only this descriptor on exec. The dup2 copies on stdout and stderr stay
        // open for the program.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) return 127;
        // Removes the display variables from the child's environment, so the program does not see
        // a display.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
        std::vector<char*> words;
        for (const std::string& a : argv) words.push_back(const_cast<char*>(a.c_str()));
        words.push_back(nullptr);
        execv(words[0], words.data());
        // Reached only when execv fails, so the program's exit code becomes 127.
        return 127;
      },
      options);
  return mPid > 0;
}

bool TestProgram::Running() {
  if (mPid <= 0 || mEnded != -2) return false;
  int status = 0;
  // A child not yet ended counts as running. Once reaped, its code is kept in mEnded and later
  // calls return false.
  if (waitpid(mPid, &status, WNOHANG) != mPid) return true;
  mEnded = ExitCode(status);
  return false;
}

bool TestProgram::WaitUntil(const std::function<bool()>& ready, int timeoutMs) {
  // waited counts the 10 ms sleeps, not the time spent in ready(). ready is tried before the
  // running check, so a condition met just before the program ended still counts.
  for (int waited = 0;; waited += 10) {
    if (ready()) return true;
    if (!Running() || waited >= timeoutMs) return false;
    usleep(10000);
  }
}

bool TestProgram::WaitForLog(const std::string& text, int timeoutMs) {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
}

int TestProgram::Stop(int sig, int timeoutMs) {
  if (mPid <= 0) return -1;
  // A child already reaped by Running returns its kept code without any signal.
  int rc = mEnded;
  if (rc == -2) {
    // Signal 0 sends nothing, so Stop(0, ...) only waits, and kills at the timeout.
    kill(mPid, sig);
    rc = WaitChild(mPid, timeoutMs);
  }
  // Clears the state so the same object can Start again.
  mPid = -1;
  mEnded = -2;
  return rc;
}

int RunToEnd(const std::string& path, const std::vector<std::string>& args, const std::string& logPath,
             int timeoutMs, std::string& log) {
  TestProgram program;
  if (!program.Start(path, args, logPath)) return -1;
  // Waits up to timeoutMs for the program to end by itself; -1 means it was killed at the timeout.
  const int rc = program.Stop(0, timeoutMs);
  log = program.Log();
  return rc;
}

std::string TestProgram::Log() const { return ReadFile(mLog); }

// ---- control sockets ---------------------------------------------------------------------------

std::string AskControlSocket(const std::string& path, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and one byte is held back, so the path stays terminated even when cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string in;
  const std::string line = request + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ssize_t n;
    // Reads until the reply holds an empty line, the peer closes, or 10 s pass without data. A
    // failed connect returns an empty string.
    while (in.find("\n\n") == std::string::npos && poll(&p, 1, 10000) == 1 && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
      in.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return in;
}

// ---- private namespace -------------------------------------------------------------------------

PrivateNamespace::PrivateNamespace(std::string prefix) : mPrefix(std::move(prefix)) {
  // Set in the environment, so forked children and started programs inherit the same prefix.
  setenv("DNC_OBJECT_PREFIX", mPrefix.c_str(), 1);
  mRegistry = fs::temp_directory_path() / (mPrefix + "-registry");
  // Wipes what a run with the same prefix left, so the registry starts empty.
  fs::remove_all(mRegistry);
  fs::create_directories(mRegistry);
  setenv("DNC_REGISTRY_ROOT", mRegistry.c_str(), 1);
  // Control sockets of the servers started meanwhile stay out of /run.
  mRuntime = fs::temp_directory_path() / (mPrefix + "-run");
  setenv("DNC_RUNTIME_DIR", mRuntime.c_str(), 1);
}

PrivateNamespace::~PrivateNamespace() {
  // The error_code overloads keep the destructor from throwing.
  RemoveAllObjects(mPrefix);
  std::error_code ec;
  fs::remove_all(mRegistry, ec);
  fs::remove_all(mRuntime, ec);
}

int PrivateNamespace::CountShmObjects(const std::string& infix) const {
  int n = 0;
  if (DIR* d = opendir("/dev/shm")) {
    const std::string p = mPrefix + "." + infix;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Counts /dev/shm entries starting with prefix.infix, skipping the prefix's .lock entry.
      if (name.compare(0, p.size(), p) == 0 && name != mPrefix + ".lock") ++n;
    }
    closedir(d);
  }
  return n;
}

// ---- UDP ports ---------------------------------------------------------------------------------

UdpPortLock::UdpPortLock(uint16_t port) {
  const fs::path file = fs::temp_directory_path() / ("dnc-udp-" + std::to_string(port) + ".lock");
  // Readable by all, so that another user's run can take the same lock.
  const mode_t mask = umask(0);
  // Read-only is enough for flock, and the lock is released when the descriptor closes in the
  // destructor.
  mFd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  umask(mask);
  if (mFd < 0) return;
  int rc;
  // Blocks until this process holds the lock, retrying when a signal interrupts.
  while ((rc = flock(mFd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  // On failure mFd is -1 and no lock is held.
  if (rc != 0) {
    close(mFd);
    mFd = -1;
  }
}

UdpPortLock::~UdpPortLock() {
  if (mFd >= 0) close(mFd);
}

bool UdpPortFree(const char* address, uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  // The port counts as free when a socket can bind it on the given address.
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return free;
}

uint16_t SomeFreeUdpPort() {
  for (int tries = 0; tries < 10; ++tries) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding port 0 lets the kernel choose a free port on the loopback address, which getsockname
    // then reports.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    if (s >= 0) close(s);
    // The fixed test port is skipped. After 10 tries without another port, the result is 0.
    if (port != 0 && port != kDncTestUdpPort) return port;
  }
  return 0;
}

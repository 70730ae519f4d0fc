// TControlSocket: the socket thread, the hand-over of each request to the main thread, and the
// requests themselves.

#include "core/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/object_names.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A value must not end its answer line early.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string JoinKinds(const std::vector<std::string>& kinds) {
  std::string text;
  for (const std::string& k : kinds) text += (text.empty() ? "" : ", ") + k;
  return text;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a server listens at path: a connect that is taken, or refused only because its queue
// is full. A socket file whose server died refuses.
enum class TProbe { Live, Stale, Unknown };
TProbe Probe(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return TProbe::Unknown;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return TProbe::Unknown;
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  close(fd);
  if (rc == 0 || err == EAGAIN) return TProbe::Live;
  if (err == ECONNREFUSED || err == ENOENT) return TProbe::Stale;
  errno = err;
  return TProbe::Unknown;
}

// Servers that start at the same moment probe and replace their socket files one at a time.
class TDirLock {
 public:
  explicit TDirLock(const std::string& dir) : mFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (mFd >= 0 && flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~TDirLock() {
    if (mFd >= 0) close(mFd);  // releases the lock
  }
  TDirLock(const TDirLock&) = delete;
  TDirLock& operator=(const TDirLock&) = delete;

 private:
  int mFd;
};

bool MakeRuntimeDir(const std::string& dir, std::string& error) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = dir + " is not a directory";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  // Owner and group, whatever the umask, like the channel's objects.
  chmod(dir.c_str(), TControlSocket::kDirMode);
  return true;
}

}  // namespace

std::string ControlRuntimeDir() {
  const char* dir = std::getenv("DNC_RUNTIME_DIR");
  return (dir && *dir) ? std::string(dir) : std::string("/run/dnc-server");
}

std::string ControlSocketPath(const std::string& serverName) {
  std::string name = ObjectPrefix() + "." + serverName + ".ctl";
  std::replace(name.begin(), name.end(), '/', '_');
  return ControlRuntimeDir() + "/" + name;
}

// ---- the requests -------------------------------------------------------------------------------

std::vector<std::string> ExecuteControlRequest(TMainFormBase& form, TMainFormView& view, const std::string& line) {
  const std::vector<std::string> w = Words(line);
  TDncServer* server = form.Server();
  if (w.size() == 1 && w[0] == "state") {
    return {"server: " + OneLine(server ? server->GetServerName() : ""), "state: " + OneLine(form.StateText()),
            "status: " + OneLine(view.LastStatusText()),
            std::string("statistics: ") + (form.StatisticsAvailable() ? "enabled" : "disabled")};
  }
  if (w.size() == 1 && w[0] == "stat") {
    // Only what the window would offer: no statistics while its button is disabled.
    KD_DNC_STAT_PARS s;
    if (!server || !form.StatisticsAvailable() || !server->GetStatistic(s)) return {"error: no statistics"};
    return {"commands: " + std::to_string(s.Commands), "repeats: " + std::to_string(s.Repeats),
            "errors: " + std::to_string(s.Errors)};
  }
  if (!w.empty() && w[0] == "trace") {
    if (w.size() == 1) {
      const std::string kind = form.ActiveTraceKind();
      return {"trace: " + (kind.empty() ? std::string("off") : OneLine(kind))};
    }
    if (w[1] == "start" && w.size() <= 3) {
      const std::vector<std::string> kinds = form.TraceKinds();
      if (kinds.empty()) return {"error: no trace"};
      const std::string kind = w.size() == 3 ? w[2] : kinds.front();
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        return {"error: unknown trace kind, kinds: " + JoinKinds(kinds)};
      }
      return {form.StartTraceKind(kind) ? "ok" : "error: trace not started"};
    }
    if (w[1] == "stop" && w.size() == 2) return {form.StopTraceKind() ? "ok" : "error: trace not stopped"};
  }
  if (w.size() == 1 && w[0] == "help") {
    return {"state               server name, server state, status text, statistics enabled or disabled",
            "stat                counters of commands, repeats and errors",
            "trace               the running trace's kind, or off",
            "trace start [KIND]  start a trace; kinds: " + JoinKinds(form.TraceKinds()),
            "trace stop          stop the trace",
            "help                this list"};
  }
  return {"error: unknown request"};
}

// ---- the socket ---------------------------------------------------------------------------------

// The hand-over between the socket thread and the main thread. Requests still queued in the main
// thread keep it alive after the socket is gone.
struct TControlSocket::TShared {
  std::mutex lock;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t lastId = 0;
  uint64_t waiting = 0;  // the request the socket thread waits for; 0: none
  bool claimed = false;  // the main thread has begun it
  bool done = false;
  std::vector<std::string> answer;
};

struct TControlSocket::TClient {
  int fd;
  std::string in;
  Clock::time_point deadline;
  bool eof = false;
};

TControlSocket::TControlSocket(TMainFormBase& form, TMainFormView& view, TControlTimeouts timeouts)
    : mForm(form), mView(view), mTimeouts(timeouts), mShared(std::make_shared<TShared>()) {}

TControlSocket::~TControlSocket() {
  {
    std::lock_guard<std::mutex> g(mShared->lock);
    mShared->stopping = true;
  }
  mShared->cv.notify_all();
  if (mWake >= 0) {
    const uint64_t one = 1;
    if (write(mWake, &one, sizeof one) < 0) {
    }  // a full counter wakes the thread all the same
  }
  if (mListen >= 0) shutdown(mListen, SHUT_RDWR);
  if (mThread.joinable()) mThread.join();
  if (mListen >= 0) close(mListen);
  if (mWake >= 0) close(mWake);
  if (mIno != 0) {
    // Only our own file: a server that replaced it after we were taken for dead keeps its own.
    TDirLock dirLock(std::filesystem::path(mPath).parent_path().string());
    struct stat st;
    if (lstat(mPath.c_str(), &st) == 0 && st.st_dev == mDev && st.st_ino == mIno) unlink(mPath.c_str());
  }
}

bool TControlSocket::Open(const std::string& serverName, std::string& error) {
  if (mListen >= 0) {
    error = "already open";
    return false;
  }
  const std::string dir = ControlRuntimeDir();
  const std::string path = ControlSocketPath(serverName);
  // Bound under a name of its own and renamed into place, so that nobody connects before the
  // mode is set and a stale file is replaced in one step.
  const std::string fresh = dir + "/.ctl." + std::to_string(getpid()) + ".new";
  sockaddr_un addr, freshAddr;
  if (!FillAddress(path, addr) || !FillAddress(fresh, freshAddr)) {
    error = "socket path too long: " + path;
    return false;
  }
  if (!MakeRuntimeDir(dir, error)) return false;

  TDirLock dirLock(dir);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return false;
    }
    switch (Probe(path)) {
      case TProbe::Live: error = path + " is in use by a running server"; return false;
      case TProbe::Unknown: error = ErrnoText("cannot test " + path); return false;
      case TProbe::Stale: break;  // its server died: replaced below
    }
  } else if (errno != ENOENT) {
    error = ErrnoText("cannot test " + path);
    return false;
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = ErrnoText("socket");
    return false;
  }
  fchmod(fd, kSocketMode);  // the file bind creates is no wider than this
  unlink(fresh.c_str());    // left by a crashed process of the same id
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&freshAddr), sizeof freshAddr) == 0;
  if (!ok) error = ErrnoText("cannot bind " + fresh);
  if (ok && chmod(fresh.c_str(), kSocketMode) != 0) {
    error = ErrnoText("cannot set the mode of " + fresh);
    ok = false;
  }
  if (ok && listen(fd, static_cast<int>(kMaxClients)) != 0) {
    error = ErrnoText("listen");
    ok = false;
  }
  if (ok && rename(fresh.c_str(), path.c_str()) != 0) {
    error = ErrnoText("cannot create " + path);
    ok = false;
  }
  if (ok && lstat(path.c_str(), &st) != 0) {
    error = ErrnoText("cannot test " + path);
    ok = false;
  }
  mWake = ok ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (ok && mWake < 0) {
    error = ErrnoText("eventfd");
    unlink(path.c_str());
    ok = false;
  }
  if (!ok) {
    unlink(fresh.c_str());
    close(fd);
    return false;
  }
  mListen = fd;
  mPath = path;
  mDev = st.st_dev;
  mIno = st.st_ino;
  mThread = std::thread([this] { Run(); });
  return true;
}

std::vector<std::string> TControlSocket::Execute(const std::string& line) {
  const std::shared_ptr<TShared> shared = mShared;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(shared->lock);
    id = ++shared->lastId;
    shared->waiting = id;
    shared->claimed = shared->done = false;
    shared->answer.clear();
  }
  TMainFormBase* form = &mForm;
  TMainFormView* view = &mView;
  mView.RunInMainThread([shared, id, form, view, line] {
    {
      std::lock_guard<std::mutex> g(shared->lock);
      // Given up on (answered "busy") or stopping: a late request must not act any more.
      if (shared->stopping || shared->waiting != id) return;
      shared->claimed = true;
    }
    shared->cv.notify_all();
    std::vector<std::string> answer;
    try {
      answer = ExecuteControlRequest(*form, *view, line);
    } catch (...) {
      answer = {"error: request failed"};
    }
    {
      std::lock_guard<std::mutex> g(shared->lock);
      shared->answer = std::move(answer);
      shared->done = true;
    }
    shared->cv.notify_all();
  });

  std::unique_lock<std::mutex> lk(shared->lock);
  shared->cv.wait_for(lk, std::chrono::milliseconds(mTimeouts.mainThreadMs),
                      [&] { return shared->claimed || shared->done || shared->stopping; });
  if (!shared->claimed && !shared->stopping) {
    shared->waiting = 0;
    return {"error: busy"};
  }
  // Once begun, the request runs to its end; its answer tells what it did.
  shared->cv.wait(lk, [&] { return shared->done || shared->stopping; });
  shared->waiting = 0;
  if (!shared->done) return {};
  return std::move(shared->answer);
}

bool TControlSocket::Send(int fd, const std::string& text) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(mTimeouts.sendMs);
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {mWake, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (p[1].revents) return false;  // stopping
  }
  return true;
}

void TControlSocket::Run() {
  std::vector<TClient> clients;
  const auto idle = std::chrono::milliseconds(mTimeouts.idleMs);
  auto drop = [&](size_t i) {
    shutdown(clients[i].fd, SHUT_RDWR);
    close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  bool stopping = false;
  while (!stopping) {
    // One request per client and round: a client with many lines cannot starve the others.
    bool more = false;
    for (size_t i = 0; i < clients.size() && !stopping;) {
      TClient& c = clients[i];
      size_t nl = c.in.find('\n');
      if (nl == std::string::npos && c.eof && !c.in.empty()) {
        c.in += '\n';  // the last request of a client that closed its end without a line end
        nl = c.in.size() - 1;
      }
      bool keep = true;
      if ((nl == std::string::npos && c.in.size() > kMaxLine) || (nl != std::string::npos && nl > kMaxLine)) {
        Send(c.fd, "error: line too long\n\n");  // no telling where the next request begins
        keep = false;
      } else if (nl != std::string::npos) {
        const std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        const std::vector<std::string> answer = Execute(line);
        if (answer.empty()) {
          stopping = true;
          break;
        }
        std::string text;
        for (const std::string& l : answer) text += l + '\n';
        keep = Send(c.fd, text + '\n');
        c.deadline = Clock::now() + idle;
        more = more || c.in.find('\n') != std::string::npos || c.eof;  // an ended client is dropped next round
      } else if (c.eof) {
        keep = false;
      }
      if (keep) ++i;
      else drop(i);
    }
    if (stopping) break;

    std::vector<pollfd> fds = {{mWake, POLLIN, 0}, {clients.size() < kMaxClients ? mListen : -1, POLLIN, 0}};
    int timeout = more ? 0 : -1;
    const Clock::time_point now = Clock::now();
    for (const TClient& c : clients) {
      // A client with a request waiting is not read further: the kernel holds the rest back.
      const bool hasLine = c.in.find('\n') != std::string::npos;
      fds.push_back({(c.eof || hasLine) ? -1 : c.fd, POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      if (!hasLine && (timeout < 0 || left < timeout)) timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of memory: try again
      continue;
    }
    if (fds[0].revents) break;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 2].fd < 0 || !fds[i + 2].revents) continue;
      char buf[512];
      const ssize_t n = recv(clients[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) clients[i].in.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) clients[i].eof = true;
    }
    const Clock::time_point later = Clock::now();
    for (size_t i = 0; i < clients.size();) {
      // A silent client is closed once its time is up; the others are served meanwhile.
      if (!clients[i].eof && clients[i].in.find('\n') == std::string::npos && later >= clients[i].deadline) drop(i);
      else ++i;
    }
    if (fds[1].fd >= 0 && fds[1].revents) {
      while (clients.size() < kMaxClients) {
        const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          // Out of descriptors: the connection stays queued; do not spin on it meanwhile.
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          break;
        }
        clients.push_back({fd, std::string(), Clock::now() + idle});
      }
    }
    std::lock_guard<std::mutex> g(mShared->lock);
    stopping = mShared->stopping;
  }
  while (!clients.empty()) drop(clients.size() - 1);
}

std::unique_ptr<TControlSocket> OpenControlSocket(TMainFormBase& form, TMainFormView& view) {
  if (!form.Server()) return nullptr;
  std::string program = std::filesystem::path(form.ProgramPathName()).filename().string();
  if (program.empty()) program = "dnc-server";
  auto control = std::make_unique<TControlSocket>(form, view);
  std::string error;
  if (!control->Open(form.Server()->GetServerName(), error)) {
    std::fprintf(stderr, "%s: control: not available: %s\n", program.c_str(), error.c_str());
    std::fflush(stderr);
    return nullptr;
  }
  std::fprintf(stderr, "%s: control: %s\n", program.c_str(), control->Path().c_str());
  std::fflush(stderr);
  return control;
}

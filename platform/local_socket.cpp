// Unix sockets for the control sockets and the devices: listening files replaced in one step under
// a lock on their directory, connections, and stream I/O without blocking or SIGPIPE.

#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

int SocketType(TLocalSocketKind kind) { return kind == TLocalSocketKind::Packet ? SOCK_SEQPACKET : SOCK_STREAM; }

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether somebody listens at path: a connect that is taken, or refused only because its queue
// is full. A socket file whose listener died refuses.
enum class TProbe { Live, Stale, Unknown };
TProbe Probe(const std::string& path, TLocalSocketKind kind) {
  int fd = -1;
  const int e = ConnectLocal(path, fd, kind);
  if (fd >= 0) close(fd);
  if (e == 0 || e == EAGAIN) return TProbe::Live;
  if (e == ECONNREFUSED || e == ENOENT) return TProbe::Stale;
  errno = e;
  return TProbe::Unknown;
}

// Programs that start at the same moment probe and replace their socket files one at a time.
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

bool MakeDir(const std::string& dir, unsigned mode, std::string& error) {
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
  chmod(dir.c_str(), mode);  // whatever the umask
  return true;
}

// Refuses a path held by a live listener or by something that is not a socket.
bool PathFree(const std::string& path, TLocalSocketKind kind, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = ErrnoText("cannot test " + path);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " exists and is not a socket";
    return false;
  }
  switch (Probe(path, kind)) {
    case TProbe::Live: error = path + " is in use by a running server"; return false;
    case TProbe::Unknown: error = ErrnoText("cannot test " + path); return false;
    case TProbe::Stale: return true;  // its listener died: replaced by the caller
  }
  return false;
}

}  // namespace

TLocalListener::~TLocalListener() {
  if (mFd >= 0) close(mFd);
  if (mIno != 0) {
    TDirLock dirLock(std::filesystem::path(mPath).parent_path().string());
    struct stat st;
    if (lstat(mPath.c_str(), &st) == 0 && st.st_dev == mDev && st.st_ino == mIno) unlink(mPath.c_str());
  }
}

bool TLocalListener::Open(const std::string& path, unsigned dirMode, unsigned socketMode, int backlog,
                          std::string& error, TLocalSocketKind kind) {
  if (mFd >= 0) {
    error = "already open";
    return false;
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string fresh = dir + "/.ctl." + std::to_string(getpid()) + ".new";
  sockaddr_un addr, freshAddr;
  if (!FillAddress(path, addr) || !FillAddress(fresh, freshAddr)) {
    error = "socket path too long: " + path;
    return false;
  }
  if (!MakeDir(dir, dirMode, error)) return false;

  TDirLock dirLock(dir);
  if (!PathFree(path, kind, error)) return false;
  const int fd = socket(AF_UNIX, SocketType(kind) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = ErrnoText("socket");
    return false;
  }
  fchmod(fd, socketMode);  // the file bind creates is no wider than this
  unlink(fresh.c_str());   // left by a crashed process of the same id
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&freshAddr), sizeof freshAddr) == 0;
  if (!ok) error = ErrnoText("cannot bind " + fresh);
  if (ok && chmod(fresh.c_str(), socketMode) != 0) {
    error = ErrnoText("cannot set the mode of " + fresh);
    ok = false;
  }
  // The group of the directory, so that a listener running as root serves the programs of that
  // group.
  struct stat dirSt;
  if (ok && stat(dir.c_str(), &dirSt) == 0 && dirSt.st_gid != getegid() &&
      chown(fresh.c_str(), static_cast<uid_t>(-1), dirSt.st_gid) != 0) {
    // not a member of that group: the socket keeps ours, as the control sockets always did
  }
  if (ok && listen(fd, backlog) != 0) {
    error = ErrnoText("listen");
    ok = false;
  }
  if (ok && rename(fresh.c_str(), path.c_str()) != 0) {
    error = ErrnoText("cannot create " + path);
    ok = false;
  }
  struct stat st;
  if (ok && lstat(path.c_str(), &st) != 0) {
    error = ErrnoText("cannot test " + path);
    ok = false;
  }
  if (!ok) {
    unlink(fresh.c_str());
    close(fd);
    return false;
  }
  mFd = fd;
  mPath = path;
  mDev = st.st_dev;
  mIno = st.st_ino;
  return true;
}

int TLocalListener::Accept() {
  if (mFd < 0) {
    errno = EBADF;
    return -1;
  }
  return accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void TLocalListener::Shutdown() {
  if (mFd >= 0) shutdown(mFd, SHUT_RDWR);
}

int ConnectLocal(const std::string& path, int& fd, TLocalSocketKind kind) {
  fd = -1;
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return ENAMETOOLONG;
  const int s = socket(AF_UNIX, SocketType(kind) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  int e = 0;
  while (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    e = errno;
    break;
  }
  if (e != 0) {
    close(s);
    return e;
  }
  fd = s;
  return 0;
}

ssize_t SendSome(int fd, const void* data, size_t length) {
  ssize_t n;
  do {
    n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return n;
}

ssize_t ReceiveSome(int fd, void* buffer, size_t capacity) {
  ssize_t n;
  do {
    n = recv(fd, buffer, capacity, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return n;
}

void CloseConnection(int fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

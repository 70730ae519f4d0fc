// Whole-file reading and the one atomic replace of a file (temp file beside it, fsync, rename,
// fsync of the directory).

#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

int WriteAll(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) done += static_cast<size_t>(n);
    else if (errno != EINTR) return errno;
  }
  return 0;
}

// A new hidden file beside path; its name in temp. Created 0666 less the umask. The name is short
// whatever path's is, so that a file whose name nearly fills the limit can still be replaced.
int CreateTemp(const std::string& path, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = DirectoryOfPath(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = (dir == "/" ? "" : dir) + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
  }
  return -EEXIST;
}

// The owner and group of old for the temp file: both when we may (root), else the group alone.
// Not being allowed is no failure: the file then belongs to its writer, as any new file would.
void KeepOwner(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
  (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

}  // namespace

std::string DirectoryOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

bool CanWriteDirectory(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

std::string StateDirectory() {
  const char* env = std::getenv("STATE_DIRECTORY");
  const std::string list = env ? env : "";
  const std::string first = list.substr(0, list.find(':'));
  return first.empty() ? std::string("/var/lib/dnc-server") : first;
}

int TakeDirectoryGroup(int fd, const std::string& dir) {
  struct stat d {}, f {};
  if (::stat(dir.c_str(), &d) != 0 || ::fstat(fd, &f) != 0) return errno;
  if (d.st_gid == f.st_gid) return 0;
  return ::fchown(fd, static_cast<uid_t>(-1), d.st_gid) == 0 ? 0 : errno;
}

int ReplaceFileAtomically(const std::string& path, std::string_view bytes, const TReplaceOptions& options) {
  std::string temp;
  const int fd = CreateTemp(path, temp);
  if (fd < 0) return -fd;
  int e = WriteAll(fd, bytes);
  int mode = options.mode;
  struct stat old {};
  const bool replaces = (options.keepMode || options.keepOwner) && ::stat(path.c_str(), &old) == 0;
  if (options.keepMode && replaces) mode = static_cast<int>(old.st_mode & 07777);
  // Owner before mode: a chown by anyone but root clears the set-id bits again.
  if (e == 0 && options.keepOwner) {
    if (replaces) KeepOwner(fd, old);
    else (void)TakeDirectoryGroup(fd, DirectoryOfPath(path));
  }
  if (e == 0 && mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  bool backedUp = false;
  if (e == 0 && !options.backupPath.empty() && ::access(path.c_str(), F_OK) == 0) {
    if (::rename(path.c_str(), options.backupPath.c_str()) != 0) e = errno;
    else backedUp = options.backupPath != path;
  }
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    e = errno;
    if (backedUp) ::rename(options.backupPath.c_str(), path.c_str());
  }
  if (e != 0) {
    ::unlink(temp.c_str());
    return e;
  }
  return SyncDirectory(DirectoryOfPath(path));
}

int ReadWholeFile(const std::string& path, std::string& out, size_t maxSize) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int e = 0;
  if (::fstat(fd, &st) != 0) e = errno;
  else if (S_ISDIR(st.st_mode)) e = EISDIR;
  else if (!S_ISREG(st.st_mode)) e = ESPIPE;  // a FIFO or device: no file to read whole
  else if (static_cast<uint64_t>(st.st_size) > maxSize) e = EFBIG;
  char buffer[8192];
  while (e == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > maxSize) e = EFBIG;  // grew while we read
    else out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (e != 0) out.clear();
  return e;
}

long ReadSome(int fd, void* buffer, unsigned long capacity) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, capacity);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::string TraceFileDirectory(const std::string& programPath) {
  try {
    const size_t slash = programPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : programPath.substr(0, slash + 1);
    if (CanWriteDirectory(dir)) return slash == std::string::npos ? std::string() : dir;
    return StateDirectory() + "/";
  } catch (...) {
    return std::string();
  }
}

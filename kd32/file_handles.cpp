// CreateFileA, ReadFile, WriteFile and CloseHandle on POSIX descriptors: the tagged handle table
// and the Win32 file semantics (creation and share modes) on top of open and flock.

#include "kd32/file_handles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "kd32/win32_errors.h"
#include "platform/ascii_text.h"
#include "platform/registry.h"

namespace kd32 {

namespace {

// gTableLock guards both gTable and gNextId; Insert, FindFile and CloseFileHandle each take it.
std::mutex gTableLock;
std::map<uintptr_t, TFilePtr> gTable;
uintptr_t gNextId = 1;

// Insert shifts the counter left by two, so the tag bits never meet counter bits: id 1 gives
// (1<<2)|3 = 7, id 2 gives 11.
constexpr uintptr_t kTagMask = 3, kTag = 3;

void* Insert(TFilePtr file) {
  std::lock_guard<std::mutex> lock(gTableLock);
  const uintptr_t value = (gNextId++ << 2) | kTag;
  gTable.emplace(value, std::move(file));
  return reinterpret_cast<void*>(value);
}

void* FailOpen(DWORD code) {
  SetLastError(code);
  return kInvalidFileHandle;
}

// Number of "COMn" / "\\.\COMn", 0 if the name is none.
unsigned ComNumber(std::string_view name) {
  // Strip the device prefix first, so "\\.\COM3" and "COM3" both reach the digit check.
  if (StartsWithNoCase(name, "\\\\.\\")) name.remove_prefix(4);
  // Size 4 to 6 leaves one to three digits after "com"; "COM12" gives 12, while "COM0" gives 0 and
  // so counts as no port name.
  if (!StartsWithNoCase(name, "com") || name.size() < 4 || name.size() > 6) return 0;
  unsigned n = 0;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

// Runs only when the last TFilePtr goes, so a call still holding a copy from FindFile keeps the
// descriptor open after CloseFileHandle.
TFileObject::~TFileObject() {
  if (fd >= 0) close(fd);
}

bool IsFileHandleValue(const void* h) {
  // Checks form only, so a closed or never-issued tagged value passes; kInvalidFileHandle is all
  // ones, so its low bits are 11 too and it is excluded by name.
  return h != kInvalidFileHandle && (reinterpret_cast<uintptr_t>(h) & kTagMask) == kTag;
}

// The shared pointer is copied under the lock, so the caller may go on using it after
// CloseFileHandle removes the entry.
TFilePtr FindFile(const void* h) {
  {
    std::lock_guard<std::mutex> lock(gTableLock);
    auto it = gTable.find(reinterpret_cast<uintptr_t>(h));
    if (it != gTable.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

TFilePtr FindSerial(const void* h) {
  TFilePtr f = FindFile(h);
  // A plain file is answered like an unknown value, so comm calls fail alike for both.
  if (f && !f->port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return f;
}

std::string SerialDevicePath(const std::string& name) {
  const unsigned n = ComNumber(name);
  if (n == 0) return name;
  // Rebuilding the name canonicalises it: "\\.\com03" becomes "COM3" before it is compared with
  // the stored data.
  const std::string com = "COM" + std::to_string(n);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) ==
      static_cast<LONG>(ERROR_SUCCESS)) {
    std::string path;
    std::vector<RegValueData> values;
    const LONG rc = RegReadKeyValues(key, &path, &values);
    RegCloseKey(key);
    if (rc == static_cast<LONG>(ERROR_SUCCESS)) {
      for (const RegValueData& v : values) {
        // The first REG_SZ value whose data matches wins; its value name is the device path.
        if (v.type == REG_SZ && EqualNoCase(v.data, com) && !v.name.empty()) return v.name;
      }
    }
  }
  // Reached when the key is missing, unreadable or has no match: COM1 maps to /dev/ttyS0, COM3 to
  // /dev/ttyS2.
  return "/dev/ttyS" + std::to_string(n - 1);
}

bool LockForShareMode(int fd, bool exclusive) {
  // LOCK_NB makes a conflicting lock fail at once instead of waiting for the other opener to
  // close.
  return flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

void* CreateFileA(const char* name, DWORD access, DWORD shareMode, DWORD creation, DWORD /*flags*/) {
  if (name == nullptr || *name == '\0') return FailOpen(ERROR_INVALID_PARAMETER);
  const std::string path = SerialDevicePath(name);
  int mode = O_RDONLY;
  // Any access without GENERIC_WRITE, zero included, opens read-only.
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) mode = O_RDWR;
  else if (access & GENERIC_WRITE) mode = O_WRONLY;
  // O_NONBLOCK keeps open itself from blocking on a device; for plain files it is cleared again
  // once the share lock is held.
  const int base = mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool truncate = false;
  bool existed = false;
  int fd = -1;
  switch (creation) {
    case CREATE_NEW:
      fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) return FailOpen(ERROR_FILE_EXISTS);
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      truncate = creation == CREATE_ALWAYS;
      // First try to make it, so that "it existed" is known without a race.
      fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) {
        // The file was already there, so it is reopened without O_CREAT; on success this turns
        // into ERROR_ALREADY_EXISTS.
        existed = true;
        fd = open(path.c_str(), base);
      }
      break;
    case OPEN_EXISTING:
      fd = open(path.c_str(), base);
      break;
    case TRUNCATE_EXISTING:
      // Truncating needs write access; without it no open is tried at all.
      if ((access & GENERIC_WRITE) == 0) return FailOpen(ERROR_INVALID_PARAMETER);
      truncate = true;
      fd = open(path.c_str(), base);
      break;
    default:
      return FailOpen(ERROR_INVALID_PARAMETER);
  }
  if (fd < 0) {
    // A missing directory on the way is a missing path, not a missing file.
    if (errno == ENOENT && path.find('/') != std::string::npos) {
      struct stat st;
      // For "/a/b/f" with no "/a/b", stat of "/a/b" fails and gives ERROR_PATH_NOT_FOUND; for "/f"
      // the directory part is empty and the errno mapping decides.
      const std::string dir = path.substr(0, path.rfind('/'));
      if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) return FailOpen(ERROR_PATH_NOT_FOUND);
    }
    return FailOpen(Win32ErrorOf(errno));
  }
  // From here on, every early return drops the only reference to the object, and its destructor
  // closes fd, so the failure paths below need no close of their own.
  auto file = std::make_shared<TFileObject>(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return FailOpen(Win32ErrorOf(errno));
  if (S_ISDIR(st.st_mode)) return FailOpen(ERROR_ACCESS_DENIED);
  // Any terminal device becomes a serial port, whatever its name.
  if (isatty(fd)) {
    // A serial port is never shared.
    if (!LockForShareMode(fd, true)) return FailOpen(ERROR_ACCESS_DENIED);
    file->port = std::make_unique<TSerialPort>(fd);
  } else {
    // Asking for any read or write sharing takes a shared lock, asking for none an exclusive one;
    // FILE_SHARE_DELETE alone counts as none. Two sharing openers coexist, while an exclusive one
    // conflicts with every other.
    if (!LockForShareMode(fd, (shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0)) {
      return FailOpen(ERROR_SHARING_VIOLATION);
    }
    // Only now, with the share lock held, may the old contents go.
    if (truncate && ftruncate(fd, 0) != 0) return FailOpen(Win32ErrorOf(errno));
    const int flags = fcntl(fd, F_GETFL);
    // Blocking mode is restored so the read and write loops below wait for data instead of failing
    // with EAGAIN.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  void* h = Insert(std::move(file));
  // Success also sets the last error, so OPEN_ALWAYS and CREATE_ALWAYS callers can tell whether
  // the file existed.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// The checks both directions share: the handle, no overlapped I/O, a buffer for the bytes.
static TFilePtr StartTransfer(void* h, const void* buffer, DWORD count, void* overlapped, DWORD* done) {
  *done = 0;
  TFilePtr f = FindFile(h);
  // Only a found handle is checked further, so an unknown one keeps FindFile's
  // ERROR_INVALID_HANDLE; a null buffer is allowed when count is zero.
  if (f && (overlapped != nullptr || (buffer == nullptr && count > 0))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return f;
}

BOOL ReadFile(void* h, void* buffer, DWORD count, DWORD* done, void* overlapped) {
  DWORD local = 0;
  // n aliases the caller's count when given, so a read that fails part-way still reports the bytes
  // already moved.
  DWORD& n = done ? *done : local;
  TFilePtr f = StartTransfer(h, buffer, count, overlapped, &n);
  if (!f) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  if (f->port) return f->port->Read(p, count, &n);
  // A file read returns less than asked only at its end.
  while (n < count) {
    // EINTR retries; a zero return means end of file and ends with success and a short count.
    const ssize_t r = read(f->fd, p + n, count - n);
    if (r > 0) {
      n += static_cast<DWORD>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      SetErrnoLastError(errno);
      return false;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL WriteFile(void* h, const void* buffer, DWORD count, DWORD* done, void* overlapped) {
  DWORD local = 0;
  DWORD& n = done ? *done : local;
  TFilePtr f = StartTransfer(h, buffer, count, overlapped, &n);
  if (!f) return false;
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (f->port) return f->port->Write(p, count, &n);
  while (n < count) {
    // EINTR retries; any other error stops with the partial count left in n.
    const ssize_t w = write(f->fd, p + n, count - n);
    if (w > 0) {
      n += static_cast<DWORD>(w);
    } else if (w < 0 && errno != EINTR) {
      SetErrnoLastError(errno);
      return false;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL CloseFileHandle(void* h) {
  TFilePtr f;
  {
    // Erasing under the lock stops any later FindFile from finding the handle, while calls already
    // holding a copy keep working.
    std::lock_guard<std::mutex> lock(gTableLock);
    auto it = gTable.find(reinterpret_cast<uintptr_t>(h));
    if (it == gTable.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    f = std::move(it->second);
    gTable.erase(it);
  }
  // Calls still waiting on the port return; the descriptor closes with the last user.
  if (f->port) f->port->AbortAll();
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace kd32

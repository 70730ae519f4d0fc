// Path names, the shared open, the directory search and the drive functions.
//
// The find record's ff_reserved holds the whole search, so that an abandoned search leaks
// nothing: 0 "KDFF" u32, 4 attributes u32, 8 entries already looked at u32, 12 the pattern with
// its zero (at most 1020 bytes). Entries are taken in name order.

#include "kd32/runtime_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "kd32/file_handles.h"
#include "kd32/kd32.h"
#include "kd32/win32_errors.h"

namespace kd32 {

namespace {

constexpr uint32_t kFindMagic = 0x4646444Bu;  // "KDFF"
constexpr size_t kPatternOffset = 12;
constexpr size_t kPatternRoom = sizeof(kd32_ffblk{}.ff_reserved) - kPatternOffset;
constexpr size_t kShortPathBuffer = 255;

bool HasWildcards(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

// Name order, so that a search taken up again finds the same sequence.
bool ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) names->push_back(e->d_name);
  closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

struct TSplitPath {
  std::string dir;
  std::string name;
};

TSplitPath SplitPattern(const std::string& pattern) {
  const size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return {std::string("."), pattern};
  return {slash == 0 ? std::string("/") : pattern.substr(0, slash), pattern.substr(slash + 1)};
}

// "name.*" also matches a name without an extension, as the runtime library's search does.
bool NameMatches(const std::string& pattern, const std::string& name) {
  if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0) {
    const std::string stem = pattern.substr(0, pattern.size() - 2);
    return name.find('.') == std::string::npos && fnmatch(stem.c_str(), name.c_str(), 0) == 0;
  }
  return false;
}

int EntryAttributes(const std::string& path, const std::string& name, const struct stat& st) {
  int a = 0;
  if (S_ISDIR(st.st_mode)) a |= KD32_FA_DIREC;
  else if (!S_ISREG(st.st_mode)) a |= KD32_FA_SYSTEM;  // devices, pipes, sockets
  if (name[0] == '.' && name != "." && name != "..") a |= KD32_FA_HIDDEN;
  if (access(path.c_str(), W_OK) != 0) a |= KD32_FA_RDONLY;
  return a;
}

// Normal files always match; directories, hidden and system entries only when asked for.
bool AttributesWanted(int entry, int wanted) {
  const int special = entry & (KD32_FA_DIREC | KD32_FA_HIDDEN | KD32_FA_SYSTEM);
  return (special & ~wanted) == 0;
}

}  // namespace

DWORD ShortPathName(char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct stat st;
  if (::stat(path, &st) != 0) {
    SetErrnoLastError(errno);
    return 0;
  }
  const size_t len = std::strlen(path);
  SetLastError(ERROR_SUCCESS);
  // A name that would not fit the buffer gives the size it needs, as the Win32 call does.
  return static_cast<DWORD>(len + 1 > kShortPathBuffer ? len + 1 : len);
}

DWORD LongPathName(char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A pattern could find a name longer than the caller's text, which would not fit its buffer.
  if (HasWildcards(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const auto [dir, name] = SplitPattern(path);
  std::vector<std::string> names;
  if (name.empty() || !ListDirectory(dir, &names)) {
    SetLastError(name.empty() ? ERROR_FILE_NOT_FOUND : (errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorOf(errno)));
    return 0;
  }
  if (!std::binary_search(names.begin(), names.end(), name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The found name is the text's own last component: never longer than the text.
  std::memmove(path, name.c_str(), name.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

FILE* FsOpen(const char* name, const char* mode, int shareFlag) {
  if (name == nullptr || mode == nullptr ||
      (shareFlag != SH_DENYRW && shareFlag != SH_DENYWR && shareFlag != SH_DENYRD && shareFlag != SH_DENYNO)) {
    errno = EINVAL;
    return nullptr;
  }
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC;
  bool truncate = false;
  switch (mode[0]) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT; truncate = true; break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  if (std::strchr(mode, 'x')) flags |= O_EXCL;
  const int fd = open(name, flags, 0666);
  if (fd < 0) return nullptr;
  // The share lock comes before truncation: a file another opener denies keeps its contents.
  if (!LockForShareMode(fd, shareFlag == SH_DENYRW) || (truncate && ftruncate(fd, 0) != 0)) {
    const int e = errno == EWOULDBLOCK ? EACCES : errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

BOOL CreateDirectoryA(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (mkdir(path, 0777) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorOf(errno));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL RemoveDirectoryA(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (rmdir(path) != 0) {
    SetErrnoLastError(errno);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

int FindFirst(const char* pattern, kd32_ffblk* record, int attributes) {
  if (pattern == nullptr || record == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const size_t len = std::strlen(pattern);
  if (len + 1 > kPatternRoom) {
    errno = ENAMETOOLONG;
    return -1;
  }
  auto* r = reinterpret_cast<uint8_t*>(record->ff_reserved);
  std::memset(r, 0, sizeof record->ff_reserved);
  dnc::PutU32(r, kFindMagic);
  dnc::PutU32(r + 4, static_cast<uint32_t>(attributes));
  dnc::PutU32(r + 8, 0);
  std::memcpy(r + kPatternOffset, pattern, len + 1);
  return FindNext(record);
}

int FindNext(kd32_ffblk* record) {
  if (record == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* r = reinterpret_cast<uint8_t*>(record->ff_reserved);
  if (dnc::GetU32(r) != kFindMagic || std::memchr(r + kPatternOffset, 0, kPatternRoom) == nullptr) {
    errno = EINVAL;  // not a record of a search
    return -1;
  }
  const int wanted = static_cast<int>(dnc::GetU32(r + 4));
  uint32_t next = dnc::GetU32(r + 8);
  const auto [dir, name] = SplitPattern(reinterpret_cast<const char*>(r + kPatternOffset));
  std::vector<std::string> names;
  if (!ListDirectory(dir, &names)) return -1;
  for (; next < names.size(); ++next) {
    const std::string& entry = names[next];
    if (!NameMatches(name, entry)) continue;
    const std::string full = dir + "/" + entry;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) continue;  // gone meanwhile, or a broken link
    const int attrib = EntryAttributes(full, entry, st);
    if (!AttributesWanted(attrib, wanted) || entry.size() >= sizeof record->ff_name) continue;
    record->ff_attrib = attrib;
    record->ff_fsize = static_cast<int64_t>(st.st_size);
    record->ff_mtime = static_cast<int64_t>(st.st_mtime);
    std::memcpy(record->ff_name, entry.c_str(), entry.size() + 1);
    dnc::PutU32(r + 8, next + 1);
    return 0;
  }
  dnc::PutU32(r + 8, next);
  errno = ENOENT;
  return -1;
}

int GetCurDir(int drive, char* directory) {
  if (directory == nullptr || (drive != 0 && drive != kDriveC + 1)) {
    errno = EINVAL;
    return -1;
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
  // Without the drive's root, as the runtime library gives it; the buffer has no size, so a
  // directory that would not fit the documented 260 bytes is refused, not written past it.
  const char* rel = cwd + 1;
  const size_t len = std::strlen(rel);
  if (len + 1 > kCurDirSize) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(directory, rel, len + 1);
  return 0;
}

}  // namespace kd32

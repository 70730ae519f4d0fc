// Disk free space for the helper library's clients: the file-system query through statvfs and
// the conversion of bytes into clusters of one megabyte that fit 32-bit counts.

#include "kd32/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "kd32/win32_errors.h"

namespace kd32 {

namespace {
constexpr uint64_t kMegabyte = 1024u * 1024u;
}

bool StatvfsDiskQuery(const char* path, TDiskBytes* bytes) {
  struct statvfs s;
  if (statvfs(path, &s) != 0) return false;
  bytes->availableToCaller = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  bytes->total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  return true;
}

TDiskClusters ClustersOf(const TDiskBytes& bytes) {
  constexpr uint64_t kMax = 0xFFFFFFFFu;
  TDiskClusters c;
  c.freeClusters = static_cast<DWORD>(std::min(bytes.availableToCaller / kMegabyte, kMax));
  c.totalClusters = static_cast<DWORD>(std::min(bytes.total / kMegabyte, kMax));
  return c;
}

BOOL DiskFreeSpaceMb(const char* directory, const TDiskQuery& query, TDiskClusters* out) {
  // No directory means the current drive, whose root is the current directory's file system.
  TDiskBytes bytes;
  if (!query(directory ? directory : ".", &bytes)) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorOf(errno));
    return false;
  }
  *out = ClustersOf(bytes);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace kd32

// Disk free space in clusters of one megabyte (1024 sectors of 1024 bytes), for clients that
// count space in 32-bit cluster numbers. The file-system query is a seam for tests.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/win32.h"

namespace kd32 {

struct TDiskBytes {
  uint64_t availableToCaller = 0;  // what an unprivileged caller may still write
  uint64_t total = 0;
};

// Fills bytes for the file system of path; false with errno set on failure.
using TDiskQuery = std::function<bool(const char* path, TDiskBytes* bytes)>;
bool StatvfsDiskQuery(const char* path, TDiskBytes* bytes);

struct TDiskClusters {
  DWORD sectorsPerCluster = 1024;
  DWORD bytesPerSector = 1024;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
};

// Whole megabytes, truncated; past 2^32 - 1 clusters the count stays at that, never wraps.
TDiskClusters ClustersOf(const TDiskBytes& bytes);

// GetDiskFreeSpaceExA's result and last error; the outputs may be null.
BOOL DiskFreeSpaceMb(const char* directory, const TDiskQuery& query, TDiskClusters* out);

}  // namespace kd32

// Disk free space in megabyte clusters: the arithmetic through the seam, the export on a tmpfs
// of a known size.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kd32/disk_space.h"
#include "kd32/kd32.h"

namespace fs = std::filesystem;

namespace kd32 {
namespace {

constexpr uint64_t MiB = 1024ull * 1024ull;
constexpr uint64_t GiB = 1024ull * MiB;

// A cluster is 1024 × 1024 bytes, so counts are bytes divided by a MiB, rounded down: 3.5 GiB
// gives 3584, and 2 MiB − 1 gives 1.
TEST(DiskSpace, MegabyteClusters) {
  struct Case {
    const char* what;
    uint64_t available, total;
    DWORD freeClusters, totalClusters;
  };
  const Case cases[] = {
      {"3.5 GB free of 10 GB", 7 * GiB / 2, 10 * GiB, 3584, 10240},
      {"a byte short of a megabyte counts nothing", MiB - 1, 2 * MiB - 1, 0, 1},
      {"past 4 GB in 32-bit arithmetic", 5 * GiB + 3, 8 * GiB, 5120, 8192},
      {"2 TB", 2048 * GiB, 4096 * GiB, 2097152, 4194304},
      {"more clusters than 32 bits hold stays at the top", 0x100000000ull * MiB, 0x200000000ull * MiB,
       0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    // The query returns the case's byte counts for any path and always succeeds.
    const TDiskQuery query = [&](const char*, TDiskBytes* b) {
      b->availableToCaller = c.available;
      b->total = c.total;
      return true;
    };
    TDiskClusters out;
    ASSERT_TRUE(DiskFreeSpaceMb("/", query, &out)) << c.what;
    EXPECT_EQ(out.sectorsPerCluster, 1024u) << c.what;
    EXPECT_EQ(out.bytesPerSector, 1024u) << c.what;
    EXPECT_EQ(out.freeClusters, c.freeClusters) << c.what;
    EXPECT_EQ(out.totalClusters, c.totalClusters) << c.what;
  }
}

TEST(DiskSpace, QueryFailuresGiveWin32Codes) {
  // A query failing with errno ENOENT becomes Win32 code 3.
  const TDiskQuery missing = [](const char*, TDiskBytes*) {
    errno = ENOENT;
    return false;
  };
  TDiskClusters out;
  EXPECT_FALSE(DiskFreeSpaceMb("/nowhere", missing, &out));
  EXPECT_EQ(GetLastError(), 3u);  // ERROR_PATH_NOT_FOUND

  // With null outputs and a missing path, the path error is what is reported.
  EXPECT_EQ(p32GetDiskFreeSpace("/no/such/dir", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(p32GetLastError(), 3u);
}

TEST(DiskSpace, ExportOnATmpfsOfThreeAndAHalfGigabytes) {
  const fs::path at = fs::temp_directory_path() / ("kd32-disk-" + std::to_string(getpid()));
  fs::create_directories(at);
  // An empty tmpfs of 3584m reports 3584 MiB both free and in total. Mounting needs privilege:
  // under CI the test fails, otherwise it is skipped.
  if (mount("kd32-test", at.c_str(), "tmpfs", 0, "size=3584m") != 0) {
    const std::string why = std::strerror(errno);
    fs::remove(at);
    if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs: " << why;
    GTEST_SKIP() << "cannot mount a tmpfs here (" << why << "); CI runs this as root";
  }
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  const int32_t rc = p32GetDiskFreeSpace(at.c_str(), &spc, &bps, &freeClusters, &total);
  // The mount is detached before the assertions, so a failed check does not leave it mounted.
  umount2(at.c_str(), MNT_DETACH);
  fs::remove(at);
  ASSERT_EQ(rc, 1);
  EXPECT_EQ(spc, 1024u);
  EXPECT_EQ(bps, 1024u);
  EXPECT_EQ(freeClusters, 3584u);
  EXPECT_EQ(total, 3584u);
}

}  // namespace
}  // namespace kd32

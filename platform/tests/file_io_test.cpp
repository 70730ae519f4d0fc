// The platform's whole-file replace and read: file modes, the backup that comes back when a
// replace fails, and nothing half written or left behind.

#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory from mkdtemp, which is removed with all its contents
// afterwards.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kdfileio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  mode_t ModeOf(const std::string& p) {
    struct stat st {};
    // Keeps the permission, set-id and sticky bits; a result of 0 means stat failed.
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Counts the entries in the test directory, to show that no temporary file is left beside the
  // target.
  int Entries() { return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
  std::string dir;
};

TEST_F(FileIoTest, ReplacesWholeFilesWithTheModeAsked) {
  const std::string file = dir + "/KD_HOSTS.INI";
  // A umask of 022 makes the default predictable: 0666 less 022 is 0644. The previous mask is
  // restored further down.
  const mode_t mask = umask(022);
  ASSERT_EQ(ReplaceFileAtomically(file, "first\n"), 0);
  EXPECT_EQ(ReadFile(file), "first\n");
  EXPECT_EQ(ModeOf(file), 0644u) << "0666 less the umask";

  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  TReplaceOptions keep;
  keep.keepMode = true;
  ASSERT_EQ(ReplaceFileAtomically(file, "second\n", keep), 0);
  EXPECT_EQ(ReadFile(file), "second\n");
  EXPECT_EQ(ModeOf(file), 0640u) << "the replaced file's mode";

  TReplaceOptions fixed;
  // Under umask 022, 0660 would come out as 0640, so reading back 0660 shows the mode is set
  // exactly.
  fixed.mode = 0660;
  ASSERT_EQ(ReplaceFileAtomically(file, std::string(100000, 'x'), fixed), 0);
  EXPECT_EQ(ModeOf(file), 0660u) << "whatever the umask";
  EXPECT_EQ(ReadFile(file).size(), 100000u);
  umask(mask);
  EXPECT_EQ(Entries(), 1) << "no temporary file left";

  std::string read;
  EXPECT_EQ(ReadWholeFile(file, read), 0);
  EXPECT_EQ(read.size(), 100000u);
  EXPECT_EQ(ReadWholeFile(dir + "/missing", read), ENOENT);
}

TEST_F(FileIoTest, AFileWhoseNameNearlyFillsTheLimitCanBeReplaced) {
  // The replace must succeed twice and leave a single entry.
  const std::string file = dir + "/" + std::string(250, 'k') + ".reg";  // 254 of at most 255
  ASSERT_EQ(ReplaceFileAtomically(file, "first\n"), 0);
  ASSERT_EQ(ReplaceFileAtomically(file, "second\n"), 0);
  EXPECT_EQ(ReadFile(file), "second\n");
  EXPECT_EQ(Entries(), 1) << "no temporary file left";
}

TEST_F(FileIoTest, TheOldFileGoesToTheBackupAndComesBackWhenTheReplaceFails) {
  const std::string file = dir + "/KD_HOSTS.INI", backup = dir + "/KD_HOSTS.BAK";
  WriteFile(file, "old\n");
  TReplaceOptions options;
  options.backupPath = backup;
  ASSERT_EQ(ReplaceFileAtomically(file, "new\n", options), 0);
  EXPECT_EQ(ReadFile(file), "new\n");
  EXPECT_EQ(ReadFile(backup), "old\n");

  // A directory in the file's place cannot be replaced by a file.
  const std::string blocked = dir + "/blocked";
  fs::create_directory(blocked);
  // The replace fails, the directory and its contents stay, and three entries means no temporary
  // file was left.
  fs::create_directory(blocked + "/inside");  // rename over a non-empty directory fails
  TReplaceOptions none;
  EXPECT_NE(ReplaceFileAtomically(blocked, "x", none), 0);
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  EXPECT_EQ(Entries(), 3) << "file, backup and the directory; no temporary file";
  EXPECT_NE(ReplaceFileAtomically(dir + "/no/such/dir/file", "x"), 0);
}

TEST_F(FileIoTest, OnlyWholeRegularFilesWithinTheLimitAreRead) {
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_directory(dir + "/sub");
  WriteFile(dir + "/ten", "0123456789");
  struct Case {
    const char* name;
    size_t limit;
    int error;
  };
  // A limit equal to the file's size reads it and a limit one below gives EFBIG. A directory, a
  // FIFO and a missing path give EISDIR, ESPIPE and ENOENT.
  const Case cases[] = {{"ten", 10, 0}, {"ten", 9, EFBIG}, {"sub", 100, EISDIR}, {"fifo", 100, ESPIPE},
                        {"none", 100, ENOENT}};
  for (const Case& c : cases) {
    // Starts non-empty so the check shows that a failed read leaves out empty rather than stale.
    std::string out = "stale";
    EXPECT_EQ(ReadWholeFile(dir + "/" + c.name, out, c.limit), c.error) << c.name << " " << c.limit;
    EXPECT_EQ(out, c.error == 0 ? "0123456789" : "") << c.name << " " << c.limit;
  }
}

}  // namespace

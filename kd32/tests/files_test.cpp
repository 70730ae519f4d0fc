// The helper library's file, directory and drive exports on a directory of the test's own:
// creation and share modes, handles, directory search and path names with their Win32 error codes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kd32/kd32.h"
#include "platform/tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Access bits, share mode read|write, and creation dispositions 1..5, with the Win32 values.
constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;
constexpr uint32_t kShareRW = 0x3;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                   kTruncateExisting = 5;

class Files : public ::testing::Test {
 protected:
  // Each test gets a directory named from the pid and test name, emptied first so leftovers from
  // an earlier run change nothing.
  void SetUp() override {
    mDir = fs::temp_directory_path() / ("kd32-files-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  void TearDown() override { fs::remove_all(mDir); }
  std::string P(const std::string& name) const { return (mDir / name).string(); }

  // Passes no security attributes, no flags and no template handle.
  KD32_HANDLE Open(const std::string& name, uint32_t access, uint32_t share, uint32_t creation) {
    return p32CreateFile(P(name).c_str(), access, share, nullptr, creation, 0, nullptr);
  }
  // Reads up to 256 bytes in one call; the count read gives the string length.
  std::string ReadAll(KD32_HANDLE h) {
    char buf[256];
    uint32_t n = 0;
    EXPECT_EQ(p32ReadFile(h, buf, sizeof buf, &n, nullptr), 1);
    return std::string(buf, n);
  }
  // The write must report every byte written.
  void Write(KD32_HANDLE h, const std::string& s) {
    uint32_t n = 0;
    ASSERT_EQ(p32WriteFile(h, s.data(), static_cast<uint32_t>(s.size()), &n, nullptr), 1);
    ASSERT_EQ(n, s.size());
  }

  fs::path mDir;
};

TEST_F(Files, CreationModesAndTheirErrorCodes) {
  KD32_HANDLE h = Open("a.dat", kRead | kWrite, kShareRW, kCreateNew);
  ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE);
  // Creating a new file leaves last error 0.
  EXPECT_EQ(p32GetLastError(), 0u);
  Write(h, "hello");
  ASSERT_EQ(p32CloseHandle(h), 1);

  EXPECT_EQ(Open("a.dat", kWrite, kShareRW, kCreateNew), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 80u);  // ERROR_FILE_EXISTS

  h = Open("a.dat", kRead, kShareRW, kOpenAlways);
  ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE);
  // OPEN_ALWAYS on an existing file succeeds and still sets 183.
  EXPECT_EQ(p32GetLastError(), 183u) << "opened, and it existed";
  EXPECT_EQ(ReadAll(h), "hello");
  EXPECT_EQ(ReadAll(h), "") << "at the end a read succeeds with nothing";
  p32CloseHandle(h);

  // CREATE_ALWAYS empties the existing file and sets 183.
  h = Open("a.dat", kRead | kWrite, kShareRW, kCreateAlways);
  ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 183u);
  EXPECT_EQ(ReadAll(h), "") << "emptied";
  Write(h, "xyz");
  p32CloseHandle(h);

  EXPECT_EQ(Open("a.dat", kRead, kShareRW, kTruncateExisting), KD32_INVALID_HANDLE_VALUE)
      << "truncating needs write access";
  // TRUNCATE_EXISTING with read access only is refused with 87; with write access it empties the
  // file.
  EXPECT_EQ(p32GetLastError(), 87u);
  h = Open("a.dat", kWrite, kShareRW, kTruncateExisting);
  ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE);
  p32CloseHandle(h);
  EXPECT_EQ(fs::file_size(P("a.dat")), 0u);

  h = Open("new.dat", kWrite, kShareRW, kOpenAlways);
  ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 0u) << "made new";
  p32CloseHandle(h);

  EXPECT_EQ(Open("missing.dat", kRead, kShareRW, kOpenExisting), KD32_INVALID_HANDLE_VALUE);
  // A missing file gives 2, a missing directory 3, a directory 5, and an unknown disposition 9
  // gives 87.
  EXPECT_EQ(p32GetLastError(), 2u);  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(Open("nodir/x.dat", kRead, kShareRW, kOpenExisting), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 3u);  // ERROR_PATH_NOT_FOUND
  fs::create_directory(P("sub"));
  EXPECT_EQ(Open("sub", kRead, kShareRW, kOpenExisting), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 5u) << "a directory is no file";
  EXPECT_EQ(Open("a.dat", kRead, kShareRW, 9), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 87u);
}

TEST_F(Files, ShareModesKeepOtherOpenersOut) {
  // Share mode 0 keeps every other opener out while this handle is open.
  KD32_HANDLE h = Open("s.dat", kRead | kWrite, 0, kCreateNew);
  ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE);
  Write(h, "keep me");
  EXPECT_EQ(Open("s.dat", kRead, kShareRW, kOpenExisting), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 32u);  // ERROR_SHARING_VIOLATION
  // CREATE_ALWAYS is refused too, before it can empty the file.
  EXPECT_EQ(Open("s.dat", kWrite, kShareRW, kCreateAlways), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 32u);
  // The runtime-style opens are refused as well: _fsopen returns null with EACCES, and MakeFile
  // returns 0.
  EXPECT_EQ(p32_fsopen(P("s.dat").c_str(), "w", KD32_SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(p32MakeFile(P("s.dat").c_str(), "w", KD32_SH_DENYNO), 0);
  p32CloseHandle(h);
  std::ifstream in(P("s.dat"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me") << "a refused open must not truncate";

  KD32_HANDLE a = Open("s.dat", kRead, kShareRW, kOpenExisting);
  KD32_HANDLE b = Open("s.dat", kRead, kShareRW, kOpenExisting);
  EXPECT_NE(a, KD32_INVALID_HANDLE_VALUE);
  EXPECT_NE(b, KD32_INVALID_HANDLE_VALUE) << "shared opens coexist";
  // Denying read and write fails while two shared handles are open, and once it succeeds it keeps
  // later CreateFile opens out.
  FILE* f = p32_fsopen(P("s.dat").c_str(), "r", KD32_SH_DENYRW);
  EXPECT_EQ(f, nullptr) << "denying everyone while others have it open";
  p32CloseHandle(a);
  p32CloseHandle(b);
  f = p32_fsopen(P("s.dat").c_str(), "r", KD32_SH_DENYRW);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Open("s.dat", kRead, kShareRW, kOpenExisting), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32fclose(f), 0);
  EXPECT_EQ(p32MakeFile(P("made.txt").c_str(), "w", KD32_SH_DENYWR), 1);
  EXPECT_TRUE(fs::exists(P("made.txt")));
  // An unknown share flag makes MakeFile return 0.
  EXPECT_EQ(p32MakeFile(P("made.txt").c_str(), "r", 0x99), 0) << "no such share flag";
}

TEST_F(Files, HandlesCloseOnceAndStrangeValuesAreRefused) {
  KD32_HANDLE h = Open("c.dat", kWrite, kShareRW, kCreateNew);
  ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32CloseHandle(h), 1);
  // The second close of a handle fails with 6. So do the invalid value, null and a pointer to a
  // local, on both close and read.
  EXPECT_EQ(p32CloseHandle(h), 0);
  EXPECT_EQ(p32GetLastError(), 6u);
  int local = 0;
  for (KD32_HANDLE bad : {KD32_INVALID_HANDLE_VALUE, static_cast<KD32_HANDLE>(nullptr),
                          static_cast<KD32_HANDLE>(&local)}) {
    EXPECT_EQ(p32CloseHandle(bad), 0);
    EXPECT_EQ(p32GetLastError(), 6u);
    uint32_t n = 0;
    char buf[4];
    EXPECT_EQ(p32ReadFile(bad, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(p32GetLastError(), 6u);
  }
  // A null path gives 87.
  EXPECT_EQ(p32CreateFile(nullptr, kRead, 0, nullptr, kOpenExisting, 0, nullptr), KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 87u);
}

// The p32 runtime wrappers return the usual C results and set errno, such as ENOENT for a missing
// file.
TEST_F(Files, RuntimeLibraryCallsPassThrough) {
  FILE* f = p32fopen(P("r.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("12345", f);
  EXPECT_EQ(p32fclose(f), 0);
  struct stat st {};
  ASSERT_EQ(p32stat(P("r.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(p32stat(P("none").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(p32rename(P("r.txt").c_str(), P("q.txt").c_str()), 0);
  EXPECT_EQ(p32access(P("q.txt").c_str(), F_OK), 0);
  EXPECT_EQ(p32access(P("r.txt").c_str(), F_OK), -1);
  EXPECT_EQ(p32unlink(P("q.txt").c_str()), 0);
  EXPECT_EQ(p32unlink(P("q.txt").c_str()), -1);

  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(p32chdir(mDir.c_str()), 0);
  char cwd[4096];
  ASSERT_NE(p32getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(fs::path(cwd), fs::canonical(mDir));
  // A two-byte buffer fails with ERANGE, and a negative size returns null.
  EXPECT_EQ(p32getcwd(cwd, 2), nullptr);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(p32getcwd(cwd, -1), nullptr);

  // One drive, C:, whose current directory is the process's, without its root.
  char dir[260];
  // Drives 0 (the current one) and 3 (C:) both give the working directory without its leading
  // slash, and drive 1 fails. getdisk counts from 0, so C: is 2.
  ASSERT_EQ(p32getcurdir(0, dir), 0);
  EXPECT_EQ("/" + std::string(dir), std::string(cwd));
  ASSERT_EQ(p32getcurdir(3, dir), 0);
  EXPECT_EQ("/" + std::string(dir), std::string(cwd));
  EXPECT_EQ(p32getcurdir(1, dir), -1);
  EXPECT_EQ(p32getdisk(), 2);
  EXPECT_EQ(p32setdisk(2), 3);
  // Restores the working directory so later tests start where they expect.
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(Files, CurrentDirectoryTooLongForTheBufferIsRefused) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  fs::path deep = mDir;
  while (deep.string().size() < 300) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  // The path is over 300 characters, longer than 260, and the 'Z' filling shows that nothing is
  // written on failure.
  char dir[260 + 16];
  std::memset(dir, 'Z', sizeof dir);
  EXPECT_EQ(p32getcurdir(0, dir), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(dir[0], 'Z') << "nothing written";
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(Files, DirectoriesCreateAndRemoveWithWin32Codes) {
  // Returns 1 or 0 with Win32 codes: 183 if it exists, 3 for a missing parent, 145 if not empty, 2
  // if gone.
  EXPECT_EQ(p32mkdir(P("d").c_str()), 1);
  EXPECT_TRUE(fs::is_directory(P("d")));
  EXPECT_EQ(p32mkdir(P("d").c_str()), 0);
  EXPECT_EQ(p32GetLastError(), 183u);  // ERROR_ALREADY_EXISTS
  EXPECT_EQ(p32mkdir(P("x/y").c_str()), 0);
  EXPECT_EQ(p32GetLastError(), 3u);  // ERROR_PATH_NOT_FOUND
  std::ofstream(P("d/f")) << "x";
  EXPECT_EQ(p32rmdir(P("d").c_str()), 0);
  EXPECT_EQ(p32GetLastError(), 145u);  // ERROR_DIR_NOT_EMPTY
  fs::remove(P("d/f"));
  EXPECT_EQ(p32rmdir(P("d").c_str()), 1);
  EXPECT_FALSE(fs::exists(P("d")));
  EXPECT_EQ(p32rmdir(P("d").c_str()), 0);
  EXPECT_EQ(p32GetLastError(), 2u);
}

TEST_F(Files, DirectorySearch) {
  // Each file holds its own name, so c.dat is 5 bytes long.
  for (const char* name : {"a.txt", "b.TXT", "c.dat", "noext", ".hid"}) std::ofstream(P(name)) << name;
  fs::create_directory(P("sub"));
  struct Case {
    const char* pattern;
    int attributes;
    std::set<std::string> names;
  };
  // Per the table, "*.*" also matches names without a dot, dot and dot-dot and sub need FA_DIREC,
  // and ".hid" needs FA_HIDDEN.
  const Case cases[] = {
      {"*.txt", 0, {"a.txt"}},  // names compare case-sensitively
      {"*.TXT", 0, {"b.TXT"}},
      {"*.*", 0, {"a.txt", "b.TXT", "c.dat", "noext"}},
      {"?.dat", 0, {"c.dat"}},
      {"noext", 0, {"noext"}},
      {"*", KD32_FA_DIREC, {".", "..", "a.txt", "b.TXT", "c.dat", "noext", "sub"}},
      {"*", KD32_FA_HIDDEN, {".hid", "a.txt", "b.TXT", "c.dat", "noext"}},
      {"zz*", KD32_FA_DIREC | KD32_FA_HIDDEN, {}},
  };
  for (const Case& c : cases) {
    kd32_ffblk rec{};
    std::set<std::string> found;
    int rc = p32findfirst(P(c.pattern).c_str(), &rec, c.attributes);
    while (rc == 0) {
      // A search must never return the same name twice.
      EXPECT_TRUE(found.insert(rec.ff_name).second) << c.pattern << ": twice " << rec.ff_name;
      if (std::string(rec.ff_name) == "sub") {
        EXPECT_TRUE(rec.ff_attrib & KD32_FA_DIREC);
      }
      if (std::string(rec.ff_name) == "c.dat") {
        EXPECT_EQ(rec.ff_fsize, 5);
        EXPECT_EQ(rec.ff_attrib & (KD32_FA_DIREC | KD32_FA_HIDDEN), 0);
      }
      rc = p32findnext(&rec);
    }
    // Every search ends with errno ENOENT, including one that matches nothing.
    EXPECT_EQ(errno, ENOENT) << c.pattern;
    EXPECT_EQ(found, c.names) << c.pattern;
  }
  kd32_ffblk blank{};
  // A zeroed record no search filled gives EINVAL, and a 1100-character pattern gives
  // ENAMETOOLONG.
  EXPECT_EQ(p32findnext(&blank), -1) << "a record no search filled";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(p32findfirst(P(std::string(1100, 'n')).c_str(), &blank, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Files, ShortAndLongPathNames) {
  std::ofstream(P("Data.txt")) << "d";
  std::string path = P("Data.txt");
  char buf[255];
  std::strcpy(buf, path.c_str());
  // On success the result is the length without the zero, and the text is unchanged.
  EXPECT_EQ(p32GetShortPathName(buf), static_cast<int32_t>(path.size()));
  EXPECT_EQ(std::string(buf), path) << "Linux names are their own short names";

  std::strcpy(buf, P("nothing.txt").c_str());
  // A missing file gives 0 and last error 2.
  EXPECT_EQ(p32GetShortPathName(buf), 0);
  EXPECT_EQ(p32GetLastError(), 2u);

  // A name that does not fit the 255-byte buffer gives the size it needs and stays.
  fs::path deep = mDir;
  while (deep.string().size() < 260) deep /= std::string(50, 'e');
  fs::create_directories(deep);
  std::string longName = deep.string();
  std::vector<char> big(longName.begin(), longName.end());
  big.push_back('\0');
  // This name is longer than 255 characters, and the size returned counts its terminating zero.
  EXPECT_EQ(p32GetShortPathName(big.data()), static_cast<int32_t>(longName.size() + 1));
  EXPECT_EQ(std::string(big.data()), longName);

  std::strcpy(buf, path.c_str());
  // Only the last part of the path, the name as found in the directory, is left in the buffer.
  EXPECT_EQ(p32GetLongPathName(buf), 1);
  EXPECT_EQ(std::string(buf), "Data.txt") << "the found name replaces the text";
  std::strcpy(buf, P("data.txt").c_str());
  EXPECT_EQ(p32GetLongPathName(buf), 0) << "case-sensitive, as the directory is";
  EXPECT_EQ(p32GetLastError(), 2u);
  std::strcpy(buf, P("nodir/Data.txt").c_str());
  EXPECT_EQ(p32GetLongPathName(buf), 0);
  EXPECT_EQ(p32GetLastError(), 3u);
  const std::string pattern = P("D*");
  std::strcpy(buf, pattern.c_str());
  // A wildcard is refused with 123 and the buffer keeps the pattern.
  EXPECT_EQ(p32GetLongPathName(buf), 0) << "a pattern could find a longer name than fits";
  EXPECT_EQ(p32GetLastError(), 123u);  // ERROR_INVALID_NAME
  EXPECT_EQ(std::string(buf), pattern);
}

}  // namespace

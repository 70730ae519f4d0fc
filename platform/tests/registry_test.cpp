// The registry store through the Win32-shaped calls: values and keys round trip through their
// text files, names in any case, short buffers, enumeration, deletion and refused calls.
#include "platform/registry.h"
#include "platform/tests/test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The codes as the Reg* calls return them.
constexpr LONG kOk = ERROR_SUCCESS;
constexpr LONG kNotFound = ERROR_FILE_NOT_FOUND;
constexpr LONG kDenied = ERROR_ACCESS_DENIED;
constexpr LONG kBadHandle = ERROR_INVALID_HANDLE;
constexpr LONG kBadParam = ERROR_INVALID_PARAMETER;
constexpr LONG kBadName = ERROR_INVALID_NAME;
constexpr LONG kMoreData = ERROR_MORE_DATA;
constexpr LONG kBadDb = ERROR_BADDB;
// Every call made through a handle whose key was deleted after it was opened returns this code, as
// DeletingKeys checks.
constexpr LONG kKeyDeleted = ERROR_KEY_DELETED;

constexpr DWORD kRegExpandSz = 2;  // a string type this store refuses

// This key sits four levels below HKEY_LOCAL_MACHINE, so creating it also creates each key on the
// way, each with its own file.
constexpr char kServerKey[] = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";

// The size passed includes the terminating zero, so an empty text is written as one byte and reads
// back as {0}.
LONG SetString(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// The value is laid out little-endian byte by byte, so the expected bytes in these tests do not
// depend on the host's byte order. For example, 30 becomes {0x1e, 0, 0, 0}.
LONG SetDword(HKEY key, const char* name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return RegSetValueExA(key, name, 0, REG_DWORD, bytes, 4);
}

// Type and bytes of a value, read with a generous buffer.
struct Queried {
  LONG rc;
  DWORD type;
  std::vector<uint8_t> bytes;
};

Queried Query(HKEY key, const char* name) {
  // The type starts at 0xDEAD and the buffer is filled with 0xAA, so a call that leaves them
  // untouched shows up in comparisons. 512 bytes is more than any value written here.
  Queried q{0, 0xDEAD, std::vector<uint8_t>(512, 0xAA)};
  DWORD size = static_cast<DWORD>(q.bytes.size());
  q.rc = RegQueryValueExA(key, name, nullptr, &q.type, q.bytes.data(), &size);
  // On success, size holds the number of bytes written, so the vector shrinks to exactly the
  // value. On any error the vector is empty, which lets a test compare only the code or only the
  // data.
  q.bytes.resize(q.rc == kOk ? size : 0);
  return q;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// A REG_SZ value is stored and returned with one terminating zero, so StringBytes("ab") gives
// {'a','b',0}.
std::vector<uint8_t> StringBytes(const std::string& s) {
  std::vector<uint8_t> b = Bytes(s);
  b.push_back(0);
  return b;
}

// Each test points the store at a fresh temporary directory through DNC_REGISTRY_ROOT, so tests
// share no files. Handles recorded in open_ are closed before that directory is removed.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates the directory, so the name must
    // live in a writable array.
    char dir[] = "/tmp/registry_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // The 1 overwrites any root already set in the environment.
    setenv("DNC_REGISTRY_ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    // Only handles recorded in open_ are closed here. A test that opens a handle by hand must push
    // it into open_ itself.
    for (HKEY key : open_) RegCloseKey(key);
    unsetenv("DNC_REGISTRY_ROOT");
    // FTW_DEPTH visits each directory after its contents, so remove meets each directory once it
    // is already empty. FTW_PHYS keeps the walk from following symbolic links. 16 is the most file
    // descriptors nftw may hold open at once.
    nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  // A created key that TearDown closes.
  HKEY Create(const char* path) {
    HKEY key = nullptr;
    // EXPECT is used rather than ASSERT so that a failure is reported with the path and the caller
    // receives a null key. RegCreateKeyA also opens a key that already exists.
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key), kOk) << path;
    if (key) open_.push_back(key);
    return key;
  }

  // Access defaults to KEY_ALL_ACCESS unless a test narrows it. Like Create, it records the handle
  // for TearDown and returns null after reporting a failure.
  HKEY Open(const char* path, DWORD access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &key), kOk) << path;
    if (key) open_.push_back(key);
    return key;
  }

  // Maps a path relative to the store root onto the file system, for checks that read or stat the
  // store's files directly.
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  std::string root_;
  std::vector<HKEY> open_;
};

// Without the variable, the root falls back to a fixed system directory. The variable is then set
// again so the rest of the fixture sees the root that SetUp chose.
TEST_F(RegistryTest, RootComesFromTheEnvironment) {
  EXPECT_EQ(RegistryRoot(), root_);
  unsetenv("DNC_REGISTRY_ROOT");
  EXPECT_EQ(RegistryRoot(), "/var/lib/dnc-server/registry");
  setenv("DNC_REGISTRY_ROOT", root_.c_str(), 1);
}

// Every stored type round trips, including edge sizes. An empty string is kept as one zero byte,
// zero-length binary data stays empty, and a null name writes the default value, which is read
// back under the empty name.
TEST_F(RegistryTest, ValuesRoundTripThroughTheFile) {
  HKEY key = Create(kServerKey);
  ASSERT_NE(key, nullptr);
  const std::vector<uint8_t> blob = {0x00, 0x7f, 0xff};
  const std::vector<uint8_t> qword = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(SetString(key, "ServerExeName", "/opt/dnc/BIN/dncudp"), kOk);
  ASSERT_EQ(SetString(key, "Empty", ""), kOk);
  ASSERT_EQ(SetDword(key, "DncTimeOut", 30), kOk);
  ASSERT_EQ(SetDword(key, "AllBits", 0xFFFFFFFFu), kOk);
  ASSERT_EQ(RegSetValueExA(key, "Blob", 0, REG_BINARY, blob.data(), 3), kOk);
  ASSERT_EQ(RegSetValueExA(key, "Big", 0, REG_QWORD, qword.data(), 8), kOk);
  ASSERT_EQ(RegSetValueExA(key, "NoData", 0, REG_BINARY, nullptr, 0), kOk);
  ASSERT_EQ(SetString(key, nullptr, "default"), kOk);

  struct Case {
    const char* name;
    DWORD type;
    std::vector<uint8_t> bytes;
  };
  // DncTimeOut's 30 is expected as 0x1e in the low byte, and AllBits checks that the largest DWORD
  // survives the trip through text.
  const Case cases[] = {
      {"ServerExeName", REG_SZ, StringBytes("/opt/dnc/BIN/dncudp")},
      {"Empty", REG_SZ, {0}},
      {"DncTimeOut", REG_DWORD, {0x1e, 0, 0, 0}},
      {"AllBits", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
      {"Blob", REG_BINARY, blob},
      {"Big", REG_QWORD, qword},
      {"NoData", REG_BINARY, {}},
      {"", REG_SZ, StringBytes("default")},
  };
  // Through the handle that wrote, then through a fresh read-only one.
  HKEY reader = Open(kServerKey, KEY_READ);
  for (HKEY k : {key, reader}) {
    for (const Case& c : cases) {
      const Queried q = Query(k, c.name);
      EXPECT_EQ(q.rc, kOk) << c.name;
      EXPECT_EQ(q.type, c.type) << c.name;
      EXPECT_EQ(q.bytes, c.bytes) << c.name;
    }
  }
  // A null name is the default value too.
  EXPECT_EQ(Query(reader, nullptr).bytes, StringBytes("default"));
}

// A REG_SZ value ends at its first zero byte and always reads back with exactly one terminating
// zero. {'a','b',0,'c',0} becomes "ab" plus a zero, and the unterminated {'x','y'} gains one.
TEST_F(RegistryTest, StringsStopAtTheirFirstZero) {
  HKEY key = Create("SOFTWARE\\App");
  const uint8_t withTail[] = {'a', 'b', 0, 'c', 0};
  const uint8_t unterminated[] = {'x', 'y'};
  ASSERT_EQ(RegSetValueExA(key, "Tail", 0, REG_SZ, withTail, sizeof withTail), kOk);
  ASSERT_EQ(RegSetValueExA(key, "NoZero", 0, REG_SZ, unterminated, sizeof unterminated), kOk);
  EXPECT_EQ(Query(key, "Tail").bytes, StringBytes("ab"));
  EXPECT_EQ(Query(key, "NoZero").bytes, StringBytes("xy"));
}

// The exact file text is fixed: a header line, a blank line, the bracketed key line, one line per
// value in insertion order, @ for the default value, and a closing blank line. Quotes and
// backslashes are escaped, dwords are written as eight lowercase hex digits, and REG_QWORD uses
// hex(b).
TEST_F(RegistryTest, FileHoldsTheKeyInExportFormat) {
  HKEY key = Create(kServerKey);
  const std::vector<uint8_t> blob = {0x00, 0x7f, 0xff};
  const std::vector<uint8_t> qword = {8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_EQ(SetString(key, "ServerExeName", "C:\\DNC\\dncudp.exe"), kOk);
  ASSERT_EQ(SetDword(key, "DncTimeOut", 30), kOk);
  ASSERT_EQ(SetString(key, "Title", "say \"hi\""), kOk);
  ASSERT_EQ(SetDword(key, "Back\\slash \"q\"", 0xFFFFFFFFu), kOk);
  ASSERT_EQ(RegSetValueExA(key, "Blob", 0, REG_BINARY, blob.data(), 3), kOk);
  ASSERT_EQ(RegSetValueExA(key, "Big", 0, REG_QWORD, qword.data(), 8), kOk);
  ASSERT_EQ(SetString(key, "", "default"), kOk);

  // Each key name on the path is lowercased; parent keys become directories and the key itself
  // becomes a .reg file.
  const std::string file =
      Path("hkey_local_machine/software/keldor/dnc-server/kd_udp_dnc_server.reg");
  EXPECT_EQ(ReadFile(file), R"REG(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\KELDOR\DNC-Server\KD_UDP_DNC_SERVER]
"ServerExeName"="C:\\DNC\\dncudp.exe"
"DncTimeOut"=dword:0000001e
"Title"="say \"hi\""
"Back\\slash \"q\""=dword:ffffffff
"Blob"=hex:00,7f,ff
"Big"=hex(b):08,07,06,05,04,03,02,01
@="default"

)REG");

  // A changed value keeps its place; a deleted one goes.
  ASSERT_EQ(SetDword(key, "DncTimeOut", 60), kOk);
  ASSERT_EQ(RegDeleteValueA(key, "Title"), kOk);
  ASSERT_EQ(RegDeleteValueA(key, "Blob"), kOk);
  ASSERT_EQ(RegDeleteValueA(key, "Big"), kOk);
  // A null name deletes the default value, so its @ line disappears from the file.
  ASSERT_EQ(RegDeleteValueA(key, nullptr), kOk);
  EXPECT_EQ(ReadFile(file), R"REG(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\KELDOR\DNC-Server\KD_UDP_DNC_SERVER]
"ServerExeName"="C:\\DNC\\dncudp.exe"
"DncTimeOut"=dword:0000003c
"Back\\slash \"q\""=dword:ffffffff

)REG");

  // Every key on the way got its own, empty, file.
  EXPECT_EQ(ReadFile(Path("hkey_local_machine.reg")),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n\n");
  // keldor.reg sits beside the keldor directory that holds its subkeys, just as the root key's
  // file sits beside hkey_local_machine.
  EXPECT_EQ(ReadFile(Path("hkey_local_machine/software/keldor.reg")),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR]\n\n");
}

// Key and value names are matched without regard to case, while files and key lines keep the
// spelling used when a name was first stored. Writing "dnctimeout" replaces the value but keeps
// the name "DncTimeOut".
TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  HKEY key = Create("SOFTWARE\\Keldor\\App");
  ASSERT_EQ(SetDword(key, "DncTimeOut", 30), kOk);

  HKEY same = Open("software\\KELDOR\\aPP");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(Query(same, "DNCTIMEOUT").bytes, (std::vector<uint8_t>{0x1e, 0, 0, 0}));
  // 45 is 0x2d, the low byte that the third handle reads back.
  ASSERT_EQ(SetDword(same, "dnctimeout", 45), kOk);
  // Creating again under another spelling opens the same key.
  HKEY again = Create("SOFTWARE\\KELDOR\\APP");
  EXPECT_EQ(Query(again, "DncTimeout").bytes, (std::vector<uint8_t>{0x2d, 0, 0, 0}));
  HKEY sub = Create("software\\keldor\\app\\Sub");
  ASSERT_EQ(SetString(sub, "X", "1"), kOk);

  // The key line keeps "SOFTWARE\Keldor\App" and the value line keeps "DncTimeOut", although later
  // calls used other spellings for both.
  EXPECT_EQ(ReadFile(Path("hkey_local_machine/software/keldor/app.reg")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldor\\App]\n"
            "\"DncTimeOut\"=dword:0000002d\n\n");
  // Parts of the path that already exist keep their stored spelling; only the new last part, Sub,
  // takes this call's spelling.
  EXPECT_EQ(ReadFile(Path("hkey_local_machine/software/keldor/app/sub.reg")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldor\\App\\Sub]\n"
            "\"X\"=\"1\"\n\n");
}

// A buffer shorter than the value gives ERROR_MORE_DATA and leaves the buffer untouched, yet still
// reports the type and the full size, so a caller can allocate that much and ask again.
TEST_F(RegistryTest, ShortBufferGivesMoreDataAndTheSizeNeeded) {
  HKEY key = Create(kServerKey);
  ASSERT_EQ(SetString(key, "ServerExeName", "/opt/dnc/BIN/dncudp"), kOk);  // 19 chars + zero
  ASSERT_EQ(SetDword(key, "DncTimeOut", 30), kOk);

  struct Case {
    const char* name;
    DWORD capacity;
    LONG rc;
    DWORD type;
    DWORD size;
  };
  // The 19-character path needs 20 bytes with its zero, and a dword always needs 4. Capacities of
  // 0, 3, 5 and 19 fall short, 20 and 4 fit exactly, and 64 fits with room to spare.
  const Case cases[] = {
      {"ServerExeName", 5, kMoreData, REG_SZ, 20},
      {"ServerExeName", 19, kMoreData, REG_SZ, 20},  // no room for the zero
      {"ServerExeName", 20, kOk, REG_SZ, 20},
      {"ServerExeName", 64, kOk, REG_SZ, 20},
      {"DncTimeOut", 0, kMoreData, REG_DWORD, 4},
      {"DncTimeOut", 3, kMoreData, REG_DWORD, 4},
      {"DncTimeOut", 4, kOk, REG_DWORD, 4},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(64, 0xAA);
    DWORD type = 0xDEAD;
    // size carries the capacity in and the needed or written size out.
    DWORD size = c.capacity;
    EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buffer.data(), &size), c.rc)
        << c.name << " in " << c.capacity;
    EXPECT_EQ(type, c.type) << c.name << " in " << c.capacity;
    EXPECT_EQ(size, c.size) << c.name << " in " << c.capacity;
    // Only failed calls are checked for untouched bytes, because a successful call fills the
    // buffer.
    if (c.rc == kMoreData) {
      EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAA)) << "written past a short buffer";
    }
  }

  // No buffer: only the size, and the type.
  DWORD type = 0;
  DWORD size = 0;
  // With a null data pointer the call succeeds and reports the size, even though size held zero on
  // entry.
  EXPECT_EQ(RegQueryValueExA(key, "ServerExeName", nullptr, &type, nullptr, &size), kOk);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(type, REG_SZ);
  // Every output pointer may be null, which only checks that the value exists.
  EXPECT_EQ(RegQueryValueExA(key, "ServerExeName", nullptr, nullptr, nullptr, nullptr), kOk);
}

// Reading or deleting an absent name gives ERROR_FILE_NOT_FOUND, and so does querying a value
// directly on HKEY_LOCAL_MACHINE.
TEST_F(RegistryTest, MissingValuesAndKeys) {
  HKEY key = Create("SOFTWARE\\App");
  ASSERT_EQ(SetString(key, "Present", "x"), kOk);
  EXPECT_EQ(Query(key, "Absent").rc, kNotFound);
  EXPECT_EQ(Query(key, nullptr).rc, kNotFound);  // no default value set
  EXPECT_EQ(RegDeleteValueA(key, "Absent"), kNotFound);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Anything").rc, kNotFound);

  // The paths cover a missing sibling, a missing child of an existing key, a missing top-level
  // key, and "SOFTWARE\Ap", a prefix of an existing name that must not match "App".
  for (const char* path : {"SOFTWARE\\Other", "SOFTWARE\\App\\Sub", "NOPE\\App", "SOFTWARE\\Ap"}) {
    HKEY result = HKEY_LOCAL_MACHINE;  // must be cleared
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &result), kNotFound) << path;
    EXPECT_EQ(result, nullptr) << path;
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path), kNotFound) << path;
  }
  // Nothing was created by asking, not even a lock file.
  struct stat st;
  // Looking up a missing key must not leave behind its .reg file or the dot-prefixed lock file the
  // store keeps beside each key.
  EXPECT_NE(stat(Path("hkey_local_machine/software/other.reg").c_str(), &st), 0);
  EXPECT_NE(stat(Path("hkey_local_machine/software/.other.lock").c_str(), &st), 0);
}

// A key handle can serve as the base for creating and opening keys along multi-part relative
// paths. The key created this way is also reached from HKEY_LOCAL_MACHINE under any case.
TEST_F(RegistryTest, SubkeysOpenRelativeToAKey) {
  HKEY software = Create("SOFTWARE");
  HKEY app = nullptr;
  ASSERT_EQ(RegCreateKeyA(software, "Keldor\\App", &app), kOk);
  // This handle was opened without the Create helper, so it is recorded for TearDown by hand.
  open_.push_back(app);
  ASSERT_EQ(SetString(app, "Name", "relative"), kOk);

  HKEY viaRoot = Open("SOFTWARE\\KELDOR\\APP");
  EXPECT_EQ(Query(viaRoot, "Name").bytes, StringBytes("relative"));
  HKEY viaParent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(software, "keldor", 0, KEY_READ, &viaParent), kOk);
  open_.push_back(viaParent);
  HKEY self = nullptr;  // an empty path opens the key itself
  ASSERT_EQ(RegOpenKeyExA(viaRoot, "", 0, KEY_READ, &self), kOk);
  open_.push_back(self);
  EXPECT_EQ(Query(self, "Name").bytes, StringBytes("relative"));
  EXPECT_EQ(RegDeleteKeyA(software, "Keldor\\App"), kOk);
  // After the delete made through the other parent handle, the key can no longer be opened below
  // viaParent either.
  EXPECT_EQ(RegOpenKeyExA(viaParent, "App", 0, KEY_READ, &self), kNotFound);
}

// Subkeys are returned one per index, in case-insensitive name order but with their stored
// spelling, until the call gives ERROR_NO_MORE_ITEMS.
TEST_F(RegistryTest, SubkeysAreEnumeratedInNameOrderWithTheirSpelling) {
  Create("SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER");
  Create("SOFTWARE\\KELDOR\\DNC-Server\\Kd_Echo_Server");
  HKEY servers = Open("software\\keldor\\dnc-server", KEY_READ);
  char name[64];
  DWORD len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(servers, 0, name, &len), kOk);
  EXPECT_STREQ(name, "Kd_Echo_Server");  // "kd_echo..." sorts before "kd_udp..."
  // On success, len holds the name's length without the zero: 14 for Kd_Echo_Server.
  EXPECT_EQ(len, 14u);
  len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(servers, 1, name, &len), kOk);
  EXPECT_STREQ(name, "KD_UDP_DNC_SERVER");
  len = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(servers, 2, name, &len), static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  len = 5;
  // A 5-byte buffer is too small, so len is set to 18: the 17 characters of KD_UDP_DNC_SERVER plus
  // one for its zero.
  EXPECT_EQ(RegEnumKeyExA(servers, 1, name, &len), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(len, 18u);
  // Enumeration needs read access, so a handle opened with only KEY_SET_VALUE is refused.
  HKEY writeOnly = Open("SOFTWARE", KEY_SET_VALUE);
  len = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(writeOnly, 0, name, &len), static_cast<LONG>(ERROR_ACCESS_DENIED));
}

// A key that still has a subkey cannot be deleted. Once a key is deleted, each handle still open
// on it returns ERROR_KEY_DELETED.
TEST_F(RegistryTest, DeletingKeys) {
  HKEY parent = Create("SOFTWARE\\Parent");
  HKEY child = Create("SOFTWARE\\Parent\\Child");
  ASSERT_EQ(SetString(child, "V", "1"), kOk);

  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent"), kDenied);  // has a subkey
  // The path given for deletion is matched without regard to case.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "software\\parent\\CHILD"), kOk);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent\\Child"), kNotFound);
  HKEY result = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent\\Child", 0, KEY_READ, &result),
            kNotFound);

  // A handle that outlived its key.
  EXPECT_EQ(SetString(child, "V", "2"), kKeyDeleted);
  EXPECT_EQ(Query(child, "V").rc, kKeyDeleted);
  EXPECT_EQ(RegDeleteValueA(child, "V"), kKeyDeleted);
  // Creating a subkey below a deleted key is refused in the same way.
  EXPECT_EQ(RegCreateKeyA(child, "Grandchild", &result), kKeyDeleted);

  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent"), kOk);
  EXPECT_EQ(SetString(parent, "V", "1"), kKeyDeleted);

  // Deleted keys can come back, empty.
  HKEY reborn = Create("SOFTWARE\\Parent\\Child");
  // A key created again at a deleted path starts with no values; the old "V" is gone.
  EXPECT_EQ(Query(reborn, "V").rc, kNotFound);
  // An empty or null path names no subkey and is refused with ERROR_INVALID_PARAMETER, so
  // RegDeleteKeyA never deletes its base key.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), kBadParam);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, nullptr), kBadParam);
}

// Each call runs while the table is built, in table order, before any code is compared. Rights are
// checked per handle: KEY_READ cannot set or delete, and KEY_WRITE cannot query.
TEST_F(RegistryTest, RejectedCalls) {
  HKEY key = Create("SOFTWARE\\App");
  HKEY reader = Open("SOFTWARE\\App", KEY_READ);
  HKEY writer = Open("SOFTWARE\\App", KEY_WRITE);
  // closed is a handle that was valid and then closed, which separates stale handles from null
  // ones.
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &closed), kOk);
  ASSERT_EQ(RegCloseKey(closed), kOk);
  ASSERT_EQ(SetString(key, "V", "x"), kOk);
  const uint8_t three[3] = {1, 2, 3};
  // The array holds seven bytes, the six characters plus the terminating zero, which matches the
  // size passed below.
  const uint8_t expand[] = "%PATH%";
  uint8_t buffer[8];
  HKEY out = nullptr;
  DWORD reserved = 0;

  struct Case {
    const char* what;
    LONG got;
    LONG want;
  };
  const Case cases[] = {
      {"set through a read-only handle", SetString(reader, "V", "y"), kDenied},
      {"delete through a read-only handle", RegDeleteValueA(reader, "V"), kDenied},
      {"query through a write-only handle", Query(writer, "V").rc, kDenied},
      {"set through a null handle", SetString(nullptr, "V", "y"), kBadHandle},
      {"query through a closed handle", Query(closed, "V").rc, kBadHandle},
      {"close twice", RegCloseKey(closed), kBadHandle},
      {"open below a closed handle", RegOpenKeyExA(closed, "App", 0, KEY_READ, &out), kBadHandle},
      {"create below a null handle", RegCreateKeyA(nullptr, "App", &out), kBadHandle},
      {"create without a result", RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", nullptr),
       kBadParam},
      {"empty name between backslashes", RegCreateKeyA(HKEY_LOCAL_MACHINE, "A\\\\B", &out),
       kBadName},
      {"leading backslash", RegCreateKeyA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", &out), kBadName},
      {"trailing backslash", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\", 0, KEY_READ, &out),
       kBadName},
      {"control character in a key name", RegCreateKeyA(HKEY_LOCAL_MACHINE, "A\nB", &out),
       kBadName},
      {"over-long key name", RegCreateKeyA(HKEY_LOCAL_MACHINE, std::string(300, 'k').c_str(), &out),
       kBadName},
      {"dword of three bytes", RegSetValueExA(key, "D", 0, REG_DWORD, three, 3), kBadParam},
      {"data missing", RegSetValueExA(key, "D", 0, REG_BINARY, nullptr, 3), kBadParam},
      {"reserved set", RegSetValueExA(key, "D", 1, REG_BINARY, three, 3), kBadParam},
      {"line break in a string", SetString(key, "S", "one\ntwo"), kBadParam},
      {"line break in a value name", SetString(key, "S\r", "x"), kBadParam},
      {"expandable string", RegSetValueExA(key, "E", 0, kRegExpandSz, expand, 7), kBadParam},
      {"query with reserved", RegQueryValueExA(key, "V", &reserved, nullptr, nullptr, nullptr),
       kBadParam},
      {"query with a buffer but no size",
       RegQueryValueExA(key, "V", nullptr, nullptr, buffer, nullptr), kBadParam},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // No refused open or create wrote a handle to out.
  EXPECT_EQ(out, nullptr);
  // None of the refused writes reached the key.
  EXPECT_EQ(Query(key, "V").bytes, StringBytes("x"));
  // Every name used by a refused write, including the one ending in a carriage return, is still
  // absent.
  for (const char* name : {"D", "S", "S\r", "E"}) EXPECT_EQ(Query(key, name).rc, kNotFound) << name;
  // Closing the predefined root handle is accepted and reports success.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), kOk);
}

// Key names are escaped for the file system: a leading dot, a slash, a percent sign and the dot in
// foo.reg become %2e, %2f or %25, so each name maps to its own file in its parent's directory.
TEST_F(RegistryTest, AwkwardKeyNamesGetTheirOwnFiles) {
  // Each name below could, taken literally, escape the store or clash with another key's file.
  struct Case {
    const char* name;
    const char* file;  // under hkey_local_machine/software/
  };
  const Case cases[] = {
      {"A/B", "a%2fb.reg"},   {"..", "%2e..reg"},           {".hidden", "%2ehidden.reg"},
      {"foo", "foo.reg"},     {"foo.reg", "foo%2ereg.reg"}, {"100%", "100%25.reg"},
      {"%2fb", "%252fb.reg"},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("SOFTWARE\\") + c.name;
    HKEY key = Create(path.c_str());
    ASSERT_NE(key, nullptr) << c.name;
    ASSERT_EQ(SetString(key, "Name", c.name), kOk) << c.name;
  }
  // A subkey of foo.reg must not land in foo.reg's file or foo's directory.
  HKEY nested = Create("SOFTWARE\\foo.reg\\x");
  ASSERT_EQ(SetString(nested, "Name", "nested"), kOk);

  for (const Case& c : cases) {
    const std::string path = std::string("SOFTWARE\\") + c.name;
    HKEY key = Open(path.c_str(), KEY_READ);
    EXPECT_EQ(Query(key, "Name").bytes, StringBytes(c.name)) << c.name;
    const std::string file = Path(std::string("hkey_local_machine/software/") + c.file);
    // Each file's key line holds the original, unescaped name.
    EXPECT_NE(ReadFile(file).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + std::string(c.name) + "]"),
              std::string::npos)
        << file;
  }
  EXPECT_EQ(Query(Open("SOFTWARE\\FOO.REG\\X", KEY_READ), "Name").bytes, StringBytes("nested"));
  struct stat st;
  // The subkey of foo.reg lives in the escaped directory foo%2ereg, not in the directory of the
  // key named foo.
  EXPECT_EQ(stat(Path("hkey_local_machine/software/foo%2ereg/x.reg").c_str(), &st), 0);
  EXPECT_NE(stat(Path("hkey_local_machine/software/foo/x.reg").c_str(), &st), 0);
}

// Under umask 077 the group bits would be removed, yet directories still come out as 0770 and
// files as 0660. This holds for the parents' .reg files and the per-key lock file too.
TEST_F(RegistryTest, CreatedFilesAndDirectoriesIgnoreTheUmask) {
  const mode_t old = umask(077);
  HKEY key = Create("SOFTWARE\\App");
  const LONG rc = SetString(key, "V", "x");
  // The old umask is restored before any assertion can end the test early.
  umask(old);
  ASSERT_EQ(rc, kOk);

  struct Case {
    const char* path;
    mode_t mode;
  };
  const Case cases[] = {
      {"hkey_local_machine", 0770},
      {"hkey_local_machine/software", 0770},
      {"hkey_local_machine.reg", 0660},
      {"hkey_local_machine/software.reg", 0660},
      {"hkey_local_machine/software/app.reg", 0660},
      {"hkey_local_machine/software/.app.lock", 0660},
  };
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(stat(Path(c.path).c_str(), &st), 0) << c.path;
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

// Two forked children write distinct values to one key at the same time. Afterwards all 120 values
// must be present, which would fail if one process's rewrite of the key file dropped the other's
// values.
TEST_F(RegistryTest, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int kWrites = 60;
  HKEY key = Create(kServerKey);
  ASSERT_NE(key, nullptr);
  // The pipe acts as a start gate: the children block reading it until every write end is closed,
  // so both begin writing at about the same time.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);

  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] < 0) close(gate[1]);  // lets an earlier child run to its end
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // The child closes its own copy of the write end; otherwise its read would never see end of
      // file.
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) > 0) {  // start together when the parent closes the gate
      }
      HKEY own = nullptr;
      // Children leave with _exit and a distinct code for each step, so no gtest assertion runs in
      // a forked process and no inherited atexit handler runs.
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_WRITE, &own) != kOk) _exit(2);
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "P" + std::to_string(c) + "_" + std::to_string(i);
        // The value c*1000+i is unique per child and index. For example, child 1 at i=59 writes
        // 1059, stored as {0x23, 0x04, 0, 0}.
        if (SetDword(own, name.c_str(), static_cast<uint32_t>(c * 1000 + i)) != kOk) _exit(3);
        // Both also rewrite one shared value; it must stay readable throughout.
        if (SetString(own, "Shared", std::to_string(c)) != kOk) _exit(4);
      }
      _exit(0);
    }
  }
  // Closing both ends opens the gate, because the children's reads return 0 once no write end
  // remains open.
  close(gate[0]);
  close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kWrites; ++i) {
      const std::string name = "P" + std::to_string(c) + "_" + std::to_string(i);
      const uint32_t v = static_cast<uint32_t>(c * 1000 + i);
      // Only the two low bytes come from v, since every value stays below 65536.
      EXPECT_EQ(Query(key, name.c_str()).bytes,
                (std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0, 0}))
          << name;
    }
  }
  const std::vector<uint8_t> shared = Query(key, "Shared").bytes;
  // The shared value must be one child's whole write, never a mix of the two.
  EXPECT_TRUE(shared == StringBytes("0") || shared == StringBytes("1"));
}

TEST_F(RegistryTest, HandWrittenFilesAreRead) {
  // What an administrator's editor or a copied export may leave: BOM, CRLF, comments, blank
  // lines, spaces around '=', short dword, lower/upper hex, hex continued over lines, a name
  // given twice (the later wins, as on import).
  HKEY key = Create("SOFTWARE\\Edited");
  // The file is replaced after Create made the key, so the next read must parse this text as it
  // stands.
  WriteFile(Path("hkey_local_machine/software/edited.reg"),
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
            "\r\n"
            "; edited by hand\r\n"
            "[HKEY_LOCAL_MACHINE\\software\\EDITED]\r\n"
            "\"Port\" = dword:1E\r\n"
            "\r\n"
            "\"Blob\"=hex:01,02,\\\r\n"
            "  0A,ff\r\n"
            "\"Path\"=\"C:\\\\DNC\\\\x.exe\"   \r\n"
            "\"Port\"=dword:00000050\r\n"
            "@=\"dflt\"\r\n");

  // Port appears twice, so the later dword:00000050, which is 80, wins over the short 1E.
  EXPECT_EQ(Query(key, "Port").bytes, (std::vector<uint8_t>{0x50, 0, 0, 0}));
  // A backslash at the end of a hex line continues the data on the next line, with leading spaces
  // skipped, so 01,02 and 0A,ff join into four bytes.
  EXPECT_EQ(Query(key, "Blob").bytes, (std::vector<uint8_t>{0x01, 0x02, 0x0a, 0xff}));
  // Spaces after the closing quote are ignored, and each doubled backslash becomes a single one.
  EXPECT_EQ(Query(key, "Path").bytes, StringBytes("C:\\DNC\\x.exe"));
  EXPECT_EQ(Query(key, "").bytes, StringBytes("dflt"));

  // The next write puts it back into our own form, keeping the key line's spelling.
  ASSERT_EQ(RegDeleteValueA(key, "Blob"), kOk);
  // The rewrite drops the byte order mark, CRLF line ends, the comment and the spacing. It keeps
  // the key line's spelling as read from the file, and the duplicated Port becomes one line in its
  // first position.
  EXPECT_EQ(ReadFile(Path("hkey_local_machine/software/edited.reg")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\software\\EDITED]\n"
            "\"Port\"=dword:00000050\n"
            "\"Path\"=\"C:\\\\DNC\\\\x.exe\"\n"
            "@=\"dflt\"\n\n");
}

// A parse error makes every read, write, open and create on the key return ERROR_BADDB. The file
// path and the one-based line number of the failure go to stderr, and the file itself is left
// untouched.
TEST_F(RegistryTest, CorruptFileGivesBadDbAndNamesFileAndLine) {
  constexpr char kHead[] =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad]\n";
  struct Case {
    const char* what;
    std::string text;
    int line;
  };
  // The expected line is where parsing stopped. For a hex continuation past the end it is the line
  // holding the trailing backslash, and for a file without a key line it is the last line read.
  const Case cases[] = {
      {"empty file", "", 1},
      {"other version line", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad]\n", 1},
      {"no key line", "Windows Registry Editor Version 5.00\n\n", 2},
      {"value before the key line",
       "Windows Registry Editor Version 5.00\n\n\"A\"=\"x\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad]\n",
       3},
      {"key line of another key",
       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n", 3},
      {"key line not closed", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\n", 3},
      {"second key line", std::string(kHead) + "\"A\"=\"x\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad]\n",
       5},
      {"bad dword digits", std::string(kHead) + "\"A\"=dword:00xyz\n", 4},
      {"dword too long", std::string(kHead) + "\"A\"=dword:000000001\n", 4},
      {"string not closed", std::string(kHead) + "\"A\"=\"abc\n", 4},
      {"name not closed", std::string(kHead) + "\"A\n", 4},
      {"unknown escape", std::string(kHead) + "\"A\"=\"a\\qb\"\n", 4},
      {"text after the string", std::string(kHead) + "\"A\"=\"a\" b\n", 4},
      {"unquoted name", std::string(kHead) + "A=\"x\"\n", 4},
      {"no equals sign", std::string(kHead) + "\"A\" \"x\"\n", 4},
      {"unknown data", std::string(kHead) + "\"A\"=qword:1\n", 4},
      {"bad hex byte", std::string(kHead) + "\"A\"=hex:01,1g\n", 4},
      {"hex ends with a comma", std::string(kHead) + "\"A\"=hex:01,\n", 4},
      {"hex continued past the end", std::string(kHead) + "\"A\"=\"x\"\n\"B\"=hex:01,\\\n", 5},
      {"string as hex", std::string(kHead) + "\"A\"=hex(1):41,00\n", 4},
      {"hex type not closed", std::string(kHead) + "\"A\"=hex(b:01\n", 4},
      {"line break in a value name", std::string(kHead) + "\"A\r\"=\"x\"\n", 4},
      {"line break in a string", std::string(kHead) + "\"A\"=\"x\ry\"\n", 4},
  };

  // Each damaged file is read through a handle that already exists, while the open and create
  // calls below show that new handles are refused too.
  HKEY before = Create("SOFTWARE\\Bad");  // opened while the file was still good
  const std::string file = Path("hkey_local_machine/software/bad.reg");
  for (const Case& c : cases) {
    WriteFile(file, c.text);
    const std::string where = file + ", line " + std::to_string(c.line) + ":";

    ::testing::internal::CaptureStderr();
    const LONG queried = Query(before, "A").rc;
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(queried, kBadDb) << c.what;
    EXPECT_NE(message.find(where), std::string::npos) << c.what << ": " << message;

    ::testing::internal::CaptureStderr();
    HKEY out = nullptr;
    EXPECT_EQ(SetString(before, "A", "y"), kBadDb) << c.what;
    EXPECT_EQ(RegDeleteValueA(before, "A"), kBadDb) << c.what;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bad", 0, KEY_READ, &out), kBadDb)
        << c.what;
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bad\\Child", &out), kBadDb) << c.what;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_EQ(ReadFile(file), c.text) << c.what << ": a damaged file must be left as it was";
  }
  // It can still be deleted, and then made afresh.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bad"), kOk);
  HKEY fresh = Create("SOFTWARE\\Bad");
  EXPECT_EQ(SetString(fresh, "A", "ok"), kOk);
}

// RegApplyValueChanges either applies the whole list in order or, if any entry is invalid, applies
// none of it and returns ERROR_INVALID_PARAMETER.
TEST_F(RegistryTest, ValueChangesApplyInOrderAndAllOrNothing) {
  HKEY key = Create("SOFTWARE\\Batch");
  ASSERT_EQ(SetString(key, "Old", "x"), kOk);
  ASSERT_EQ(SetString(key, "Keep", "k"), kOk);
  const std::string utf16A = std::string("A\0\0\0", 4);  // "A" and its zero, UTF-16LE
  // set builds a change holding the raw data bytes in a std::string; remove builds one flagged for
  // deletion.
  auto set = [](const char* name, DWORD type, std::string data) {
    return RegValueChange{RegValueData{name, type, std::move(data)}, false};
  };
  auto remove = [](const char* name) {
    return RegValueChange{RegValueData{name, REG_NONE, ""}, true};
  };

  // Each invalid change alone spoils the whole batch.
  const RegValueChange invalid[] = {
      set("D", REG_DWORD, "abc"),
      set("S", REG_SZ, "two\nlines"),
      set("Name\n", REG_SZ, "x"),
      set("E", REG_EXPAND_SZ, "odd"),
      remove("Line\rbreak"),
  };
  for (const RegValueChange& bad : invalid) {
    // Each bad change follows a valid deletion of Old, so the check after the loop shows that the
    // deletion was never kept.
    EXPECT_EQ(RegApplyValueChanges(key, {remove("Old"), bad}), kBadParam) << bad.value.name;
  }
  EXPECT_EQ(Query(key, "Old").bytes, StringBytes("x"));

  const std::string thirty("\x1e\0\0\0", 4);
  // In order: "old" removes Old despite the case, New is set, removed, then set again as the DWORD
  // "new", Path is set as UTF-16LE REG_EXPAND_SZ, and removing the missing name is not an error.
  ASSERT_EQ(RegApplyValueChanges(key, {remove("old"), set("New", REG_SZ, "1"), remove("NEW"),
                                       set("new", REG_DWORD, thirty),
                                       set("Path", REG_EXPAND_SZ, utf16A), remove("Missing")}),
            kOk);
  EXPECT_EQ(Query(key, "Old").rc, kNotFound);
  EXPECT_EQ(Query(key, "New").bytes, (std::vector<uint8_t>{0x1e, 0, 0, 0}));
  const Queried path = Query(key, "Path");  // handed out as UTF-8, like REG_SZ
  EXPECT_EQ(path.type, REG_EXPAND_SZ);
  EXPECT_EQ(path.bytes, StringBytes("A"));

  std::string spelled;
  std::vector<RegValueData> values;
  // RegReadKeyValues returns the key line's spelling and each value in file order: Keep, then new,
  // then Path.
  ASSERT_EQ(RegReadKeyValues(Open("software\\batch", KEY_READ), &spelled, &values), kOk);
  EXPECT_EQ(spelled, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Batch");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "Keep");
  EXPECT_EQ(values[1].name, "new");  // spelled as last set, after its deletion
  // Unlike Query, this call returns Path's data as the UTF-16LE bytes it was set with.
  EXPECT_EQ(values[2].data, utf16A);
  // Both batch calls check the handle's rights: applying needs write access and reading needs read
  // access.
  EXPECT_EQ(RegApplyValueChanges(Open("SOFTWARE\\Batch", KEY_READ), {remove("Keep")}), kDenied);
  EXPECT_EQ(RegReadKeyValues(Open("SOFTWARE\\Batch", KEY_SET_VALUE), nullptr, &values), kDenied);
}

// With a null subkey, RegDeleteTreeA empties the given key of values and subkeys but keeps the
// key. With a path, it removes that key and everything below it, even a damaged subkey, and leaves
// other keys alone.
TEST_F(RegistryTest, DeleteTreeTakesSubkeysEvenDamagedOnes) {
  for (const char* path : {"SOFTWARE\\Tree\\A\\B", "SOFTWARE\\Tree\\C", "SOFTWARE\\Other"}) {
    ASSERT_EQ(SetString(Create(path), "V", path), kOk);
  }
  ASSERT_EQ(SetString(Create("SOFTWARE\\Tree"), "V", "tree"), kOk);
  // Text that cannot be parsed replaces A's file, to show that a damaged subkey does not stop the
  // tree deletion.
  WriteFile(Path("hkey_local_machine/software/tree/a.reg"), "damaged");

  // Without a subkey: the key stays, empty.
  HKEY tree = Open("SOFTWARE\\Tree");
  EXPECT_EQ(RegDeleteTreeA(tree, nullptr), kOk);
  EXPECT_EQ(Query(tree, "V").rc, kNotFound);
  char name[16];
  DWORD len = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(tree, 0, name, &len), static_cast<LONG>(ERROR_NO_MORE_ITEMS));

  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "software\\tree"), kOk);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_READ, &out), kNotFound);
  // Deleting the same tree a second time finds nothing and returns ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), kNotFound);
  // The sibling key Other, outside the tree, keeps its value.
  EXPECT_EQ(Query(Open("SOFTWARE\\Other", KEY_READ), "V").bytes, StringBytes("SOFTWARE\\Other"));
}

}  // namespace

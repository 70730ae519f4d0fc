// kdreg end to end: the built program run through the shell, on a registry root of the test's
// own ($DNC_REGISTRY_ROOT, or --root).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/test_support.h"

namespace {

// The single quotes make the shell pass the backslashes through unchanged. kKeyLine is the heading
// query prints, with the root spelled out in full.
constexpr char kKey[] = "'HKLM\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER'";
constexpr char kKeyLine[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\n";

// exit is -1 when popen fails or the program did not end through exit.
struct Result {
  int exit;
  std::string out;
  std::string err;
};

// One kdreg run and what it must give.
struct Step {
  std::string args;
  int exit;
  std::string out;
  std::string errPart;  // found in stderr ("" when stderr must be empty)
};

// Each test gets a scratch directory for kdreg's input and output files and, through ns_, a
// registry store of its own.
class KdregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kdreg_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    work_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(work_); }

  // Runs kdreg with args (already quoted for the shell), stdin from `input`.
  Result Run(const std::string& args, const std::string& input = "") {
    // stdin and stderr go through files in the scratch directory, and stdout comes through the
    // pipe. The pipe is read to its end before pclose so the program can finish writing.
    const std::string in = work_ + "/stdin";
    const std::string err = work_ + "/stderr";
    WriteFile(in, input);
    const std::string command =
        std::string("'") + KDREG_PROGRAM + "' " + args + " <'" + in + "' 2>'" + err + "'";
    Result r{-1, "", ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    // A run ended by a signal counts as -1, which no step expects.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadFile(err);
    return r;
  }

  // Every step runs with empty stdin. stdout must match exactly, and stderr must be empty or
  // contain errPart.
  void Check(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      const Result r = Run(s.args);
      EXPECT_EQ(r.exit, s.exit) << s.args << "\n" << r.err;
      EXPECT_EQ(r.out, s.out) << s.args;
      if (s.errPart.empty()) {
        EXPECT_EQ(r.err, "") << s.args;
      } else {
        EXPECT_NE(r.err.find(s.errPart), std::string::npos) << s.args << ": " << r.err;
      }
    }
  }

  std::string Work(const std::string& name) const { return work_ + "/" + name; }
  // Names a file inside the store directly, for tests that inspect or damage key files. Key files
  // sit under lower-case names ending in .reg.
  std::string Store(const std::string& relative) const {
    return ns_.RegistryDir() + "/" + relative;
  }

  ScopedTestNamespace ns_;  // sets DNC_REGISTRY_ROOT, which kdreg inherits
  std::string work_;        // files given to kdreg
};

TEST_F(KdregTest, AddQueryAndDelete) {
  const std::string key = kKey;
  const std::string line = kKeyLine;
  // Key paths and value names match in any case, and the /v, --name and --name= spellings are
  // equivalent. -2 as REG_DWORD reads back as 0xfffffffe, and binary prints as upper-case hex. A
  // value given no type or data is an empty REG_SZ. Query lists values in the order added, then a
  // blank line, then the subkeys. Deleting a value that is already gone exits 1, and deleting
  // KELDOR removes its whole subtree. The unquoted HKLM\\\\SOFTWARE reaches kdreg as
  // HKLM\SOFTWARE, because the shell drops one backslash of each pair.
  Check({
      {"add " + key + " /v ServerExeName /d /opt/dnc/bin/dncudp", 0, "", ""},
      {"add 'HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER' "
       "--name DncTimeOut --type REG_DWORD --data 500",
       0, "", ""},
      {"add 'hklm\\software\\keldor\\dnc-server\\kd_udp_dnc_server' /v Offset /t reg_dword /d -2",
       0, "", ""},
      {"add " + key + " /ve /d UDP", 0, "", ""},
      {"add " + key + " --name=Card --type=REG_BINARY --data=00d00c", 0, "", ""},
      {"add " + key + " /v Big /t REG_QWORD /d 0x100000000 /f", 0, "", ""},
      {"add " + key + " /v Empty", 0, "", ""},
      {"add 'HKLM\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\\Hosts'", 0, "", ""},
      {"query " + key, 0,
       line +
           "    ServerExeName    REG_SZ    /opt/dnc/bin/dncudp\n"
           "    DncTimeOut    REG_DWORD    0x1f4\n"
           "    Offset    REG_DWORD    0xfffffffe\n"
           "    (Default)    REG_SZ    UDP\n"
           "    Card    REG_BINARY    00D00C\n"
           "    Big    REG_QWORD    0x100000000\n"
           "    Empty    REG_SZ    \n"
           "\n"
           "HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\\Hosts\n",
       ""},
      {"query " + key + " dnctimeout", 0, line + "    DncTimeOut    REG_DWORD    0x1f4\n", ""},
      {"query " + key + " /ve", 0, line + "    (Default)    REG_SZ    UDP\n", ""},
      {"query " + key + " /v Missing", 1, "", "no value \"Missing\""},
      {"delete " + key + " /v DNCTIMEOUT", 0, "", ""},
      {"delete " + key + " --name DncTimeOut", 1, "", "no value \"DncTimeOut\""},
      {"delete " + key + " /ve /f", 0, "", ""},
      {"query " + key + " --default", 1, "", "no default value"},
      {"delete 'HKLM\\SOFTWARE\\KELDOR'", 0, "", ""},
      {"query 'HKLM\\SOFTWARE\\KELDOR\\DNC-Server'", 1, "",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server: no such key"},
      {"delete 'HKLM\\SOFTWARE\\KELDOR'", 1, "", "no such key"},
      {"query HKLM\\\\SOFTWARE", 0, "HKEY_LOCAL_MACHINE\\SOFTWARE\n", ""},
  });
}

TEST_F(KdregTest, BadCommandLinesChangeNothing) {
  // Usage errors exit 2 with the message on stderr. REG_DWORD data is refused one past either
  // 32-bit end, 4294967296 or -2147483649. Binary data needs an even count of hex digits. The
  // $(printf) word carries a real line break into the data, which is refused.
  Check({
      {"frobnicate HKLM", 2, "", "unknown command frobnicate"},
      {"query", 2, "", "query: wrong number of arguments"},
      {"query HKLM a b", 2, "", "wrong number of arguments"},
      {"query 'HKCU\\Software'", 2, "", "HKCU is not kept here"},
      {"query 'HKEY_CURRENT_USER\\Software'", 2, "", "HKEY_CURRENT_USER is not kept here"},
      {"query 'SOFTWARE\\X'", 2, "", "does not start with HKEY_LOCAL_MACHINE or HKLM"},
      {"query 'HKLM\\'", 2, "", "ends with a backslash"},
      {"query HKLM --utf16", 2, "", "query: option --utf16 does not apply"},
      {"query HKLM --bogus", 2, "", "unknown option --bogus"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /t REG_DWORD /d ten", 2, "", "\"ten\" is not a 32-bit number"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /t REG_DWORD /d 4294967296", 2, "", "not a 32-bit number"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /t REG_DWORD /d -2147483649", 2, "", "not a 32-bit number"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /t REG_DWORD", 2, "", "type REG_DWORD needs /d DATA"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /t REG_MULTI_SZ /d x", 2, "", "is not one of"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /t REG_BINARY /d 0g", 2, "", "hex digits, two per byte"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /t REG_BINARY /d 012", 2, "", "hex digits, two per byte"},
      {"add 'HKLM\\SOFTWARE\\X' /d x", 2, "", "/t and /d need /v NAME or /ve"},
      {"add 'HKLM\\SOFTWARE\\X' /v", 2, "", "option /v needs a value"},
      {"add 'HKLM\\SOFTWARE\\X' /v N /d \"$(printf 'a\\nb')\"", 2, "", "line break"},
      {"delete HKLM", 2, "", "HKEY_LOCAL_MACHINE itself cannot be deleted"},
      {"delete 'HKLM\\SOFTWARE\\A\\\\B'", 2, "", "invalid key name"},
      {"export HKLM", 2, "", "export: wrong number of arguments"},
      {"--root", 2, "", "option --root needs a value"},
  });
  std::error_code ec;
  // None of the refused adds may have created the key file for HKLM\SOFTWARE\X.
  EXPECT_FALSE(std::filesystem::exists(Store("hkey_local_machine/software/x.reg"), ec));
}

// -1 as REG_QWORD reads back as all ones, and the lower-case --name -lead finds -Lead.
TEST_F(KdregTest, ValuesMayStartWithADashOrASlash) {
  // An option's value is the next word whatever it starts with; an empty one is a value too.
  Check({
      {"add 'HKLM\\SOFTWARE\\X' /v -Lead /d -5", 0, "", ""},
      {"add 'HKLM\\SOFTWARE\\X' --name /Path --data /opt/dnc /f", 0, "", ""},
      {"add 'HKLM\\SOFTWARE\\X' --name=Minus --type REG_QWORD --data -1", 0, "", ""},
      {"add 'HKLM\\SOFTWARE\\X' /v Blank /d ''", 0, "", ""},
      {"query 'HKLM\\SOFTWARE\\X'", 0,
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\n"
       "    -Lead    REG_SZ    -5\n"
       "    /Path    REG_SZ    /opt/dnc\n"
       "    Minus    REG_QWORD    0xffffffffffffffff\n"
       "    Blank    REG_SZ    \n",
       ""},
      {"query 'HKLM\\SOFTWARE\\X' --name -lead", 0,
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\n    -Lead    REG_SZ    -5\n", ""},
      // Not after an option, a word starting with '-' is an option kdreg does not know.
      {"query 'HKLM\\SOFTWARE\\X' -lead", 2, "", "unknown option -lead"},
      {"add 'HKLM\\SOFTWARE\\X' /v N --data", 2, "", "option --data needs a value"},
  });
}

TEST_F(KdregTest, HelpDocumentsEveryExitCode) {
  const Result help = Run("--help");
  EXPECT_EQ(help.exit, 0);
  // rfind with position 0 is a starts-with check. Each of the exit codes 0 to 4 must have its own
  // line in the help text.
  EXPECT_EQ(help.out.rfind("Usage: kdreg [--root DIR] COMMAND", 0), 0u) << help.out;
  for (const char* code : {"\n  0  done\n", "\n  1  the key or value does not exist\n",
                           "\n  2  usage:", "\n  3  bad data:", "\n  4  any other failure:"}) {
    EXPECT_NE(help.out.find(code), std::string::npos) << code;
  }
  // Without a command the same text goes to stderr, as a usage error.
  const Result bare = Run("");
  // This is the same text as --help, byte for byte, but it goes to stderr with exit 2.
  EXPECT_EQ(bare.exit, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help.out);
}

// The bytes B0 00 are the degree sign as one little-endian UTF-16 code unit, written out by hand;
// query shows it in UTF-8 as C2 B0.
TEST_F(KdregTest, ImportAndExportFiles) {
  // As regedit writes it: UTF-16LE with BOM and CRLF; the unit is a degree sign and C.
  WriteFile(Work("udp.reg"),
            "\xFF\xFE" +
                Le("Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\r\n"
                   "\"ServerExeName\"=\"C:\\\\KELDOR\\\\BIN\\\\DNCUDP.EXE\"\r\n"
                   "\"DncTimeOut\"=dword:000001f4\r\n"
                   "\"Unit\"=\"") +
                std::string("\xB0\0", 2) +
                Le("C\"\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\"
                   "KD_UDP_DNC_SERVER\\Hosts]\r\n"
                   "\"Count\"=dword:00000002\r\n\r\n"));
  Result r = Run("import '" + Work("udp.reg") + "'");
  ASSERT_EQ(r.exit, 0) << r.err;
  // A successful import prints nothing on either stream.
  EXPECT_EQ(r.out + r.err, "");

  r = Run(std::string("query ") + kKey + " Unit");
  EXPECT_EQ(r.out, std::string(kKeyLine) + "    Unit    REG_SZ    \xC2\xB0" "C\n");

  // Export writes UTF-8 with LF line endings and no BOM. KELDOR and DNC-Server have no values, yet
  // each gets a section of its own.
  r = Run("export 'HKLM\\SOFTWARE\\KELDOR' '" + Work("out.reg") + "'");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadFile(Work("out.reg")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n"
            "\"ServerExeName\"=\"C:\\\\KELDOR\\\\BIN\\\\DNCUDP.EXE\"\n"
            "\"DncTimeOut\"=dword:000001f4\n"
            "\"Unit\"=\"\xC2\xB0" "C\"\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\\Hosts]\n"
            "\"Count\"=dword:00000002\n\n");

  // For Windows, to standard output.
  r = Run("export 'HKLM\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\\Hosts' - --utf16");
  // With "-" and --utf16 the export goes to stdout with a BOM and CRLF line endings, the same form
  // as the imported file.
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "\xFF\xFE" + Le("Windows Registry Editor Version 5.00\r\n\r\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\"
                                   "KD_UDP_DNC_SERVER\\Hosts]\r\n"
                                   "\"Count\"=dword:00000002\r\n\r\n"));

  // From standard input, deleting and adding.
  r = Run("import -",
          "Windows Registry Editor Version 5.00\n\n"
          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\\Hosts]\n\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n"
          "\"Unit\"=-\n"
          "\"Port\"=dword:00000050\n");
  // A [-KEY] section deletes the key with its subkeys, and "Unit"=- deletes a single value. The
  // query below shows Unit and Hosts gone and Port added.
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Run(std::string("query ") + kKey);
  EXPECT_EQ(r.out, std::string(kKeyLine) +
                       "    ServerExeName    REG_SZ    C:\\KELDOR\\BIN\\DNCUDP.EXE\n"
                       "    DncTimeOut    REG_DWORD    0x1f4\n"
                       "    Port    REG_DWORD    0x50\n");
}

TEST_F(KdregTest, FailedImportsAndExportsGiveTheirExitCodes) {
  WriteFile(Work("bad.reg"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad]\n"
            "\"A\"=\"a\\qb\"\n");
  struct Case {
    std::string args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {"import '" + Work("bad.reg") + "'", 3,
       "kdreg: import: " + Work("bad.reg") + ", line 6: unknown escape \\q\n"},
      {"import '" + Work("missing.reg") + "'", 4,
       "kdreg: import: " + Work("missing.reg") + ": No such file or directory\n"},
      {"export 'HKLM\\SOFTWARE\\Good' out.reg", 1,
       "kdreg: export: HKEY_LOCAL_MACHINE\\SOFTWARE\\Good: no such key\n"},
      {"export HKLM '" + Work("no/dir/out.reg") + "'", 4,
       "kdreg: export: " + Work("no/dir/out.reg") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // The Good section comes before the faulty line, so the whole file is checked before any key is
  // written.
  EXPECT_EQ(Run("query 'HKLM\\SOFTWARE\\Good'").exit, 1) << "the faulty import wrote nothing";
}

TEST_F(KdregTest, DamagedKeyFileGivesExitCode3) {
  ASSERT_EQ(Run("add 'HKLM\\SOFTWARE\\Damaged' /v A /d 1").exit, 0);
  const std::string file = Store("hkey_local_machine/software/damaged.reg");
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Damaged]\n"
            "\"A\"=\"1\n");
  for (const char* args :
       {"query 'HKLM\\SOFTWARE\\Damaged'", "add 'HKLM\\SOFTWARE\\Damaged' /v B"}) {
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 3) << args;
    EXPECT_NE(r.err.find("corrupt key file " + file + ", line 4: string not closed"),
              std::string::npos)
        << args << ": " << r.err;
  }
  // Deleting the key is the way out.
  EXPECT_EQ(Run("delete 'HKLM\\SOFTWARE\\Damaged'").exit, 0);
}

// An administrator edits as root the key files a server running as its own user reads and
// writes: each file keeps whose it was and who may read it.
TEST_F(KdregTest, KeyFilesKeepTheirOwnerGroupAndMode) {
  // Giving files to other owners with chown requires root.
  DNC_REQUIRE_ROOT();
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const Case cases[] = {
      {"a service user's file", 4201, 4202, 0660},
      {"readable by the group only", 4201, 4202, 0640},
      {"root's file shared with a group", 0, 4202, 0660},
      {"private to its owner", 4203, 4203, 0600},
      {"readable by all", 4201, 4202, 0644},
  };
  const std::string file = Store("hkey_local_machine/software/own.reg");
  int n = 0;
  // Each case recreates the value, sets the file's owner and mode, then edits the file twice. ++n
  // makes each add write new data. After each edit, the owner, group and mode must still be as
  // set.
  for (const Case& c : cases) {
    ASSERT_EQ(Run("add 'HKLM\\SOFTWARE\\Own' /v A /d 1").exit, 0);
    ASSERT_EQ(chown(file.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    for (const std::string& args : {"add 'HKLM\\SOFTWARE\\Own' /v A /d " + std::to_string(++n),
                                    std::string("delete 'HKLM\\SOFTWARE\\Own' /v A")}) {
      const Result r = Run(args);
      EXPECT_EQ(r.exit, 0) << c.what << ", " << args << ": " << r.err;
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.uid) << c.what << ", " << args;
      EXPECT_EQ(st.st_gid, c.gid) << c.what << ", " << args;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what << ", " << args;
    }
    EXPECT_EQ(ReadFile(file).find("\"A\""), std::string::npos) << c.what << ": the edits were made";
  }
}

// Keys created by root in a store that belongs to a group stay the group's: new directories,
// key files and lock files take the store's group, and a set-group-id store passes its bit on.
TEST_F(KdregTest, NewKeysTakeTheGroupOfTheStore) {
  // The code runs once with a plain group-owned store and once with a set-group-id store. The
  // store is created 0700 and then chmodded, so the umask cannot narrow its mode.
  DNC_REQUIRE_ROOT();
  constexpr gid_t kGroup = 4302;
  for (const bool setgid : {false, true}) {
    const std::string store = Work(setgid ? "setgid-store" : "group-store");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(chown(store.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(store.c_str(), 0770 | (setgid ? S_ISGID : 0)), 0);
    const Result r = Run("--root '" + store + "' add 'HKLM\\SOFTWARE\\KELDOR\\DNC-Server\\KD_X' /v A /d 1");
    ASSERT_EQ(r.exit, 0) << r.err;
    struct Expect {
      std::string path;
      mode_t mode;  // without the set-group-id bit
    };
    const std::string base = store + "/hkey_local_machine";
    // Directories must be 0770 and files 0660, the lock file included. The set-group-id bit is
    // masked off here and checked on directories only.
    const Expect expected[] = {
        {base, 0770},
        {base + "/software", 0770},
        {base + "/software/keldor/dnc-server", 0770},
        {base + ".reg", 0660},
        {base + "/software.reg", 0660},
        {base + "/software/keldor/dnc-server/kd_x.reg", 0660},
        {base + "/software/keldor/dnc-server/.kd_x.lock", 0660},
    };
    for (const Expect& e : expected) {
      struct stat st {};
      if (stat(e.path.c_str(), &st) != 0) {
        // The root key has no file of its own until it is written.
        EXPECT_EQ(e.path, base + ".reg") << "missing";
        continue;
      }
      EXPECT_EQ(st.st_gid, kGroup) << e.path;
      EXPECT_EQ(st.st_mode & 0777, e.mode) << e.path;
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ((st.st_mode & S_ISGID) != 0, setgid) << e.path;
      }
    }
  }
}

TEST_F(KdregTest, RootOptionOverridesTheEnvironment) {
  const std::string other = Work("store");
  // --root DIR and --root=DIR both work, before or after the command, and write the file shown.
  // Without the option, kdreg uses the environment's store, which lacks the key, so query exits 1.
  for (const std::string& root : {"--root '" + other + "'", "--root='" + other + "'"}) {
    const Result r = Run(root + " add 'HKLM\\SOFTWARE\\X' /v A /d 1");
    ASSERT_EQ(r.exit, 0) << root << ": " << r.err;
    EXPECT_EQ(ReadFile(other + "/hkey_local_machine/software/x.reg"),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n"
              "\"A\"=\"1\"\n\n")
        << root;
    // The option may also follow the command.
    EXPECT_EQ(Run("query 'HKLM\\SOFTWARE\\X' A " + root).exit, 0) << root;
    EXPECT_EQ(Run("query 'HKLM\\SOFTWARE\\X'").exit, 1) << "not in the store of the environment";
  }
}

}  // namespace

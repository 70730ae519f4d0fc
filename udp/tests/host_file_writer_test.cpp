// Writing a host file from grid rows: the text written, trimming and skipped rows, the ".BAK"
// backup, refused cells, and the round trip write -> load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/module_data_base.h"
#include "udp/record_cursor.h"
#include "udp/tests/udp_test_files.h"

namespace {

// Packs four dotted fields with the first in the lowest byte, so Ip(10, 0, 0, 7) is 0x0700000A;
// loaded entries hold their addresses in this order.
constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

// Each test gets a temporary directory of its own, and SetUp stops the test at once if it could
// not be made, so no write lands elsewhere.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mDir.Ok()); }
  TempDir mDir;
};

// Rows whose module cell is blank after trimming are left out, whatever their other cells hold.
// The module, Id and address cells are trimmed of blanks and tabs, but a name keeps its blanks and
// is then written in quotes.
TEST_F(WriterTest, WritesOneSectionPerRowWithTrimmedCells) {
  const std::vector<THostFileRow> rows = {
      {"  C1A2", "  3", "  10.0.0.7", "Spindel 1"},
      {"   ", "1", "10.0.0.1", "skipped: no module number"},
      {"", "", "", ""},
      {"  C1A3 ", " 4 ", "\t10.0.0.8 ", ""},  // no Name key for an empty name
      {"C2A1", "0", "10.0.0.9", "  Rand  "},   // the name goes unchanged, blanks and all
  };
  std::string path = mDir.Path("KD_HOSTS.INI");
  ASSERT_TRUE(WriteHostFile(path.c_str(), rows));
  EXPECT_EQ(ReadFile(path),
            "[C1A2]\n"
            "Id=3\n"
            "Ip=10.0.0.7\n"
            "Name=Spindel 1\n"
            "\n"
            "[C1A3]\n"
            "Id=4\n"
            "Ip=10.0.0.8\n"
            "\n"
            "[C2A1]\n"
            "Id=0\n"
            "Ip=10.0.0.9\n"
            "Name=\"  Rand  \"\n");
  // A backup is made only when an earlier file is there to copy.
  EXPECT_FALSE(FileExists(mDir.Path("KD_HOSTS.BAK")));  // there was nothing to back up

  int result = -1;
  // The constructor loads the file and reports through result, so result is preset to -1 to show
  // that it was written.
  TModuleDataBase list(path.c_str(), result);
  EXPECT_EQ(result, LOAD_OK);
  ASSERT_EQ(list.GetCount(), 3);
  // "C1A2" loads as key 0x0102: the number after C goes to the high byte and the number after A to
  // the low byte. An empty name cell loads as std::nullopt, with no Name key.
  EXPECT_EQ(list.GetEntry(0), (TModuleHostEntry{0x0102, Ip(10, 0, 0, 7), 3, "Spindel 1"}));
  EXPECT_EQ(list.GetEntry(1), (TModuleHostEntry{0x0103, Ip(10, 0, 0, 8), 4, std::nullopt}));
  EXPECT_EQ(list.GetEntry(2), (TModuleHostEntry{0x0201, Ip(10, 0, 0, 9), 0, "  Rand  "}));
}

// The file being replaced becomes KD_HOSTS.BAK, and any older backup is overwritten.
TEST_F(WriterTest, ExistingFileBecomesTheBackup) {
  std::string path = mDir.Write("KD_HOSTS.INI", "[C1A1]\nId=1\nIp=10.0.0.1\n");
  mDir.Write("KD_HOSTS.BAK", "an older backup\n");
  ASSERT_TRUE(WriteHostFile(path.c_str(), {{"C2A2", "2", "10.0.0.2", ""}}));
  EXPECT_EQ(ReadFile(mDir.Path("KD_HOSTS.BAK")), "[C1A1]\nId=1\nIp=10.0.0.1\n");
  EXPECT_EQ(ReadFile(path), "[C2A2]\nId=2\nIp=10.0.0.2\n");

  // A second save backs up the first one's result.
  ASSERT_TRUE(WriteHostFile(path.c_str(), {{"C3A3", "3", "10.0.0.3", ""}}));
  EXPECT_EQ(ReadFile(mDir.Path("KD_HOSTS.BAK")), "[C2A2]\nId=2\nIp=10.0.0.2\n");
}

// The extension of the last path component becomes .BAK, or .BAK is appended when that component
// has none. A leading dot does not start an extension, and only the last of several extensions is
// replaced, so x.tar.gz gives x.tar.BAK.
TEST_F(WriterTest, BackupFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"KD_HOSTS.INI", "KD_HOSTS.BAK"},
      {"/opt/dnc/KD_HOSTS.INI", "/opt/dnc/KD_HOSTS.BAK"},
      {"hosts", "hosts.BAK"},
      {"/etc/dnc.d/hosts", "/etc/dnc.d/hosts.BAK"},  // a dot in a directory is no extension
      {"x.tar.gz", "x.tar.BAK"},
      {".hosts", ".hosts.BAK"},
      {"dir/.hosts", "dir/.hosts.BAK"},
      {"old.BAK", "old.BAK"},
  };
  for (const auto& [name, backup] : cases) EXPECT_EQ(BackupFileName(name), backup) << name;
}

// Here the path and its backup name are the same file, and the write still ends with the new text
// in it.
TEST_F(WriterTest, SavingOverABakFileReplacesIt) {
  std::string path = mDir.Write("list.BAK", "[C1A1]\nId=1\nIp=10.0.0.1\n");
  ASSERT_TRUE(WriteHostFile(path.c_str(), {{"C2A2", "2", "10.0.0.2", ""}}));
  EXPECT_EQ(ReadFile(path), "[C2A2]\nId=2\nIp=10.0.0.2\n");
}

// A CR, LF or zero byte in any cell of any row fails the whole write. The existing file is left as
// it was and no backup appears, so the check runs before anything on disk changes.
TEST_F(WriterTest, RefusedCellsWriteNothing) {
  const struct {
    const char* what;
    THostFileRow row;
  } cases[] = {
      {"line break in a name", {"C1A1", "1", "10.0.0.1", "A\n[C9A9]\nId=9\nIp=10.0.0.9"}},
      {"carriage return in a name", {"C1A1", "1", "10.0.0.1", "A\rB"}},
      {"line break inside the module cell", {"C1\nA1", "1", "10.0.0.1", ""}},
      {"line break inside the address cell", {"C1A1", "1", "10.0.\n0.1", ""}},
      {"zero byte in a name", {"C1A1", "1", "10.0.0.1", std::string("A\0B", 3)}},
  };
  std::string path = mDir.Write("KD_HOSTS.INI", "[C1A1]\nId=1\nIp=10.0.0.1\n");
  for (const auto& c : cases) {
    std::vector<THostFileRow> rows = {{"C2A2", "2", "10.0.0.2", "fine"}, c.row};
    EXPECT_FALSE(WriteHostFile(path.c_str(), rows)) << c.what;
    EXPECT_EQ(ReadFile(path), "[C1A1]\nId=1\nIp=10.0.0.1\n") << c.what;
    EXPECT_FALSE(FileExists(mDir.Path("KD_HOSTS.BAK"))) << c.what;
  }
  // A missing directory, an empty path and a null path are refused as well.
  EXPECT_FALSE(WriteHostFile(mDir.Path("no/such/dir/KD_HOSTS.INI").c_str(), {}));
  EXPECT_FALSE(WriteHostFile("", {}));
  EXPECT_FALSE(WriteHostFile(nullptr, {}));
}

// A grid with only empty rows writes a zero-length file, and that file still loads as an empty
// list.
TEST_F(WriterTest, EmptyGridWritesAnEmptyFile) {
  std::string path = mDir.Path("empty.ini");
  ASSERT_TRUE(WriteHostFile(path.c_str(), {{"", "", "", ""}}));
  EXPECT_EQ(ReadFile(path), "");
  int result = -1;
  TModuleDataBase list(path.c_str(), result);
  EXPECT_EQ(result, LOAD_OK);
  EXPECT_EQ(list.GetCount(), 0);
}

// ADRESSE is the decimal module key, so 257 = 0x0101 becomes C1A1, and 32639 = 0x7F7F becomes
// C127A127.
TEST_F(WriterTest, RoundTripOfAnImportedList) {
  // Imported lists have every name set (some empty); the file keeps only the non-empty ones.
  TMemoryRecordCursor cursor;
  const struct {
    const char *station, *adresse, *name, *ip, *typ;
  } records[] = {
      {"1", "257", "Spindel links", "192.168.10.20", "M"},
      {"1", "258", "", "192.168.10.20", "M"},
      {"2", "513", " Mitte ", "192.168.10.30", "V"},
      {"3", "514", "\"quoted\"", "192.168.10.31", "V"},
      {"4", "32639", "last", "255.255.255.255", "S"},  // C127A127
  };
  for (const auto& r : records) {
    cursor.Add({{"STATION", r.station},
                {"ADRESSE", r.adresse},
                {"SPINDELNAME", r.name},
                {"IP_ADRESSE", r.ip},
                {"TYP", r.typ}});
  }
  int result = -1;
  // With a null path the list starts empty, and it is then filled from the cursor.
  TModuleDataBase imported(nullptr, result);
  ASSERT_EQ(imported.LoadFromDataSet(cursor), LOAD_OK);

  std::vector<THostFileRow> rows = HostFileRows(imported);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].ModuleName, "C1A1");
  EXPECT_EQ(rows[0].Id, "0");
  EXPECT_EQ(rows[0].IpAddress, "192.168.10.20");
  EXPECT_EQ(rows[1].Id, "1");
  EXPECT_EQ(rows[3].Id, "1");
  EXPECT_EQ(rows[4].ModuleName, "C127A127");

  std::string path = mDir.Path("KD_HOSTS.INI");
  ASSERT_TRUE(WriteHostFile(path.c_str(), rows));
  TModuleDataBase loaded(path.c_str(), result);
  ASSERT_EQ(result, LOAD_OK);
  const TModuleHostEntry expected[] = {
      {0x0101, Ip(192, 168, 10, 20), 0, "Spindel links"},
      {0x0102, Ip(192, 168, 10, 20), 1, std::nullopt},
      {0x0201, Ip(192, 168, 10, 30), 0, " Mitte "},
      {0x0202, Ip(192, 168, 10, 31), 1, "\"quoted\""},
      {0x7F7F, 0xFFFFFFFFu, 0, "last"},
  };
  ASSERT_EQ(loaded.GetCount(), 5);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(loaded.GetEntry(i), expected[i]) << i;

  // Written again from the loaded list, the file comes out the same.
  std::string first = ReadFile(path);
  // The second write from the loaded list gives the same text. Because the file already existed,
  // the backup now holds the first write's result.
  ASSERT_TRUE(WriteHostFile(path.c_str(), HostFileRows(loaded)));
  EXPECT_EQ(ReadFile(path), first);
  EXPECT_EQ(ReadFile(BackupFileName(path)), first);
}

}  // namespace

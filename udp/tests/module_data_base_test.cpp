// Loading the host file: every result code, the partly filled list after a failure, names, the
// entry accessors, FindModule (also while the list is reloaded), the copy constructor, and the
// limit of 65535 entries.
#include "udp/module_data_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "udp/tests/udp_test_files.h"

namespace {

// Packs the four dotted-quad fields lowest byte first, so field 0 lands in bits 0..7; for example
// Ip(10, 0, 0, 5) is 0x0500000A.
constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

// Builds an expected entry for comparison; leaving name as nullopt stands for a section without a
// Name key, which the tests keep apart from a Name key that is present but empty.
TModuleHostEntry Entry(uint16_t number, uint32_t ip, uint8_t id,
                       std::optional<std::string> name = std::nullopt) {
  TModuleHostEntry e;
  e.ModuleNumber = number;
  e.IpAddress = ip;
  e.Id = id;
  e.Name = std::move(name);
  return e;
}

class HostFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mDir.Ok()); }

  // Loads text as a host file into a new list; the result goes to result.
  std::unique_ptr<TModuleDataBase> Load(const std::string& text, int& result) {
    // Every Load writes to the same file name, so each call replaces the previous text; the tests
    // that check GetHostFileName depend on this path.
    std::string path = mDir.Write("KD_HOSTS.INI", text);
    // The constructor loads at once and reports the outcome only through the result reference.
    return std::make_unique<TModuleDataBase>(path.c_str(), result);
  }

  TempDir mDir;
};

struct CodeCase {
  const char* what;
  const char* text;
  int result;
};

TEST_F(HostFileTest, ResultCodes) {
  // 2147483648 is one above the largest int32, so the Id conversion fails and the section ends in
  // LOAD_EXCEPTION rather than LOAD_NO_ID.
  const CodeCase cases[] = {
      {"two good sections", "[C1A1]\nId=0\nIp=10.0.0.1\n[C1A2]\nId=1\nIp=10.0.0.1\n", LOAD_OK},
      {"no sections at all", "; nothing here\n", LOAD_OK},
      {"no Id key", "[C1A1]\nIp=10.0.0.1\n", LOAD_NO_ID},
      {"Id value that is the default text", "[C1A1]\nId=<NoValue>\nIp=10.0.0.1\n", LOAD_NO_ID},
      {"no Ip key", "[C1A1]\nId=0\n", LOAD_BAD_IP},
      {"Ip not a dotted quad", "[C1A1]\nId=0\nIp=10.0.0\n", LOAD_BAD_IP},
      {"Ip field above 255", "[C1A1]\nId=0\nIp=10.0.0.256\n", LOAD_BAD_IP},
      {"section name not a module number", "[Spindel]\nId=0\nIp=10.0.0.1\n",
       LOAD_BAD_MODULE_NAME},
      {"axis 128", "[C1A128]\nId=0\nIp=10.0.0.1\n", LOAD_BAD_MODULE_NAME},
      {"Id not an integer", "[C1A1]\nId=x\nIp=10.0.0.1\n", LOAD_EXCEPTION},
      {"Id empty", "[C1A1]\nId=\nIp=10.0.0.1\n", LOAD_EXCEPTION},
      {"Id beyond 32 bits", "[C1A1]\nId=2147483648\nIp=10.0.0.1\n", LOAD_EXCEPTION},
      // All steps of a section run; the last failure counts.
      {"bad name and no Ip", "[Spindel]\nId=0\n", LOAD_BAD_IP},
      {"bad name and no Id", "[Spindel]\nIp=10.0.0.1\n", LOAD_NO_ID},
      {"empty section", "[C1A1]\n", LOAD_BAD_IP},
      // A failed conversion ends the section's reading: the missing Ip is never looked at.
      {"bad Id and no Ip", "[C1A1]\nId=x\n", LOAD_EXCEPTION},
      // The first failing section stops the load.
      {"no Id, then no Ip", "[C1A1]\nIp=10.0.0.1\n[C1A2]\nId=0\n", LOAD_NO_ID},
  };
  for (const CodeCase& c : cases) {
    // Starting from -1 ensures a constructor that never sets result cannot pass by reusing the
    // previous case's value.
    int result = -1;
    auto list = Load(c.text, result);
    EXPECT_EQ(result, c.result) << c.what;
  }
}

// A message can name where a host file stopped loading, and why.
TEST_F(HostFileTest, TheSectionThatStoppedTheLoadIsNamed) {
  int result = -1;
  // C1A2 lacks Id and C1A3 lacks Ip, so only the stop at the second section gives LOAD_NO_ID
  // together with the name C1A2.
  auto list = Load("[C1A1]\nId=0\nIp=10.0.0.1\n[C1A2]\nIp=10.0.0.2\n[C1A3]\nId=2\n", result);
  EXPECT_EQ(result, LOAD_NO_ID);
  EXPECT_EQ(list->GetFailedSection(), "C1A2") << "the first failing section, not a later one";
  EXPECT_STREQ(ModuleLoadResultText(result), "a section has no Id key");
  auto good = Load("[C1A1]\nId=0\nIp=10.0.0.1\n", result);
  EXPECT_EQ(result, LOAD_OK);
  EXPECT_EQ(good->GetFailedSection(), "");
  // Walks every integer from LOAD_OK to LOAD_TOO_MANY, so any code in that range without its own
  // text shows up here.
  for (int r = LOAD_OK; r <= LOAD_TOO_MANY; ++r) EXPECT_STRNE(ModuleLoadResultText(r), "unknown load result") << r;
}

TEST_F(HostFileTest, IdKeepsItsLowEightBits) {
  // The Id is read as a 32-bit integer and cut to one byte: 300 = 256 + 44 gives 44, 256 gives 0,
  // and -1 gives 255 in two's complement.
  const struct {
    const char* id;
    uint8_t expected;
  } cases[] = {{"0", 0}, {"127", 127}, {"300", 44}, {"256", 0}, {"-1", 255}, {"+5", 5}};
  for (const auto& c : cases) {
    int result = -1;
    auto list = Load(std::string("[C1A1]\nId=") + c.id + "\nIp=10.0.0.1\n", result);
    EXPECT_EQ(result, LOAD_OK) << c.id;
    EXPECT_EQ(list->GetEntry(0).Id, c.expected) << c.id;
  }
}

TEST_F(HostFileTest, LoadsEntriesNamesAndKeysInAnyCase) {
  int result = -1;
  // Section and key names match in any case and the keys may come in any order; 517 is 2 * 256 +
  // 5, the same number as c2a5, and A7 without a C gives CNC 0.
  auto list = Load(
      "[c2a5]\nid=3\nIP=192.168.0.7\nName=Spindel 1\n"
      "[517]\nId=4\nIp=10.0..5\n"
      "[A7]\nName=\nIp=1.2.3.4\nId=0\n",
      result);
  EXPECT_EQ(result, LOAD_OK);
  ASSERT_EQ(list->GetCount(), 3);
  EXPECT_EQ(list->GetEntry(0), Entry(0x0205, Ip(192, 168, 0, 7), 3, "Spindel 1"));
  EXPECT_EQ(list->GetEntry(1), Entry(0x0205, Ip(10, 0, 0, 5), 4));  // no Name key: none
  EXPECT_EQ(list->GetEntry(2), Entry(7, Ip(1, 2, 3, 4), 0, ""));   // empty Name: set, empty
  EXPECT_EQ(list->GetHostFileName(), mDir.Path("KD_HOSTS.INI"));
}

TEST_F(HostFileTest, FailingSectionLeavesAPartlyFilledListOfFullLength) {
  // Ten sections C1A1..C1A10; the fourth has no "Ip" key.
  std::string text;
  for (int i = 1; i <= 10; ++i) {
    text += "[C1A" + std::to_string(i) + "]\nId=" + std::to_string(i) + "\n";
    if (i != 4) text += "Ip=10.0.0." + std::to_string(i) + "\n";
    text += "Name=N" + std::to_string(i) + "\n";
  }
  int result = -1;
  auto list = Load(text, result);
  EXPECT_EQ(result, LOAD_BAD_IP);
  // The count is the number of sections in the file, not the number read before the failure, so
  // all ten slots exist.
  ASSERT_EQ(list->GetCount(), 10);
  EXPECT_EQ(list->GetEntry(0), Entry(0x0101, Ip(10, 0, 0, 1), 1, "N1"));
  EXPECT_EQ(list->GetEntry(2), Entry(0x0103, Ip(10, 0, 0, 3), 3, "N3"));
  EXPECT_EQ(list->GetEntry(3), Entry(0x0104, 0, 4, "N4"));  // every step ran but the address
  // Slots after the failing section keep their default, all-zero value.
  for (uint16_t i = 4; i < 10; ++i) EXPECT_EQ(list->GetEntry(i), TModuleHostEntry{}) << i;

  uint32_t ip = 1;
  uint8_t id = 1;
  EXPECT_TRUE(list->FindModule(0, ip, id));  // a zero-filled entry answers module number 0
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(id, 0);
  // Section 5 was never read, so its number is nowhere in the list.
  EXPECT_FALSE(list->FindModule(0x0105, ip, id));
  // The failing entry itself stays searchable and gives address 0 with the Id it did read.
  EXPECT_TRUE(list->FindModule(0x0104, ip, id));
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(id, 4);
}

TEST_F(HostFileTest, BadSectionNameKeepsItsOtherFields) {
  int result = -1;
  // [C2] has no 'A' and fails as a module name, yet its Id, Ip and Name are still stored under
  // number 0; [C1A3] is never read.
  auto list = Load("[C1A1]\nId=1\nIp=10.0.0.1\n[C2]\nId=9\nIp=10.0.0.9\nName=X\n[C1A3]\n",
                   result);
  EXPECT_EQ(result, LOAD_BAD_MODULE_NAME);
  ASSERT_EQ(list->GetCount(), 3);
  EXPECT_EQ(list->GetEntry(1), Entry(0, Ip(10, 0, 0, 9), 9, "X"));
  EXPECT_EQ(list->GetEntry(2), TModuleHostEntry{});
}

TEST_F(HostFileTest, FindModuleTakesTheFirstOfEqualNumbers) {
  int result = -1;
  auto list = Load(
      "[C1A2]\nId=1\nIp=10.0.0.1\n"
      "[258]\nId=2\nIp=10.0.0.2\n"     // 258 = C1A2
      "[C1A2]\nId=3\nIp=10.0.0.3\n"    // same name: a section of its own
      "[C3A4]\nId=4\nIp=10.0.0.4\n",
      result);
  ASSERT_EQ(result, LOAD_OK);
  // The repeated C1A2 section keeps its own slot with its own values; lookup alone hides it.
  EXPECT_EQ(list->GetEntry(2), Entry(0x0102, Ip(10, 0, 0, 3), 3));

  const struct {
    uint16_t number;
    bool found;
    uint32_t ip;
    uint8_t id;
  } cases[] = {
      {0x0102, true, Ip(10, 0, 0, 1), 1},
      {0x0304, true, Ip(10, 0, 0, 4), 4},
      {0x0103, false, 0, 0},
      {0, false, 0, 0},
  };
  for (const auto& c : cases) {
    // Sentinels show that FindModule writes both outputs even on a miss, since the not-found rows
    // expect 0.
    uint32_t ip = 0xFFFFFFFF;
    uint8_t id = 0xFF;
    EXPECT_EQ(list->FindModule(c.number, ip, id), c.found) << c.number;
    EXPECT_EQ(ip, c.ip) << c.number;
    EXPECT_EQ(id, c.id) << c.number;
  }
}

TEST_F(HostFileTest, MissingFileIsAnEmptyListAndUnreadableFileIsReported) {
  int result = -1;
  TModuleDataBase missing(mDir.Path("none.ini").c_str(), result);
  EXPECT_EQ(result, LOAD_OK);
  EXPECT_EQ(missing.GetCount(), 0);
  // On an empty list an index out of range gives a zero entry rather than failing.
  EXPECT_EQ(missing.GetEntry(0), TModuleHostEntry{});
  EXPECT_EQ(missing.GetHostFileName(), mDir.Path("none.ini"));
  uint32_t ip = 1;
  uint8_t id = 1;
  EXPECT_FALSE(missing.FindModule(0, ip, id));

  // A null path leaves the list empty, reports LOAD_OK and keeps an empty file name.
  TModuleDataBase unnamed(nullptr, result);
  EXPECT_EQ(result, LOAD_OK);
  EXPECT_EQ(unnamed.GetHostFileName(), "");

  // Path("") names the temporary directory itself, which exists but cannot be read as a host file.
  TModuleDataBase directory(mDir.Path("").c_str(), result);
  EXPECT_EQ(result, LOAD_UNREADABLE);
  EXPECT_EQ(directory.GetCount(), 0);
}

TEST_F(HostFileTest, GetEntryPastTheCountIsAllZero) {
  int result = -1;
  auto list = Load("[C1A1]\nId=5\nIp=10.0.0.1\nName=A\n", result);
  ASSERT_EQ(result, LOAD_OK);
  EXPECT_EQ(list->GetEntry(1), TModuleHostEntry{});
  // 0xFFFF is the largest index a uint16_t can carry.
  EXPECT_EQ(list->GetEntry(0xFFFF), TModuleHostEntry{});
}

TEST_F(HostFileTest, ReloadReplacesTheListInPlace) {
  int result = -1;
  auto list = Load("[C1A1]\nId=1\nIp=10.0.0.1\n[C1A2]\nId=2\nIp=10.0.0.2\n", result);
  ASSERT_EQ(result, LOAD_OK);
  std::string other = mDir.Write("other.ini", "[C5A5]\nId=5\nIp=10.0.0.5\n");
  // Reloading the same object replaces its entries and its file name; module 0x0101 from the first
  // file is gone afterwards.
  EXPECT_EQ(list->LoadHostFile(other.c_str()), LOAD_OK);
  EXPECT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->GetEntry(0), Entry(0x0505, Ip(10, 0, 0, 5), 5));
  EXPECT_EQ(list->GetHostFileName(), other);
  uint32_t ip = 0;
  uint8_t id = 0;
  EXPECT_FALSE(list->FindModule(0x0101, ip, id));
}

TEST_F(HostFileTest, CopyIsDeepAndIndependent) {
  int result = -1;
  auto list = Load("[C1A1]\nId=1\nIp=10.0.0.1\nName=Eins\n[C1A2]\nId=2\nIp=10.0.0.2\n", result);
  ASSERT_EQ(result, LOAD_OK);
  // The copy is made before the original is reloaded and destroyed, so what it reads afterwards
  // must be its own data.
  TModuleDataBase copy(*list);
  std::string other = mDir.Write("other.ini", "[C9A9]\nId=9\nIp=10.0.0.9\nName=Neun\n");
  ASSERT_EQ(list->LoadHostFile(other.c_str()), LOAD_OK);
  list.reset();  // the copy owns its own names

  EXPECT_EQ(copy.GetCount(), 2);
  EXPECT_EQ(copy.GetEntry(0), Entry(0x0101, Ip(10, 0, 0, 1), 1, "Eins"));
  EXPECT_EQ(copy.GetEntry(1), Entry(0x0102, Ip(10, 0, 0, 2), 2));
  EXPECT_EQ(copy.GetHostFileName(), mDir.Path("KD_HOSTS.INI"));
  uint32_t ip = 0;
  uint8_t id = 0;
  EXPECT_TRUE(copy.FindModule(0x0102, ip, id));
  EXPECT_EQ(ip, Ip(10, 0, 0, 2));
}

TEST_F(HostFileTest, LookupsDuringReloadsSeeOneWholeListOrTheOther) {
  // Module C1A1 is 10.0.0.1 / Id 1 in one file and 10.0.0.2 / Id 2 in the other.
  std::string a = mDir.Write("a.ini", "[C1A1]\nId=1\nIp=10.0.0.1\n");
  std::string b = mDir.Write("b.ini", "[C1A1]\nId=2\nIp=10.0.0.2\n");
  int result = -1;
  TModuleDataBase list(a.c_str(), result);
  ASSERT_EQ(result, LOAD_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> misses{0}, mismatches{0}, lookups{0};
  std::thread reader([&] {
    while (!stop) {
      uint32_t ip = 0;
      uint8_t id = 0;
      if (!list.FindModule(0x0101, ip, id)) {
        ++misses;
      } else if (ip != Ip(10, 0, 0, id)) {
        ++mismatches;
      }
      ++lookups;
    }
  });
  // Even i loads b and odd i loads a, so the 200 reloads start with b and end on a.
  for (int i = 0; i < 200; ++i) list.LoadHostFile((i % 2) ? a.c_str() : b.c_str());
  while (lookups < 100) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(mismatches, 0);
}

// Section names for n sections, all of them valid module numbers (repeating after 32768).
std::string ManySections(size_t n) {
  std::string text;
  // The longest section, "[C255A127]" with its two keys, is 28 characters, so 32 per section is
  // enough.
  text.reserve(n * 32);
  char line[64];
  for (size_t i = 0; i < n; ++i) {
    // Wrapping at 32768 = 256 * 128 keeps the CNC at 255 or less and the axis at 127 or less;
    // later sections repeat earlier names, which the loader accepts.
    unsigned k = static_cast<unsigned>(i % 32768);
    // k / 128 is the CNC and k % 128 the axis; for example k = 300 gives C2A44.
    std::snprintf(line, sizeof line, "[C%uA%u]\nId=1\nIp=10.0.0.1\n", k / 128, k % 128);
    text += line;
  }
  return text;
}

TEST_F(HostFileTest, AtMost65535Sections) {
  int result = -1;
  auto full = Load(ManySections(65535), result);
  EXPECT_EQ(result, LOAD_OK);
  EXPECT_EQ(full->GetCount(), 65535);

  // One section too many gives LOAD_TOO_MANY, but the list still keeps the first 65535 entries
  // filled.
  auto over = Load(ManySections(65536), result);
  EXPECT_EQ(result, LOAD_TOO_MANY);
  EXPECT_EQ(over->GetCount(), 65535);
  // Entry 65534 is the section k = 65534 % 32768 = 32766: C255A126.
  EXPECT_EQ(over->GetEntry(65534), Entry(255 * 256 + 126, Ip(10, 0, 0, 1), 1));
}

}  // namespace

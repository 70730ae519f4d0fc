// TRegistrySettings over the registry store (defaults, stored forms, lenient reading, damaged
// files), and import and export of registry files with their errors.
#include "platform/registry_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry_files.h"
#include "platform/tests/test_support.h"

namespace {

// These are Win32 status codes under short names. kBadDb is what reads, writes and imports give
// when a store file cannot be parsed.
constexpr LONG kOk = ERROR_SUCCESS;
constexpr LONG kNotFound = ERROR_FILE_NOT_FOUND;
constexpr LONG kBadDb = ERROR_BADDB;
constexpr LONG kInvalidData = ERROR_INVALID_DATA;

// Both key paths are relative to HKEY_LOCAL_MACHINE. The store keeps each key as a lower-cased
// .reg file under the registry root, as the Store paths below show.
constexpr char kServerKey[] = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\KDMEMDRV";

// Lf drops every CR, so "a\r\nb" becomes "a\nb". It builds the LF-only variant of the Windows
// export.
std::string Lf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// Type and bytes as RegQueryValueExA gives them.
std::pair<DWORD, std::string> Raw(const char* keyPath, const char* name) {
  // The type 0xDEAD with empty data marks a failed open or query.
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != kOk) return {0xDEAD, ""};
  DWORD type = 0;
  std::string data(256, '\0');
  // size goes in as the buffer length and comes back as the value's length.
  DWORD size = static_cast<DWORD>(data.size());
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type,
                                   reinterpret_cast<uint8_t*>(data.data()), &size);
  RegCloseKey(key);
  if (rc != kOk) return {0xDEAD, ""};
  // Trimming to the returned size keeps terminating NULs, so comparisons see the exact stored
  // bytes: 15 for "drivers\KD.SYS" with its one NUL.
  data.resize(size);
  return {type, data};
}

class SettingsTest : public ::testing::Test {
 protected:
  // Store maps a path relative to the test's registry root to a file path, so tests can inspect or
  // damage store files directly.
  std::string Store(const std::string& relative) const {
    return ns_.RegistryDir() + "/" + relative;
  }

  ScopedTestNamespace ns_;  // a registry root of the test's own
};

// ---- the settings class --------------------------------------------------------------------

TEST_F(SettingsTest, MissingValuesGiveTheDefaults) {
  TRegistrySettings s;
  // Without create, a missing key is not made and the object stays closed.
  EXPECT_EQ(s.OpenKey(kServerKey, false), kNotFound);
  EXPECT_FALSE(s.IsOpen());
  // Without an open key every read gives its default, and writes are refused.
  EXPECT_EQ(s.ReadString("LogFile", "TRACELOG.TXT"), "TRACELOG.TXT");
  // A read without an open key gives its default and records ERROR_INVALID_HANDLE in LastError.
  EXPECT_EQ(s.LastError(), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(s.WriteInteger("DncTimeOut", 1), static_cast<LONG>(ERROR_INVALID_HANDLE));

  // With create, the whole path is made, and CurrentPath reports it as given.
  ASSERT_EQ(s.OpenKey(kServerKey, true), kOk);
  EXPECT_EQ(s.CurrentPath(), kServerKey);
  struct Case {
    const char* what;
    std::function<bool()> givesDefault;
  };
  // Each read of an absent value returns its default and leaves kNotFound in LastError. The empty
  // name stands for the key's default value, written "@" in files.
  const Case cases[] = {
      {"string", [&] { return s.ReadString("LanguageExtension", "DEU") == "DEU"; }},
      {"empty default string", [&] { return s.ReadString("LogFile").empty(); }},
      {"integer", [&] { return s.ReadInteger("DncTimeOut", 500) == 500; }},
      {"negative integer", [&] { return s.ReadInteger("Offset", -7) == -7; }},
      {"boolean true", [&] { return s.ReadBool("TraceOn", true); }},
      {"boolean false", [&] { return !s.ReadBool("TraceOn", false); }},
      {"binary", [&] { return s.ReadBinary("Card", {1, 2}) == std::vector<uint8_t>{1, 2}; }},
      {"default value", [&] { return s.ReadString("", "none") == "none"; }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.givesDefault()) << c.what;
    EXPECT_EQ(s.LastError(), kNotFound) << c.what;
  }
  EXPECT_FALSE(s.ValueExists("DncTimeOut"));
  // Reading left the key as it was made: no values.
  EXPECT_EQ(ReadFile(Store("hkey_local_machine/software/keldor/dnc-server/kd_udp_dnc_server.reg")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n\n");
}

TEST_F(SettingsTest, ValuesRoundTripInTheirStoredForms) {
  {
    TRegistrySettings w;
    // The leading backslash is dropped, so the key lands in the same file as kServerKey.
    ASSERT_EQ(w.OpenKey("\\" + std::string(kServerKey), true), kOk);  // leading backslash is fine
    ASSERT_EQ(w.WriteString("ServerExeName", "/opt/dnc/bin/dncudp"), kOk);
    // 500 is stored as dword:000001f4 because 0x1f4 = 500. -2 and INT32_MIN are stored as their
    // two's-complement 32 bits, fffffffe and 80000000.
    ASSERT_EQ(w.WriteInteger("DncTimeOut", 500), kOk);
    ASSERT_EQ(w.WriteInteger("Offset", -2), kOk);
    ASSERT_EQ(w.WriteInteger("Lowest", INT32_MIN), kOk);
    ASSERT_EQ(w.WriteBool("TraceOn", true), kOk);
    ASSERT_EQ(w.WriteBool("Echo", false), kOk);
    ASSERT_EQ(w.WriteBinary("Card", {0x00, 0xd0, 0x0c}), kOk);
    ASSERT_EQ(w.WriteString("", "UDP"), kOk);
    // A line break cannot sit in the line-based store, so the write is refused and "Bad" is
    // missing from the file below.
    EXPECT_EQ(w.WriteString("Bad", "two\nlines"), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  }
  // Booleans as REG_DWORD 0 and 1, integers as their 32 bits.
  EXPECT_EQ(ReadFile(Store("hkey_local_machine/software/keldor/dnc-server/kd_udp_dnc_server.reg")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n"
            "\"ServerExeName\"=\"/opt/dnc/bin/dncudp\"\n"
            "\"DncTimeOut\"=dword:000001f4\n"
            "\"Offset\"=dword:fffffffe\n"
            "\"Lowest\"=dword:80000000\n"
            "\"TraceOn\"=dword:00000001\n"
            "\"Echo\"=dword:00000000\n"
            "\"Card\"=hex:00,d0,0c\n"
            "@=\"UDP\"\n\n");

  // A read-only handle reads every value back but refuses writes with ERROR_ACCESS_DENIED.
  TRegistrySettings r;
  ASSERT_EQ(r.OpenKeyReadOnly(kServerKey), kOk);
  EXPECT_EQ(r.ReadString("ServerExeName"), "/opt/dnc/bin/dncudp");
  EXPECT_EQ(r.ReadInteger("DncTimeOut"), 500);
  EXPECT_EQ(r.ReadInteger("Offset"), -2);
  EXPECT_EQ(r.ReadInteger("Lowest"), INT32_MIN);
  EXPECT_TRUE(r.ReadBool("TraceOn", false));
  EXPECT_FALSE(r.ReadBool("Echo", true));
  EXPECT_EQ(r.ReadBinary("Card"), (std::vector<uint8_t>{0x00, 0xd0, 0x0c}));
  EXPECT_EQ(r.ReadString(""), "UDP");
  EXPECT_EQ(r.LastError(), kOk);
  EXPECT_EQ(r.WriteBool("TraceOn", false), static_cast<LONG>(ERROR_ACCESS_DENIED));
  // Names come in the order first written, with the default value as "" in its place.
  std::vector<std::string> names;
  ASSERT_EQ(r.GetValueNames(names), kOk);
  EXPECT_EQ(names, (std::vector<std::string>{"ServerExeName", "DncTimeOut", "Offset", "Lowest",
                                             "TraceOn", "Echo", "Card", ""}));
}

// Creating the key through the class first makes its store file; the hand-written text then
// replaces that file's content.
TEST_F(SettingsTest, HandEditedValuesAreReadLeniently) {
  {
    TRegistrySettings s;
    ASSERT_EQ(s.OpenKey("SOFTWARE\\Edited", true), kOk);
  }
  WriteFile(Store("hkey_local_machine/software/edited.reg"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Edited]\n"
            "\"One\"=\"1\"\n"
            "\"Zero\"=\"0\"\n"
            "\"Upper\"=\"FALSE\"\n"
            "\"Spaced\"=\" true \"\n"
            "\"Yes\"=\"yes\"\n"
            "\"Two\"=dword:00000002\n"
            "\"Port\"=\"30\"\n"
            "\"Mask\"=\"0x1E\"\n"
            "\"Neg\"=\"-5\"\n"
            "\"AllBits\"=\"4294967295\"\n"
            "\"TooBig\"=\"4294967296\"\n"
            "\"Word\"=\"abc\"\n"
            "\"Num\"=dword:0000001e\n"
            "\"Blob\"=hex:01\n"
            "\"Path\"=hex(2):43,00,3a,00,00,00\n");
  TRegistrySettings s;
  ASSERT_EQ(s.OpenKey("SOFTWARE\\Edited", false), kOk);
  // Each read through the type it names; results as text, defaults chosen to stand out.
  enum Kind { kBool, kInt, kString };
  // For integers, "0x1E" is read as hex, giving 30. "4294967295" fits 32 bits and reads as -1,
  // while "4294967296" needs 33 bits and gives the default 99 with kInvalidData. For strings,
  // dword 0x1e reads as "30", and the UTF-16LE bytes 43,00,3a,00,00,00 read as "C:" without the
  // terminator.
  struct Case {
    Kind kind;
    const char* name;
    std::string want;
    LONG error;
  };
  // For booleans, want reads "default->result". " true " is trimmed and "FALSE" matches without
  // regard to case. Any nonzero dword, such as 2, is true. "yes" is not accepted, so it gives the
  // default with kInvalidData.
  const Case cases[] = {
      {kBool, "One", "false->true", kOk},
      {kBool, "Zero", "true->false", kOk},
      {kBool, "Upper", "true->false", kOk},
      {kBool, "Spaced", "false->true", kOk},
      {kBool, "Yes", "false->false", kInvalidData},
      {kBool, "Two", "false->true", kOk},
      {kBool, "Blob", "true->true", kInvalidData},
      {kInt, "Port", "30", kOk},
      {kInt, "Mask", "30", kOk},
      {kInt, "Neg", "-5", kOk},
      {kInt, "AllBits", "-1", kOk},
      {kInt, "TooBig", "99", kInvalidData},
      {kInt, "Word", "99", kInvalidData},
      {kInt, "Blob", "99", kInvalidData},
      {kString, "Num", "30", kOk},
      {kString, "Path", "C:", kOk},
      {kString, "Blob", "dflt", kInvalidData},
  };
  for (const Case& c : cases) {
    std::string got;
    if (c.kind == kBool) {
      // The default is true exactly when want starts with "true", so one table tests both
      // defaults.
      const bool def = c.want.rfind("true", 0) == 0;
      const bool read = s.ReadBool(c.name, def);
      got = std::string(def ? "true" : "false") + "->" + (read ? "true" : "false");
    } else if (c.kind == kInt) {
      // Neither 99 nor "dflt" can come from a stored value here, so a default stands out.
      got = std::to_string(s.ReadInteger(c.name, 99));
    } else {
      got = s.ReadString(c.name, "dflt");
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.LastError(), c.error) << c.name;
  }
}

TEST_F(SettingsTest, StrictReadsTakeOnlyTheirOwnType) {
  {
    TRegistrySettings s;
    ASSERT_EQ(s.OpenKey("SOFTWARE\\Strict", true), kOk);
  }
  // The literal's "C:\\\\hosts.ini" is C:\\hosts.ini in the file, whose escape yields
  // C:\hosts.ini.
  WriteFile(Store("hkey_local_machine/software/strict.reg"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Strict]\n"
            "\"Text\"=\"C:\\\\hosts.ini\"\n"
            "\"Expand\"=hex(2):43,00,3a,00,00,00\n"
            "\"Number\"=dword:000003e8\n"
            "\"TextNumber\"=\"30\"\n"
            "\"Binary\"=hex:e8,03,00,00\n");
  TRegistrySettings s;
  ASSERT_EQ(s.OpenKey("SOFTWARE\\Strict", false), kOk);
  struct Case {
    const char* name;
    bool isString, found;
    std::string text;
    uint32_t number;
  };
  // ReadStringValue takes only string and expandable-string values, and ReadDwordValue only
  // dwords. So "30" as text is refused as a dword, and so is the binary e8,03,00,00, though its
  // little-endian value is 1000.
  const Case cases[] = {
      {"Text", true, true, "C:\\hosts.ini", 0},  {"Expand", true, true, "C:", 0},
      {"Number", true, false, "", 0},           {"Number", false, true, "", 1000},
      {"TextNumber", false, false, "", 0},      {"Binary", false, false, "", 0},
      {"Missing", true, false, "", 0},          {"Missing", false, false, "", 0},
  };
  for (const Case& c : cases) {
    // These sentinels show that a read returning false left its output alone.
    std::string text = "untouched";
    uint32_t number = 77;
    const bool found = c.isString ? s.ReadStringValue(c.name, text) : s.ReadDwordValue(c.name, number);
    EXPECT_EQ(found, c.found) << c.name;
    if (c.isString) EXPECT_EQ(text, c.found ? c.text : "untouched") << c.name;
    else EXPECT_EQ(number, c.found ? c.number : 77u) << c.name;
  }
}

TEST_F(SettingsTest, NamesAreCaseInsensitive) {
  TRegistrySettings a;
  ASSERT_EQ(a.OpenKey(kServerKey, true), kOk);
  ASSERT_EQ(a.WriteInteger("DncTimeOut", 30), kOk);

  TRegistrySettings b;
  // The lower-cased path opens the key that a made.
  ASSERT_EQ(b.OpenKey("software\\keldor\\dnc-server\\kd_udp_dnc_server", false), kOk);
  EXPECT_EQ(b.ReadInteger("DNCTIMEOUT", 0), 30);
  EXPECT_TRUE(b.ValueExists("dnctimeout"));
  // Writing under another spelling replaces the existing value instead of adding one. a then reads
  // 45, so a handle holds no stale copy.
  ASSERT_EQ(b.WriteInteger("dncTimeout", 45), kOk);
  EXPECT_EQ(a.ReadInteger("DncTimeOut", 0), 45);
  std::vector<std::string> names;
  ASSERT_EQ(a.GetValueNames(names), kOk);
  EXPECT_EQ(names, std::vector<std::string>{"DncTimeOut"});  // the first spelling stays
  // KeyExists takes a full path from HKEY_LOCAL_MACHINE, not one below the open key, and ignores
  // case too.
  EXPECT_TRUE(a.KeyExists("SOFTWARE\\KELDOR\\DNC-SERVER"));
  EXPECT_EQ(b.DeleteValue("DNCTimeOUT"), kOk);
  EXPECT_FALSE(a.ValueExists("DncTimeOut"));
  // The value is gone under every spelling, so a second delete finds nothing.
  EXPECT_EQ(a.DeleteValue("DncTimeOut"), kNotFound);
}

TEST_F(SettingsTest, DeletingKeysTakesTheirSubkeys) {
  // Creating a deep path makes every missing key above it, so A and B exist with no values of
  // their own.
  for (const char* path :
       {"SOFTWARE\\Test\\A\\B\\C", "SOFTWARE\\Test\\A\\B2", "SOFTWARE\\Test\\Z"}) {
    TRegistrySettings s;
    ASSERT_EQ(s.OpenKey(path, true), kOk) << path;
    ASSERT_EQ(s.WriteString("Name", path), kOk) << path;
  }
  TRegistrySettings a;
  // a stays open on B to show what a handle sees once its key is deleted.
  ASSERT_EQ(a.OpenKey("SOFTWARE\\Test\\A\\B", false), kOk);
  TRegistrySettings s;
  ASSERT_EQ(s.OpenKey("SOFTWARE\\Test\\A", false), kOk);
  std::vector<std::string> names;
  // Only direct subkeys are listed; C, under B, is not.
  ASSERT_EQ(s.GetKeyNames(names), kOk);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "B2"}));

  // The lower-cased path deletes B with its whole subtree and leaves its sibling B2.
  EXPECT_EQ(s.DeleteKey("software\\test\\a\\b"), kOk);
  EXPECT_FALSE(s.KeyExists("SOFTWARE\\Test\\A\\B\\C"));
  EXPECT_FALSE(s.KeyExists("SOFTWARE\\Test\\A\\B"));
  EXPECT_TRUE(s.KeyExists("SOFTWARE\\Test\\A\\B2"));
  ASSERT_EQ(s.GetKeyNames(names), kOk);
  EXPECT_EQ(names, std::vector<std::string>{"B2"});
  // A key open elsewhere while it was deleted.
  EXPECT_EQ(a.WriteString("Name", "x"), static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(a.ReadString("Name", "gone"), "gone");

  EXPECT_EQ(s.DeleteKey("SOFTWARE\\Test\\Missing"), kNotFound);
  // An empty path is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(s.DeleteKey(""), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // Deleting Test takes Z with it but leaves its parent SOFTWARE.
  EXPECT_EQ(s.DeleteKey("SOFTWARE\\Test"), kOk);
  EXPECT_FALSE(s.KeyExists("SOFTWARE\\Test\\Z"));
  EXPECT_TRUE(s.KeyExists("SOFTWARE"));
}

TEST_F(SettingsTest, DamagedKeyFileGivesDefaultsAndBadDb) {
  TRegistrySettings s;
  ASSERT_EQ(s.OpenKey(kServerKey, true), kOk);
  ASSERT_EQ(s.WriteInteger("DncTimeOut", 30), kOk);
  const std::string file =
      Store("hkey_local_machine/software/keldor/dnc-server/kd_udp_dnc_server.reg");
  const std::string damaged =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n"
      "\"DncTimeOut\"=dword:00zz001e\n";
  WriteFile(file, damaged);

  ::testing::internal::CaptureStderr();
  // A read of a damaged file gives its default, sets kBadDb and prints the file and line on
  // stderr, which is captured here to check it.
  EXPECT_EQ(s.ReadInteger("DncTimeOut", 500), 500);
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.LastError(), kBadDb);
  EXPECT_NE(message.find(file + ", line 4:"), std::string::npos) << message;

  ::testing::internal::CaptureStderr();
  // The write is refused too, and the damaged file stays byte for byte as it was.
  EXPECT_EQ(s.WriteInteger("DncTimeOut", 60), kBadDb);
  EXPECT_FALSE(s.ValueExists("DncTimeOut"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(file), damaged);
}

// ---- import and export ---------------------------------------------------------------------

// A server key and a driver service key as exported on a Windows installation, in pieces so
// that each encoding can be put together byte by byte. The log file name holds an o-umlaut and
// a sharp s; the service key the string types that exports write as hex.
constexpr char kExportHead[] =
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\r\n"
    "\"ServerExeName\"=\"C:\\\\KELDOR\\\\BIN\\\\DNCUDP.EXE\"\r\n"
    "\"LanguageExtension\"=\"DEU\"\r\n"
    "\"TraceFlags\"=dword:00000003\r\n"
    "\"DncTimeOut\"=dword:000001f4\r\n"
    "\"LogFile\"=\"C:\\\\Temp\\\\Gr";  // ... umlaut, sharp s ...
// Head and middle meet inside the LogFile name so each case can insert its own bytes for o-umlaut
// and sharp s. These are C3 B6 C3 9F in UTF-8, F6 00 DF 00 in UTF-16LE and F6 DF in Windows-1252.
constexpr char kExportMiddle[] =
    "e.log\"\r\n"
    "@=\"UDP\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\\Hosts]\r\n"
    "\"Count\"=dword:00000002\r\n"
    "\"Module1\"=hex:c0,a8,00,0a\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KDMEMDRV]\r\n"
    "\"Type\"=dword:00000001\r\n"
    "\"Start\"=dword:00000003\r\n"
    "\"ErrorControl\"=dword:00000001\r\n";
// "drivers\KD.SYS" and the list "PnP": UTF-16LE in version 5 exports, 8-bit in REGEDIT4 ones.
constexpr char kExportStrings5[] =
    "\"ImagePath\"=hex(2):64,00,72,00,69,00,76,00,65,00,72,00,73,00,5c,00,4b,00,44,00,\\\r\n"
    "  2e,00,53,00,59,00,53,00,00,00\r\n"
    "\"DependOnGroup\"=hex(7):50,00,6e,00,50,00,00,00,00,00\r\n";
// REGEDIT4 holds these strings as 8-bit bytes, each ended by one 00, with the list "PnP" ended by
// two.
constexpr char kExportStrings4[] =
    "\"ImagePath\"=hex(2):64,72,69,76,65,72,73,5c,4b,44,2e,53,59,53,00\r\n"
    "\"DependOnGroup\"=hex(7):50,6e,50,00,00\r\n";
// hex(b) is a REG_QWORD of 8 little-endian bytes, here the value 2 to the 32nd.
constexpr char kExportTail[] =
    "\"Timestamp\"=hex(b):00,00,00,00,01,00,00,00\r\n"
    "\"DisplayName\"=\"KDMEMDRV\"\r\n"
    "\r\n";

// Version 5 files open with this line; REGEDIT4 files open with "REGEDIT4" instead.
constexpr char kVersion5[] = "Windows Registry Editor Version 5.00\r\n";

TEST_F(SettingsTest, ImportsAWindowsExportInEveryEncoding) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // text5 is the UTF-8 body of the two UTF-8 cases; the UTF-16 and REGEDIT4 cases put their own
  // bytes together.
  const std::string text5 = std::string(kExportHead) + "\xC3\xB6\xC3\x9F" + kExportMiddle +
                            kExportStrings5 + kExportTail;
  const Case cases[] = {
      {"UTF-16LE with BOM, as regedit writes it",
       "\xFF\xFE" + Le(kVersion5) + Le(kExportHead) + std::string("\xF6\x00\xDF\x00", 4) +
           Le(kExportMiddle) + Le(kExportStrings5) + Le(kExportTail)},
      {"UTF-8 with BOM and CRLF", "\xEF\xBB\xBF" + std::string(kVersion5) + text5},
      {"UTF-8 with LF", Lf(kVersion5 + text5)},
      {"REGEDIT4 in Windows-1252", "REGEDIT4\r\n" + std::string(kExportHead) + "\xF6\xDF" +
                                       kExportMiddle + kExportStrings4 + kExportTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a null subkey, RegDeleteTreeA empties HKEY_LOCAL_MACHINE, so each case starts from an
    // empty store.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, nullptr);
    {
      // Values the file does not name stay.
      TRegistrySettings s;
      ASSERT_EQ(s.OpenKey(kServerKey, true), kOk);
      ASSERT_EQ(s.WriteString("Keep", "me"), kOk);
    }
    RegFileError error;
    ASSERT_EQ(RegImportText(c.bytes, "udp.reg", &error), kOk) << error.Text();

    TRegistrySettings s;
    ASSERT_EQ(s.OpenKeyReadOnly(kServerKey), kOk);
    EXPECT_EQ(s.ReadString("ServerExeName"), "C:\\KELDOR\\BIN\\DNCUDP.EXE");
    EXPECT_EQ(s.ReadString("LanguageExtension"), "DEU");
    EXPECT_EQ(s.ReadInteger("TraceFlags"), 3);
    EXPECT_EQ(s.ReadInteger("DncTimeOut"), 500);
    // The name reads back in UTF-8 whatever encoding the file had.
    EXPECT_EQ(s.ReadString("LogFile"), "C:\\Temp\\Gr\xC3\xB6\xC3\x9F" "e.log");
    EXPECT_EQ(s.ReadString(""), "UDP");
    // Import merges, so "Keep", which the file does not name, survives.
    EXPECT_EQ(s.ReadString("Keep"), "me");
    ASSERT_EQ(s.OpenKeyReadOnly(std::string(kServerKey) + "\\Hosts"), kOk);
    EXPECT_EQ(s.ReadInteger("Count"), 2);
    EXPECT_EQ(s.ReadBinary("Module1"), (std::vector<uint8_t>{0xc0, 0xa8, 0x00, 0x0a}));
    ASSERT_EQ(s.OpenKeyReadOnly(kServiceKey), kOk);
    EXPECT_EQ(s.ReadInteger("Start"), 3);
    EXPECT_EQ(s.ReadString("ImagePath"), "drivers\\KD.SYS");
    // Raw reads through the ANSI call. The expandable string comes back as 8-bit text with one
    // NUL, 15 bytes, and the multi-string as "PnP" with two.
    EXPECT_EQ(Raw(kServiceKey, "ImagePath"),
              std::make_pair(REG_EXPAND_SZ, std::string("drivers\\KD.SYS\0", 15)));
    EXPECT_EQ(Raw(kServiceKey, "DependOnGroup"),
              std::make_pair(REG_MULTI_SZ, std::string("PnP\0\0", 5)));
    EXPECT_EQ(Raw(kServiceKey, "Timestamp"),
              std::make_pair(REG_QWORD, std::string("\0\0\0\0\1\0\0\0", 8)));
    // The store keeps the string types as exports hold them, whatever the file's encoding.
    EXPECT_EQ(ReadFile(Store("hkey_local_machine/system/currentcontrolset/services/kdmemdrv.reg")),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KDMEMDRV]\n"
              "\"Type\"=dword:00000001\n"
              "\"Start\"=dword:00000003\n"
              "\"ErrorControl\"=dword:00000001\n"
              "\"ImagePath\"=hex(2):64,00,72,00,69,00,76,00,65,00,72,00,73,00,5c,00,4b,00,44,00,"
              "2e,00,53,00,59,00,53,00,00,00\n"
              "\"DependOnGroup\"=hex(7):50,00,6e,00,50,00,00,00,00,00\n"
              "\"Timestamp\"=hex(b):00,00,00,00,01,00,00,00\n"
              "\"DisplayName\"=\"KDMEMDRV\"\n\n");
  }
}

// The tree that the export tests write, made through the settings class and one import.
void MakeExportTree() {
  // An ASSERT in a void helper returns only from the helper. The caller wraps it in
  // ASSERT_NO_FATAL_FAILURE so the test stops as well.
  TRegistrySettings s;
  ASSERT_EQ(s.OpenKey(kServerKey, true), kOk);
  ASSERT_EQ(s.WriteString("ServerExeName", "C:\\KELDOR\\BIN\\DNCUDP.EXE"), kOk);
  // The quotes must come out escaped as \" in the export.
  ASSERT_EQ(s.WriteString("Title", "say \"hi\""), kOk);
  ASSERT_EQ(s.WriteString("LogFile", "Gr\xC3\xB6\xC3\x9F" "e.log"), kOk);
  ASSERT_EQ(s.WriteInteger("DncTimeOut", 500), kOk);
  std::vector<uint8_t> blob;
  // These 30 bytes, 0 to 29, are more than one export line holds, which forces a continuation
  // line.
  for (uint8_t b = 0; b < 30; ++b) blob.push_back(b);
  ASSERT_EQ(s.WriteBinary("Blob", blob), kOk);
  ASSERT_EQ(s.WriteString("", "UDP"), kOk);
  ASSERT_EQ(s.OpenKey(std::string(kServerKey) + "\\Hosts", true), kOk);
  ASSERT_EQ(s.WriteBool("Routing", true), kOk);
  ASSERT_EQ(s.OpenKey("SOFTWARE\\KELDOR\\DNC-Server\\Kd_Echo_Server", true), kOk);
  RegFileError error;
  // The expandable string comes in by import, and the export must write it back as hex(2).
  ASSERT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\Kd_Echo_Server]\n"
                          "\"Path\"=hex(2):43,00,3a,00,00,00\n",
                          "echo.reg", &error),
            kOk)
      << error.Text();
  // SOFTWARE\Other lies beside KELDOR, so the export must leave it out and the deletions below
  // must spare it.
  ASSERT_EQ(s.OpenKey("SOFTWARE\\Other", true), kOk);  // outside the exported tree
}

// Keys depth first in name order (kd_echo... before kd_udp...), values in stored order, hex
// data broken before column 80 as exports do.
constexpr char kExportedTree[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\Kd_Echo_Server]\n"
    "\"Path\"=hex(2):43,00,3a,00,00,00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n"
    "\"ServerExeName\"=\"C:\\\\KELDOR\\\\BIN\\\\DNCUDP.EXE\"\n"
    "\"Title\"=\"say \\\"hi\\\"\"\n"
    "\"LogFile\"=\"Gr\xC3\xB6\xC3\x9F" "e.log\"\n"
    "\"DncTimeOut\"=dword:000001f4\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d\n"
    "@=\"UDP\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER\\Hosts]\n"
    "\"Routing\"=dword:00000001\n"
    "\n";

TEST_F(SettingsTest, ExportWritesTheKeyTreeAndImportsBack) {
  ASSERT_NO_FATAL_FAILURE(MakeExportTree());
  std::string utf8;
  RegFileError error;
  // The key path matches without regard to case, while the export spells each key as stored.
  ASSERT_EQ(RegExportText("software\\keldor", RegFileEncoding::kUtf8, utf8, &error), kOk)
      << error.Text();
  // "Blob"=hex: is 11 characters and 22 bytes of "xx," add 66, so with the backslash the first
  // line is 78 characters. The next byte would pass column 80, so 16 to 1d go on an indented line.
  EXPECT_EQ(utf8, kExportedTree);

  std::string utf16;
  ASSERT_EQ(RegExportText("SOFTWARE\\KELDOR", RegFileEncoding::kUtf16Le, utf16, &error), kOk);
  // The UTF-16 form starts with the FF FE byte-order mark, then "Wind" in two-byte units: 2 + 4×2
  // = 10 bytes.
  EXPECT_EQ(utf16.substr(0, 10), std::string("\xFF\xFEW\0i\0n\0d\0", 10));
  // This finds the end of "5.00", a blank line and the first section's bracket, each line ended by
  // CR LF in UTF-16LE.
  EXPECT_NE(utf16.find(std::string("0\0\r\0\n\0\r\0\n\0[\0", 12)), std::string::npos)
      << "CRLF line ends";
  // In UTF-16, o-umlaut and sharp s are single units, F6 00 and DF 00.
  EXPECT_NE(utf16.find(std::string("G\0r\0\xF6\0\xDF\0e\0", 10)), std::string::npos);

  // Each export brings the tree back after it was deleted.
  for (const std::string* exported : {&utf8, &utf16}) {
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\KELDOR"), kOk);
    ASSERT_EQ(RegImportText(*exported, "tree.reg", &error), kOk) << error.Text();
    std::string again;
    ASSERT_EQ(RegExportText("SOFTWARE\\KELDOR", RegFileEncoding::kUtf8, again, &error), kOk);
    EXPECT_EQ(again, kExportedTree);
  }
  TRegistrySettings s;
  EXPECT_TRUE(s.KeyExists("SOFTWARE\\Other"));

  // To a file, replacing what was there.
  char dir[] = "/tmp/registry_export.XXXXXX";
  // mkdtemp gives a directory outside the registry root, which is removed by hand at the end.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/keldor.reg";
  // The "old" content shows that RegExportFile replaces the file instead of appending to it.
  WriteFile(file, "old");
  ASSERT_EQ(RegExportFile("SOFTWARE\\KELDOR", file, RegFileEncoding::kUtf8, &error), kOk);
  EXPECT_EQ(ReadFile(file), kExportedTree);
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\KELDOR"), kOk);
  ASSERT_EQ(RegImportFile(file, &error), kOk) << error.Text();
  EXPECT_TRUE(s.KeyExists(std::string(kServerKey) + "\\Hosts"));
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(SettingsTest, ExportAndImportFailuresNameTheirObject) {
  RegFileError error;
  std::string bytes;
  // A missing key fails with kNotFound and a message naming the full key path.
  EXPECT_EQ(RegExportText("SOFTWARE\\Missing", RegFileEncoding::kUtf8, bytes, &error), kNotFound);
  EXPECT_EQ(error.Text(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing: no such key");
  {
    TRegistrySettings s;
    ASSERT_EQ(s.OpenKey("SOFTWARE\\Present", true), kOk);
  }
  const std::string noDir = ns_.RegistryDir() + "/no/such/dir/out.reg";
  // A missing directory turns ENOENT into its Win32 code, with the path in error.file.
  EXPECT_EQ(RegExportFile("SOFTWARE\\Present", noDir, RegFileEncoding::kUtf8, &error),
            static_cast<LONG>(ErrnoToWin32(ENOENT)));
  EXPECT_EQ(error.file, noDir);
  EXPECT_EQ(RegImportFile(noDir, &error), static_cast<LONG>(ErrnoToWin32(ENOENT)));
  EXPECT_EQ(error.file, noDir);
  EXPECT_EQ(error.line, 0u);
}

TEST_F(SettingsTest, ImportDeletesKeysAndValues) {
  // Each key gets X, Y and a default value, so each deletion can be told apart.
  for (const char* path :
       {"SOFTWARE\\Test\\A", "SOFTWARE\\Test\\A\\Sub\\Deep", "SOFTWARE\\Test\\B"}) {
    TRegistrySettings s;
    ASSERT_EQ(s.OpenKey(path, true), kOk);
    ASSERT_EQ(s.WriteString("X", "x"), kOk);
    ASSERT_EQ(s.WriteString("Y", "y"), kOk);
    ASSERT_EQ(s.WriteString("", "default"), kOk);
  }
  RegFileError error;
  // "[-key]" deletes a key with its subtree, "name"=- deletes a value and @=- the default value.
  // "x" removes "X" because names ignore case. Removing a missing value or key is no error.
  ASSERT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n"
                          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\A\\Sub]\n\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\A]\n"
                          "\"x\"=-\n"
                          "@=-\n"
                          "\"Missing\"=-\n\n"
                          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\NotThere]\n\n"
                          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\B]\n\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\B\\New]\n"
                          "\"V\"=\"1\"\n",
                          "deletions.reg", &error),
            kOk)
      << error.Text();
  TRegistrySettings s;
  // Sub went with its child Deep, while A itself stayed.
  EXPECT_FALSE(s.KeyExists("SOFTWARE\\Test\\A\\Sub\\Deep"));
  EXPECT_FALSE(s.KeyExists("SOFTWARE\\Test\\A\\Sub"));
  ASSERT_EQ(s.OpenKeyReadOnly("SOFTWARE\\Test\\A"), kOk);
  std::vector<std::string> names;
  ASSERT_EQ(s.GetValueNames(names), kOk);
  EXPECT_EQ(names, std::vector<std::string>{"Y"});
  // B was deleted with its values and came back with its new subkey only.
  ASSERT_EQ(s.OpenKeyReadOnly("SOFTWARE\\Test\\B"), kOk);
  ASSERT_EQ(s.GetValueNames(names), kOk);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(s.OpenKeyReadOnly("SOFTWARE\\Test\\B\\New"), kOk);
  EXPECT_EQ(s.ReadString("V"), "1");
}

TEST_F(SettingsTest, FaultyImportChangesNothingAndNamesFileAndLine) {
  // Lines 1-5 are sound and would change First.A; the fault comes later.
  const std::string good =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\First]\r\n"
      "\"A\"=\"1\"\r\n\r\n";
  const std::string second = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Second]\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    size_t line;
  };
  const Case cases[] = {
      {"unknown escape", good + second + "\"B\"=\"a\\qb\"\r\n", 7},
      {"a key of another root", good + "[HKEY_CURRENT_USER\\Software\\X]\r\n", 6},
      {"a key without a root", good + "[SOFTWARE\\X]\r\n", 6},
      {"no version line", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\First]\r\n", 1},
      {"the root deleted", good + "[-HKEY_LOCAL_MACHINE]\r\n", 6},
      {"dword of nine digits", good + second + "\"B\"=dword:000000001\r\n", 7},
      {"hex(4) of three bytes", good + second + "\"B\"=hex(4):01,02,03\r\n", 7},
      {"empty key name", good + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\X]\r\n", 6},
      {"key line not closed", good + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\r\n", 6},
      {"a value under a deleted key",
       good + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\First]\r\n\"A\"=\"2\"\r\n", 7},
      {"hex continued past the end", good + second + "\"B\"=hex:01,\\\r\n", 7},
      {"odd UTF-16 length", "\xFF\xFE" + Le(good) + "[", 6},
      {"unpaired UTF-16 surrogate", "\xFF\xFE" + Le(good) + std::string("\x00\xD8[\0", 4), 6},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0W", 4), 1},
      {"a string as hex holding a line break", good + second + "\"B\"=hex(1):41,00,0a,00,00,00\r\n",
       7},
      // A CR inside quotes stays on its line; the store cannot keep it, so nothing is imported.
      {"a value name holding a line break", good + second + "\"B\r\"=\"x\"\r\n", 7},
      {"a string holding a line break", good + second + "\"B\"=\"x\ry\"\r\n", 7},
      {"a deleted value's name holding a line break", good + second + "\"B\r\"=-\r\n", 7},
      {"the only section faulty",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\Test\\Second]\n\"x\ry\"=\"1\"\n", 4},
  };
  TRegistrySettings s;
  ASSERT_EQ(s.OpenKey("SOFTWARE\\Test\\First", true), kOk);
  // A is set to "0" so that any part of an import taking effect would show as "1".
  ASSERT_EQ(s.WriteString("A", "0"), kOk);
  for (const Case& c : cases) {
    RegFileError error;
    EXPECT_EQ(RegImportText(c.bytes, "settings.reg", &error), kBadDb) << c.what;
    EXPECT_EQ(error.file, "settings.reg") << c.what;
    EXPECT_EQ(error.line, c.line) << c.what << ": " << error.Text();
    // Text() must begin with "settings.reg, line N: ".
    EXPECT_EQ(error.Text().rfind("settings.reg, line " + std::to_string(c.line) + ": ", 0), 0u)
        << c.what << ": " << error.Text();
    EXPECT_EQ(s.ReadString("A"), "0") << c.what;
    EXPECT_FALSE(s.KeyExists("SOFTWARE\\Test\\Second")) << c.what;
  }
}

TEST_F(SettingsTest, ImportStopsBeforeWritingIntoADamagedKey) {
  TRegistrySettings s;
  ASSERT_EQ(s.OpenKey("SOFTWARE\\Test\\Damaged", true), kOk);
  ASSERT_EQ(s.OpenKey("SOFTWARE\\Test\\First", true), kOk);
  ASSERT_EQ(s.WriteString("A", "0"), kOk);
  const std::string damaged = Store("hkey_local_machine/software/test/damaged.reg");
  WriteFile(damaged, "garbage\n");

  const std::string first =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\First]\n"
      "\"A\"=\"1\"\n\n";
  RegFileError error;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RegImportText(first + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Damaged\\Child]\n",
                          "fix.reg", &error),
            kBadDb);
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.line, 6u);
  EXPECT_NE(error.message.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Damaged is damaged"),
            std::string::npos)
      << error.message;
  // stderr names the line of the damaged store file, while error names the line of the imported
  // text.
  EXPECT_NE(message.find(damaged + ", line 1:"), std::string::npos) << message;
  EXPECT_EQ(s.ReadString("A"), "0");
  EXPECT_EQ(ReadFile(damaged), "garbage\n");

  // Deleting the damaged key first lets the same file through.
  ::testing::internal::CaptureStderr();  // the deletion still reads the damaged file
  // Deleting Damaged earlier in the same text removes its unreadable file, so the Child section
  // can be written and First.A becomes "1".
  EXPECT_EQ(RegImportText(first +
                              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Damaged]\n\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Damaged\\Child]\n",
                          "fix.reg", &error),
            kOk)
      << error.Text();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.ReadString("A"), "1");
  EXPECT_TRUE(s.KeyExists("SOFTWARE\\Test\\Damaged\\Child"));
}

TEST_F(SettingsTest, TwoProcessesImportingAndWritingOneKeyLoseNothing) {
  constexpr int kValues = 40;
  {
    TRegistrySettings s;
    ASSERT_EQ(s.OpenKey(kServerKey, true), kOk);
  }
  // One process imports a file of one section per value; the other writes through the settings
  // class; both rewrite one shared value as they go.
  std::string file = "Windows Registry Editor Version 5.00\n\n";
  // i % 10 is one digit, so "0000000" plus it makes the eight hex digits of a dword: Imported12
  // becomes dword:00000002.
  for (int i = 0; i < kValues; ++i) {
    file += "[HKEY_LOCAL_MACHINE\\" + std::string(kServerKey) + "]\n\"Imported" +
            std::to_string(i) + "\"=dword:0000000" + std::to_string(i % 10) +
            "\n\"Shared\"=\"import\"\n\n";
  }
  // Each child closes its own copy of the write end and reads until end of file. That comes only
  // when the parent has closed its copy too, so both children start together. A child keeping its
  // write end would never see the end.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  auto waitAtGate = [&] {
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) > 0) {
    }
  };
  // The importer exits 2 on a failed import; the writer exits 3, 4 or 5 depending on which step
  // failed.
  const pid_t importer = ForkChild([&] {
    waitAtGate();
    return RegImportText(file, "many.reg", nullptr) == kOk ? 0 : 2;
  });
  const pid_t writer = ForkChild([&] {
    waitAtGate();
    TRegistrySettings s;
    if (s.OpenKey(kServerKey, false) != kOk) return 3;
    for (int i = 0; i < kValues; ++i) {
      if (s.WriteInteger("Written" + std::to_string(i), i) != kOk) return 4;
      if (s.WriteString("Shared", "writer") != kOk) return 5;
    }
    return 0;
  });
  // Closing both ends here opens the gate, only after both children exist.
  close(gate[0]);
  close(gate[1]);
  EXPECT_EQ(WaitChild(importer), 0);
  EXPECT_EQ(WaitChild(writer), 0);

  TRegistrySettings s;
  ASSERT_EQ(s.OpenKeyReadOnly(kServerKey), kOk);
  // A value lost by either process would read as -1.
  for (int i = 0; i < kValues; ++i) {
    EXPECT_EQ(s.ReadInteger("Imported" + std::to_string(i), -1), i % 10) << i;
    EXPECT_EQ(s.ReadInteger("Written" + std::to_string(i), -1), i) << i;
  }
  const std::string shared = s.ReadString("Shared");
  // Shared may hold either process's last write; only that it holds one of them is checked.
  EXPECT_TRUE(shared == "import" || shared == "writer") << shared;
}

}  // namespace

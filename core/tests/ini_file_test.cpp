// The INI facility: sections and keys in file order, the reading rules of the profile functions,
// the written text, and saving beside or over a file.
#include "core/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"

namespace {

// The sample mixes CRLF and LF line endings. It holds lines the reader must skip: a key before any
// section, comment lines, a line with no '=' and a blank line. It holds repeated keys and section
// names, an empty section, an unclosed header and a header containing ']'.
const char* const kSample =
    "\xEF\xBB\xBF"
    "stray=before any section\r\n"
    "; a comment\r\n"
    "[Zeta]\r\n"
    "Key = value with blanks  \r\n"
    "  Indented=own key\r\n"
    "semi=a ; not a comment\r\n"
    "quoted=\"  kept blanks \"\r\n"
    "single='x'\r\n"
    "half=\"open\r\n"
    "dup=first\r\n"
    "DUP=second\r\n"
    "no equals sign here\r\n"
    "# hash comment=ignored\r\n"
    "empty=\r\n"
    "eq=a=b\r\n"
    "\r\n"
    "[ Alpha ]\n"
    "k=alpha one\n"
    "[Empty]\n"
    "[zeta]\n"
    "dup=second zeta section\n"
    "other=only here\n"
    "[Open header\n"
    "k=open\n"
    "[a]b]\n"
    "k=bracket\n";

TEST(IniFile, SectionsInFileOrderWithDuplicatesAndEmptyOnes) {
  TIniFile ini;
  ini.Parse(kSample);
  // Names keep their file order and case, so "Zeta" and "zeta" both appear. Blanks inside the
  // brackets are trimmed. An unclosed header still names a section. Only the last ']' closes a
  // header, which turns "[a]b]" into "a]b".
  std::vector<std::string> expected = {"Zeta", "Alpha", "Empty", "zeta", "Open header", "a]b"};
  EXPECT_EQ(ini.ReadSections(), expected);
  ASSERT_EQ(ini.SectionCount(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ini.SectionName(i), expected[i]);
  // An index one past the last section gives an empty name rather than failing.
  EXPECT_EQ(ini.SectionName(expected.size()), "");
}

// One ReadString probe: the section and key as asked, and the text that must come back.
struct Lookup {
  const char* section;
  const char* key;
  const char* expected;  // "<def>" when the default comes back
};

TEST(IniFile, ReadStringByName) {
  TIniFile ini;
  ini.Parse(kSample);
  const Lookup cases[] = {
      {"Zeta", "Key", "value with blanks"},
      {"ZETA", "key", "value with blanks"},  // names compare case-insensitively
      {"Zeta", "Indented", "own key"},       // no continuation lines
      {"Zeta", "semi", "a ; not a comment"}, // no inline comments
      {"Zeta", "quoted", "  kept blanks "},  // one pair of quotes removed
      {"Zeta", "single", "x"},
      {"Zeta", "half", "\"open"},            // unmatched quote stays
      {"Zeta", "dup", "first"},              // first of two equal keys
      {"Zeta", "other", "<def>"},            // only in the second "zeta": the first one counts
      {"Zeta", "empty", ""},
      {"Zeta", "eq", "a=b"},
      {"Zeta", "# hash comment", "<def>"},
      {"Zeta", "no equals sign here", "<def>"},
      {"Zeta", "stray", "<def>"},
      {"Alpha", "k", "alpha one"},
      {"Open header", "k", "open"},
      {"a]b", "k", "bracket"},
      {"Empty", "k", "<def>"},
      {"Missing", "k", "<def>"},
  };
  // Every lookup passes "<def>" as the default, so a missing key can be told apart from a present
  // but empty value such as "empty=".
  for (const Lookup& c : cases) {
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected)
        << c.section << " / " << c.key;
  }
}

TEST(IniFile, ReadStringAtReachesEachSectionOfARepeatedName) {
  TIniFile ini;
  ini.Parse(kSample);
  EXPECT_EQ(ini.ReadStringAt(0, "dup", "<def>"), "first");
  // ReadStringAt counts sections in ReadSections order. Index 3 is the second "zeta", which
  // ReadString by name never reaches. Index 2 is the empty section and 6 is one past the last.
  EXPECT_EQ(ini.ReadStringAt(3, "dup", "<def>"), "second zeta section");
  EXPECT_EQ(ini.ReadStringAt(3, "other", "<def>"), "only here");
  EXPECT_EQ(ini.ReadStringAt(2, "k", "<def>"), "<def>");
  EXPECT_EQ(ini.ReadStringAt(6, "k", "<def>"), "<def>");
}

TEST(IniFile, LoadTellsMissingFromUnreadable) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  TIniFile ini;
  std::string path = dir.Write("a.ini", "[S]\nk=v\n");
  EXPECT_EQ(ini.Load(path), TIniFile::TLoadResult::Loaded);
  EXPECT_EQ(ini.ReadString("s", "K", ""), "v");

  // A failed Load drops what an earlier Load read, so the count falls to 0.
  EXPECT_EQ(ini.Load(dir.Path("none.ini")), TIniFile::TLoadResult::Missing);
  EXPECT_EQ(ini.SectionCount(), 0u);
  // An empty path is also reported as Missing, not Unreadable.
  EXPECT_EQ(ini.Load(""), TIniFile::TLoadResult::Missing);

  // The file is reloaded so the next check shows that an Unreadable result also clears the
  // sections.
  ini.Load(path);
  // dir.Path("") names the temporary directory itself. The path exists but cannot be read as a
  // file, so the result differs from Missing.
  EXPECT_EQ(ini.Load(dir.Path("")), TIniFile::TLoadResult::Unreadable);  // a directory
  EXPECT_EQ(ini.SectionCount(), 0u);
}

TEST(IniFile, TextOfWrittenSections) {
  TIniFile ini;
  size_t first = 0, second = 0;
  // AddSection hands back the new section's index through its second argument. A repeated name
  // still makes a new section, here at index 1.
  ASSERT_TRUE(ini.AddSection("C1A2", first));
  ASSERT_TRUE(ini.WriteStringAt(first, "Id", "3"));
  // A value with blanks at either end is written inside quotes, so the reader's trimming does not
  // lose them.
  ASSERT_TRUE(ini.WriteStringAt(first, "Name", " padded "));
  ASSERT_TRUE(ini.WriteStringAt(first, "Id", "4"));  // replaces, keeps the key's place
  ASSERT_TRUE(ini.AddSection("C1A2", second));        // a second section of the same name
  // A value that already starts and ends with quotes gets another pair. Reading removes only one
  // pair, giving the value back.
  ASSERT_TRUE(ini.WriteStringAt(second, "q", "\"quoted\""));
  // WriteString by name makes "New" at the end when no section matches. The next call finds it
  // again case-insensitively.
  ASSERT_TRUE(ini.WriteString("New", "k", "plain"));
  ASSERT_TRUE(ini.WriteString("new", "k2", ""));     // into the section just made
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  // Text writes sections in order, with one blank line between sections and none after the last.
  // Each key is written as key=value with no blanks around '='.
  EXPECT_EQ(ini.Text(),
            "[C1A2]\n"
            "Id=4\n"
            "Name=\" padded \"\n"
            "\n"
            "[C1A2]\n"
            "q=\"\"quoted\"\"\n"
            "\n"
            "[New]\n"
            "k=plain\n"
            "k2=\n");

  // Parsing the written text must give back the same sections and values, which checks quoting and
  // section order together.
  TIniFile back;
  back.Parse(ini.Text());
  EXPECT_EQ(back.ReadSections(), ini.ReadSections());
  EXPECT_EQ(back.ReadStringAt(0, "Name", ""), " padded ");
  EXPECT_EQ(back.ReadStringAt(1, "q", ""), "\"quoted\"");
  EXPECT_EQ(back.ReadStringAt(2, "k2", "<def>"), "");
}

TEST(IniFile, RefusesTextThatWouldChangeTheFileStructure) {
  struct Case {
    const char* what;
    std::string section, key, value;
  };
  const Case cases[] = {
      {"line feed in a section name", "C1\nA2", "Id", "1"},
      {"carriage return in a value", "S", "Name", "a\rb"},
      {"line feed in a value", "S", "Name", "x\n[C9A9]"},
      {"zero byte in a value", "S", "Name", std::string("a\0b", 3)},
      {"'=' in a key", "S", "a=b", "1"},
      {"key starting with '['", "S", "[k", "1"},
      {"key starting with ';'", "S", ";k", "1"},
      {"empty key", "S", "", "1"},
      {"empty section name", "", "k", "1"},
      {"blank at the end of a section name", "S ", "k", "1"},
  };
  // Each rejected write must also leave the object without sections, so a failed check never
  // creates an empty section as a side effect.
  for (const Case& c : cases) {
    TIniFile ini;
    EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value)) << c.what;
    EXPECT_EQ(ini.SectionCount(), 0u) << c.what;
  }
  TIniFile ini;
  size_t index = 0;
  // WriteStringAt makes no sections, so index 0 of an empty object fails.
  EXPECT_FALSE(ini.WriteStringAt(0, "k", "v"));  // no such section
  EXPECT_FALSE(ini.AddSection("a\nb", index));
}

TEST(IniFile, SaveKeepsTheModeOfAReplacedFileAndMakesABackup) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::string path = dir.Write("h.ini", "old\n");
  // A non-default mode is set first, so the check below shows that Save carries the old file's
  // mode over to the new file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  TIniFile ini;
  ASSERT_TRUE(ini.WriteString("S", "k", "v"));
  // With a backup path, the old contents end up in h.BAK and the new text replaces h.ini.
  ASSERT_TRUE(ini.Save(path, dir.Path("h.BAK")));
  EXPECT_EQ(ReadFile(path), "[S]\nk=v\n");
  EXPECT_EQ(ReadFile(dir.Path("h.BAK")), "old\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Saving into a missing directory and saving to an empty path both fail.
  EXPECT_FALSE(ini.Save(dir.Path("no/such/dir.ini")));
  EXPECT_FALSE(ini.Save(""));
  // Nothing but the two files: no temporary file is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path(""))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

}  // namespace

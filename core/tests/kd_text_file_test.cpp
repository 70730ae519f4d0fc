// The language text file: entries between quotes, every escape, the load states and the size
// limit, the double-byte rule of ".CHN" files, Int and Bool, and the writer's header line,
// escapes, numbering and round trips. Expected texts and file bytes are written out by hand.
#include "core/kd_text_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A private directory per test.
class TextFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX inside the buffer, so tmpl then holds the name of the
  // directory it made. A null result stops the test.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kd_text_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    mDir = tmpl;
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  std::string PathOf(const std::string& name) const { return (mDir / name).string(); }

  // Binary mode writes the bytes exactly as given, so CR, zero and 8-bit bytes reach the file
  // unchanged. It returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = PathOf(name);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Reads the whole file byte for byte. A missing file gives an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path mDir;
};

// Builds a string from byte values, so bytes above 0x7F can be listed without escape sequences.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// All entries of a file as strings.
std::vector<std::string> Entries(const TKDTextFile& file) {
  // The index stays below GetCount, so the placeholder texts returned for out-of-range indexes are
  // never collected.
  std::vector<std::string> out;
  for (uint16_t i = 0; i < file.GetCount(); ++i) out.emplace_back(file[i]);
  return out;
}

// A fixed date makes the writer's header line predictable. kHeader0503 is exactly the line this
// date produces.
TextFileDate March5th2024() { return TextFileDate{5, 3, 2024}; }
const std::string kHeader0503 = "*** Textdatei automatisch erweitert am 05.03.2024 ***\n";

// ---- reading -----------------------------------------------------------------------------------

TEST_F(TextFileTest, EscapedLetterAndQuoteThenEmptyEntry) {
  // The numbers stand outside the quotes and are not read. Inside the quotes, \x41 gives 'A' and
  // \' gives a double quote. The empty "" still counts as an entry, making two.
  const std::string path = Write("a.GER", "000 \"A\\x41\\'\"\n001 \"\"\n");
  TKDTextFile file(path.c_str());
  EXPECT_EQ(file.GetLoadState(), TF_LOADED);
  ASSERT_EQ(file.GetCount(), 2);
  EXPECT_EQ(std::string(file[0]), std::string("AA\""));
  EXPECT_EQ(std::string(file[1]), "");
  EXPECT_STREQ(file.GetFileName(), path.c_str());
  EXPECT_FALSE(file.IsDoubleByte());
}

TEST_F(TextFileTest, EveryEscape) {
  struct Case {
    const char* quoted;  // the text between the quotes, as it stands in the file
    std::string expected;
  };
  // A hex escape takes the next two characters, each through ToHex, where a non-digit is 0. For
  // example, "\x1g" is 1*16+0 = 0x10 and "\xg1" is 0*16+1 = 0x01.
  const std::vector<Case> cases = {
      {"\\'", "\""},
      {"\\\\", "\\"},
      {"\\a", "\x07"},
      {"\\b", "\x08"},
      {"\\f", "\x0C"},
      {"\\n", "\x0A"},
      {"\\r", "\x0D"},
      {"\\t", "\x09"},
      {"\\v", "\x0B"},
      {"\\x41", "A"},
      {"\\xfF", "\xFF"},
      {"\\xA0z", "\xA0z"},
      {"\\xg1", "\x01"},            // a non-digit counts as 0
      {"\\x1g", "\x10"},
      {"\\x4", "\x40"},             // the end counts as 0
      {"a\\x", "a"},
      {"ab\\x00cd", "ab"},          // a 0 byte ends the text
      {"a\\qb", "ab"},              // unknown escape: dropped with its character
      {"a\\", "a"},                // backslash at the end of the text
      {"x\\\\ty", "x\\ty"},         // an escaped backslash starts no escape
      {"\\\\\\x41", "\\A"},
      {"\xE4\xF6\xFC", "\xE4\xF6\xFC"},  // 8-bit bytes as they are
      {"two\nlines", "two\nlines"},
  };
  // Each case becomes one quoted entry, so entry i must equal cases[i].expected.
  std::string contents;
  for (size_t i = 0; i < cases.size(); ++i) {
    contents += std::to_string(i) + " \"" + cases[i].quoted + "\"\n";
  }
  const std::string path = Write("escapes.GER", contents);
  TKDTextFile file(path.c_str());
  ASSERT_EQ(file.GetLoadState(), TF_LOADED);
  ASSERT_EQ(file.GetCount(), cases.size());
  for (uint16_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(std::string(file[i]), cases[i].expected) << cases[i].quoted;
  }
}

// Nothing outside the quotes is read: the header line, blank lines, trailing remarks with a
// backslash or single quotes. The last entry also loads without a final line feed.
TEST_F(TextFileTest, OutsideQuotesIsIgnored) {
  const std::string path = Write("plain.GER",
                                 "*** Textdatei automatisch erweitert am 01.02.2024 ***\n"
                                 "000 \"Name :\"\n"
                                 "\n"
                                 "001 \"Status :\"   comment, a stray \\ and 'x'\n"
                                 "002 \"\"");
  TKDTextFile file(path.c_str());
  EXPECT_EQ(file.GetLoadState(), TF_LOADED);
  EXPECT_EQ(Entries(file), (std::vector<std::string>{"Name :", "Status :", ""}));
}

TEST_F(TextFileTest, LoadStates) {
  // A FIFO opens but cannot be seeked, so the loader reports a read failure, not an open failure.
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  fs::create_directory(PathOf("dir"));
  struct Case {
    const char* label;
    std::string path;
    uint8_t state;
  };
  const std::vector<Case> cases = {
      {"missing", PathOf("missing.GER"), TF_OPEN_FAILED},
      {"empty name", "", TF_OPEN_FAILED},
      {"directory", PathOf("dir"), TF_OPEN_FAILED},
      {"fifo cannot seek", PathOf("fifo"), TF_READ_FAILED},
      {"three quotes", Write("odd.GER", "000 \"a\"\n001 \"b\n"), TF_ODD_QUOTES},
      {"one quote", Write("one.GER", "\""), TF_ODD_QUOTES},
      {"65536 bytes", Write("big.GER", std::string(65536, '"')), TF_TOO_LARGE},
      {"empty file", Write("empty.GER", ""), TF_LOADED},
  };
  // Every case leaves no entries: index 0 gives "" and the name is kept as passed.
  for (const Case& c : cases) {
    TKDTextFile file(c.path.c_str());
    EXPECT_EQ(file.GetLoadState(), c.state) << c.label;
    EXPECT_EQ(file.GetCount(), 0) << c.label;
    EXPECT_STREQ(file[0], "") << c.label;
    EXPECT_STREQ(file.GetFileName(), c.path.c_str()) << c.label;
  }
  // A null name counts as an open failure.
  TKDTextFile none(nullptr);
  EXPECT_EQ(none.GetLoadState(), TF_OPEN_FAILED);
}

TEST_F(TextFileTest, LargestFileLoads) {
  // 65535 bytes: one text over the whole file, its closing quote the last byte.
  const std::string whole = "\"" + std::string(65533, 'x') + "\"";
  // Same size, the last text ending in an escape cut short.
  const std::string cut = std::string(65530, ' ') + "\"a\\x\"";
  for (const auto& [contents, expected] :
       std::vector<std::pair<std::string, std::string>>{{whole, std::string(65533, 'x')}, {cut, "a"}}) {
    ASSERT_EQ(contents.size(), 65535u);
    const std::string path = Write("max.GER", contents);
    TKDTextFile file(path.c_str());
    EXPECT_EQ(file.GetLoadState(), TF_LOADED);
    ASSERT_EQ(file.GetCount(), 1);
    EXPECT_EQ(std::string(file[0]), expected);
  }
}

TEST_F(TextFileTest, OutOfRange) {
  // Several entries can share one line. Indexes at or past GetCount, up to 65535, return "".
  const std::string path = Write("three.GER", "\"a\" \"b\" \"c\"");
  TKDTextFile file(path.c_str());
  ASSERT_EQ(file.GetCount(), 3);
  EXPECT_STREQ(file[2], "c");
  EXPECT_STREQ(file[3], "");
  EXPECT_STREQ(file[7], "");
  EXPECT_STREQ(file[65535], "");

  // A default-constructed object reports the name "NoFile" and TF_LOADED. Any index returns
  // "<TextError>" instead of the "" a loaded file gives.
  TKDTextFile none;
  EXPECT_STREQ(none.GetFileName(), "NoFile");
  EXPECT_EQ(none.GetLoadState(), TF_LOADED);
  EXPECT_EQ(none.GetCount(), 0);
  for (uint16_t index : {0, 1, 7, 65535}) EXPECT_STREQ(none[index], "<TextError>") << index;
}

TEST_F(TextFileTest, LongNameIsKeptWhole) {
  fs::path dir = mDir;
  // Six directory levels of 50 characters each push the path past 300 characters. GetFileName must
  // still return it uncut.
  for (int i = 0; i < 6; ++i) dir /= std::string(50, static_cast<char>('a' + i));
  fs::create_directories(dir);
  const std::string path = (dir / "dncudp.GER").string();
  ASSERT_GT(path.size(), 300u);
  std::ofstream(path) << "000 \"deep\"\n";
  TKDTextFile file(path.c_str());
  EXPECT_EQ(file.GetLoadState(), TF_LOADED);
  EXPECT_STREQ(file[0], "deep");
  EXPECT_EQ(std::string(file.GetFileName()), path);
}

// ---- double-byte files -------------------------------------------------------------------------

TEST_F(TextFileTest, DoubleByteFlagFromName) {
  const std::string contents = "\"x\"";
  // The flag comes from ".CHN" in the name, compared case-sensitively, and it is also set when
  // more text follows, as in ".CHN.bak".
  for (const auto& [name, expected] : std::vector<std::pair<const char*, bool>>{
           {"dncudp.CHN", true}, {"dncudp.CHN.bak", true}, {"dncudp.GER", false}, {"dncudp.chn", false}}) {
    const std::string path = Write(name, contents);
    EXPECT_EQ(TKDTextFile(path.c_str()).IsDoubleByte(), expected) << name;
  }
}

TEST_F(TextFileTest, DoubleByteCharactersHideBackslashes) {
  struct Case {
    const char* label;
    std::string contents;
    std::vector<std::string> chn;    // entries read from a .CHN file
    std::vector<std::string> other;  // the same bytes in any other file
  };
  const std::vector<Case> cases = {
      {"trail byte 0x5C before the closing quote", Bytes({'"', 0x81, 0x5C, '"'}),
       {Bytes({0x81, 0x5C})}, {Bytes({0x81})}},
      {"trail byte 0x5C before an escape", Bytes({'"', 0x81, 0x5C, '\\', 'n', '"'}),
       {Bytes({0x81, 0x5C, 0x0A})}, {Bytes({0x81, 0x5C, 'n'})}},
      {"backslash before a double-byte character", Bytes({'"', '\\', 0x81, 0x5C, 'A', '"'}),
       {"A"}, {""}},
      {"hex escape cut by a double-byte character", Bytes({'"', '\\', 'x', '4', 0x81, 0x5C, '"'}),
       {Bytes({0x40, 0x81, 0x5C})}, {Bytes({0x40})}},
      {"GBK text between ASCII", Bytes({'"', 'a', 0xD6, 0xD0, 0xCE, 0xC4, 'b', '"', ' ', '"', 0xFE, 0xFE, '"'}),
       {Bytes({'a', 0xD6, 0xD0, 0xCE, 0xC4, 'b'}), Bytes({0xFE, 0xFE})},
       {Bytes({'a', 0xD6, 0xD0, 0xCE, 0xC4, 'b'}), Bytes({0xFE, 0xFE})}},
      {"lead byte before the closing quote", Bytes({'"', 'a', 0x81, '"'}), {Bytes({'a', 0x81})},
       {Bytes({'a', 0x81})}},
      {"lead byte as the last byte of the file", Bytes({'"', 'a', '"', 0x81}), {"a"}, {"a"}},
  };
  // Each case is written under both names so the same bytes are read with and without the
  // double-byte rule.
  for (const Case& c : cases) {
    for (const char* name : {"t.CHN", "t.GER"}) {
      const bool chn = std::strcmp(name, "t.CHN") == 0;
      const std::string path = Write(name, c.contents);
      TKDTextFile file(path.c_str());
      EXPECT_EQ(file.GetLoadState(), TF_LOADED) << c.label << " " << name;
      EXPECT_EQ(Entries(file), chn ? c.chn : c.other) << c.label << " " << name;
    }
  }
}

TEST_F(TextFileTest, LargestDoubleByteFileEndingInLeadByte) {
  // 65535 bytes end in a lone 0x81 outside the quotes. Pairing it must not read past the end, and
  // the entry keeps all 65532 'x'.
  const std::string contents = "\"" + std::string(65532, 'x') + "\"" + Bytes({0x81});
  ASSERT_EQ(contents.size(), 65535u);
  const std::string path = Write("max.CHN", contents);
  TKDTextFile file(path.c_str());
  EXPECT_EQ(file.GetLoadState(), TF_LOADED);
  ASSERT_EQ(file.GetCount(), 1);
  EXPECT_EQ(std::strlen(file[0]), 65532u);
}

// ---- numbers, flags, helpers -------------------------------------------------------------------

TEST_F(TextFileTest, Int) {
  // Int reads a leading decimal number: blanks skipped, an optional sign, stop at the first
  // non-digit, no hex prefix. Values beyond the int32 range are clamped, so "2147483648" gives
  // 2147483647.
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"123", 123},          {"  -42abc", -42},           {"abc", 0},
      {"", 0},               {"+7", 7},                   {"12 34", 12},
      {"0x1F", 0},           {"2147483647", 2147483647},  {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1}, {"-99999999999999999999", -2147483647 - 1},
  };
  std::string contents;
  for (const auto& c : cases) contents += std::string("\"") + c.first + "\"\n";
  const std::string path = Write("int.GER", contents);
  TKDTextFile file(path.c_str());
  ASSERT_EQ(file.GetCount(), cases.size());
  for (uint16_t i = 0; i < cases.size(); ++i) EXPECT_EQ(file.Int(i), cases[i].second) << cases[i].first;
  // Int on a missing index gives 0. The default object gives 0 even though its text is
  // "<TextError>".
  EXPECT_EQ(file.Int(static_cast<uint16_t>(cases.size())), 0);
  EXPECT_EQ(TKDTextFile().Int(0), 0);
}

// Bool returns the character at the position minus '0' as a byte, so '/' (47) gives 47-48,
// wrapping to 255. Positions past the end, empty entries and missing entries give 0.
TEST_F(TextFileTest, Bool) {
  const std::string path = Write("bool.GER", "\"0110\" \"A\" \"/\" \"\"");
  TKDTextFile file(path.c_str());
  struct Case {
    uint16_t index, position;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 0}, {0, 1, 1}, {0, 2, 1}, {0, 3, 0}, {0, 4, 0}, {0, 65535, 0},
      {1, 0, 17},   // 'A' - '0'
      {2, 0, 255},  // '/' - '0', as a byte
      {3, 0, 0},    // empty entry
      {4, 0, 0},    // no entry
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file.Bool(c.index, c.position), c.expected) << c.index << "/" << c.position;
  }
  EXPECT_EQ(TKDTextFile().Bool(0, 0), 0);  // not the '<' of "<TextError>"
}

// Only 0-9, a-f and A-F map to values. Neighbouring characters such as '/', ':', '@', '`' and
// 8-bit bytes give 0.
TEST(TextFileHelpers, ToHex) {
  const std::vector<std::pair<char, uint8_t>> cases = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'c', 12},
      {'g', 0},  {'G', 0},  {'/', 0},  {':', 0},  {'@', 0},  {'`', 0},  {'\0', 0},
      {static_cast<char>(0xE4), 0},
  };
  for (const auto& [c, v] : cases) EXPECT_EQ(TKDTextFile::ToHex(c), v) << static_cast<int>(c);
}

TEST(TextFileHelpers, TranslateStringInPlace) {
  TKDTextFile none;
  // In the literal, "\\\\t" becomes a backslash then 't', "\\t" becomes a tab and "\\x7e" becomes
  // '~'. The text shrinks in place inside the same buffer, whose address is returned.
  char text[] = "x\\\\ty\\tz\\x7e";
  EXPECT_EQ(none.TranslateString(text), text);
  EXPECT_STREQ(text, "x\\ty\tz~");
  EXPECT_EQ(none.TranslateString(nullptr), nullptr);
}

// ---- writing -----------------------------------------------------------------------------------

TEST_F(TextFileTest, AppendedEntryIsWrittenUnderOneHeaderAndReadBack) {
  // Twelve numbered entries, so GetFileEntries records how many came from the file itself.
  std::string original;
  for (int i = 0; i < 12; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%03d \"e%d\"\n", i, i);
    original += line;
  }
  const std::string path = Write("w.GER", original);
  // The added text holds an 8-bit byte and a double quote, both of which the writer must escape.
  const std::string added = "a\xE4\"";
  {
    // The writer takes a function that supplies the date for each header line it writes.
    TKDWriteTextFile file(path.c_str(), March5th2024);
    ASSERT_EQ(file.GetCount(), 12);
    EXPECT_EQ(file.GetFileEntries(), 12);
    EXPECT_FALSE(file.HasChanged());
    ASSERT_TRUE(file.AppendString(added.c_str()));
    EXPECT_TRUE(file.HasChanged());
    EXPECT_EQ(file.GetCount(), 13);
    EXPECT_EQ(std::string(file[12]), added);
    EXPECT_STREQ(file[11], "e11");
    EXPECT_STREQ(file[13], "");
    // WriteFile returns 0 on success and clears HasChanged.
    EXPECT_EQ(file.WriteFile(), 0);
    EXPECT_FALSE(file.HasChanged());
  }
  // Only the new entry is appended, below one header line and numbered from the file's count. The
  // 0xE4 byte becomes "\xe4" and the quote becomes "\'".
  EXPECT_EQ(Read(path), original + kHeader0503 + "012 \"a\\xe4\\'\"\n");
  TKDTextFile again(path.c_str());
  EXPECT_EQ(again.GetLoadState(), TF_LOADED);
  ASSERT_EQ(again.GetCount(), 13);
  EXPECT_EQ(std::string(again[12]), added);
  EXPECT_STREQ(again[0], "e0");
}

TEST_F(TextFileTest, WriterEscapes) {
  // Bytes below 0x20, 0x7F and above become \x with two lowercase digits. A backslash is doubled
  // and a double quote becomes \'. Everything else, the single quote included, is written as it
  // is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x01", "\\x01"},  {"\x1F", "\\x1f"},  {"\x7F", "\\x7f"},  {"\x80", "\\x80"},
      {"\xFF", "\\xff"},  {"\t", "\\x09"},    {"\n", "\\x0a"},    {"\r", "\\x0d"},
      {"\\", "\\\\"},     {"\"", "\\'"},      {"'", "'"},         {" ~", " ~"},
      {"Aa0", "Aa0"},     {"", ""},           {"\\x41", "\\\\x41"},
  };
  const std::string path = PathOf("new.GER");  // not there yet: the writer creates it
  std::string expected = kHeader0503;
  {
    TKDWriteTextFile file(path.c_str(), March5th2024);
    // The file does not exist yet, so the load state is TF_OPEN_FAILED, yet appending and writing
    // still work.
    EXPECT_EQ(file.GetLoadState(), TF_OPEN_FAILED);
    for (size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(file.AppendString(cases[i].first.c_str()));
      char number[24];
      // %03zu pads the index to three digits, as the writer numbers entries.
      std::snprintf(number, sizeof number, "%03zu", i);
      expected += std::string(number) + " \"" + cases[i].second + "\"\n";
    }
    EXPECT_EQ(file.WriteFile(), 0);
  }
  EXPECT_EQ(Read(path), expected);
  TKDTextFile again(path.c_str());
  ASSERT_EQ(again.GetCount(), cases.size());
  for (uint16_t i = 0; i < cases.size(); ++i) EXPECT_EQ(std::string(again[i]), cases[i].first) << i;
}

// Every nonzero byte value, and byte pairs with 0x5C as the second byte, must read back unchanged
// under both naming rules.
TEST_F(TextFileTest, EveryByteRoundTrips) {
  std::string all;
  for (int b = 1; b <= 255; ++b) all += static_cast<char>(b);
  const std::string gbk = Bytes({0x81, 0x5C, '"', 0xD6, 0xD0, '\\', 0xFE, 0x5C});
  for (const char* name : {"all.GER", "all.CHN"}) {
    const std::string path = Write(name, "000 \"first\"\n");
    {
      TKDWriteTextFile file(path.c_str(), March5th2024);
      ASSERT_TRUE(file.AppendString(all.c_str()));
      ASSERT_TRUE(file.AppendString(gbk.c_str()));
      ASSERT_EQ(file.WriteFile(), 0);
    }
    TKDTextFile again(path.c_str());
    EXPECT_EQ(again.GetLoadState(), TF_LOADED) << name;
    EXPECT_EQ(Entries(again), (std::vector<std::string>{"first", all, gbk})) << name;
  }
}

TEST_F(TextFileTest, NumbersWidenPast999) {
  std::string original;
  // 999 entries from the file, so the new ones are numbered 999 and 1000. Numbers keep at least
  // three digits and widen without limit.
  for (int i = 0; i < 999; ++i) original += "\"\"\n";
  const std::string path = Write("many.GER", original);
  TKDWriteTextFile file(path.c_str(), March5th2024);
  ASSERT_EQ(file.GetCount(), 999);
  ASSERT_TRUE(file.AppendString("x"));
  ASSERT_TRUE(file.AppendString("y"));
  ASSERT_EQ(file.WriteFile(), 0);
  EXPECT_EQ(Read(path), original + kHeader0503 + "999 \"x\"\n1000 \"y\"\n");
}

TEST_F(TextFileTest, EachBatchWritesOnlyItsNewEntries) {
  // Static, so the lambda without captures can return it. Changing it between writes gives each
  // batch its own header.
  static TextFileDate date;
  const std::string path = PathOf("batches.GER");
  TKDWriteTextFile file(path.c_str(), [] { return date; });
  date = TextFileDate{1, 12, 2025};
  ASSERT_TRUE(file.AppendString("a"));
  ASSERT_EQ(file.WriteFile(), 0);
  // With nothing appended since the last write, WriteFile adds no header and no lines.
  EXPECT_EQ(file.WriteFile(), 0);  // nothing new: nothing written
  date = TextFileDate{31, 1, 2026};
  ASSERT_TRUE(file.AppendString("b"));
  ASSERT_TRUE(file.AppendString("c"));
  ASSERT_EQ(file.WriteFile(), 0);
  EXPECT_EQ(Read(path),
            "*** Textdatei automatisch erweitert am 01.12.2025 ***\n"
            "000 \"a\"\n"
            "*** Textdatei automatisch erweitert am 31.01.2026 ***\n"
            "001 \"b\"\n"
            "002 \"c\"\n");
  EXPECT_EQ(Entries(TKDTextFile(path.c_str())), (std::vector<std::string>{"a", "b", "c"}));
}

// A writer with nothing appended neither rewrites an existing file nor creates a missing one.
TEST_F(TextFileTest, UnchangedFileIsNotTouched) {
  const std::string existing = Write("keep.GER", "000 \"a\"");
  TKDWriteTextFile kept(existing.c_str(), March5th2024);
  EXPECT_EQ(kept.WriteFile(), 0);
  EXPECT_EQ(Read(existing), "000 \"a\"");

  const std::string missing = PathOf("missing.GER");
  TKDWriteTextFile absent(missing.c_str(), March5th2024);
  EXPECT_EQ(absent.WriteFile(), 0);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(TextFileTest, FailedWriteKeepsEntriesForTheNextTry) {
  const std::string path = PathOf("later/w.GER");
  TKDWriteTextFile file(path.c_str(), March5th2024);
  ASSERT_TRUE(file.AppendString("a"));
  // Writing into a missing directory fails, but the entries stay pending. Once the directory
  // exists, they are written under a single header.
  EXPECT_EQ(file.WriteFile(), TF_WRITE_FAILED);
  EXPECT_TRUE(file.HasChanged());
  fs::create_directory(PathOf("later"));
  EXPECT_EQ(file.WriteFile(), 0);
  EXPECT_FALSE(file.HasChanged());
  EXPECT_EQ(Read(path), kHeader0503 + "000 \"a\"\n");
}

TEST_F(TextFileTest, WriteNeverGrowsTheFileBeyondWhatLoads) {
  // One file entry, then header (54 bytes) and the line 001 "t" (8 bytes).
  const std::string line = "001 \"t\"\n";
  ASSERT_EQ(kHeader0503.size(), 54u);
  for (const auto& [size, result] : std::vector<std::pair<size_t, uint8_t>>{
           {65535 - 54 - 8, 0}, {65535 - 54 - 8 + 1, TF_WRITE_FAILED}}) {
    const std::string original = "\"" + std::string(size - 2, 'x') + "\"";
    const std::string path = Write("full.GER", original);
    TKDWriteTextFile file(path.c_str(), March5th2024);
    ASSERT_EQ(file.GetLoadState(), TF_LOADED);
    ASSERT_TRUE(file.AppendString("t"));
    EXPECT_EQ(file.WriteFile(), result) << size;
    if (result == 0) {
      EXPECT_EQ(Read(path), original + kHeader0503 + line);
      TKDTextFile again(path.c_str());
      EXPECT_EQ(again.GetLoadState(), TF_LOADED);
      EXPECT_STREQ(again[1], "t");
    } else {
      EXPECT_EQ(Read(path), original);
      EXPECT_TRUE(file.HasChanged());
    }
  }
}

// For a file that failed to load, appended entries start at index 0 in memory. WriteFile refuses
// to add them to the damaged file.
TEST_F(TextFileTest, NoAppendingToAFileThatWasNotRead) {
  const std::string odd = "000 \"a\"\n001 \"b\n";
  const std::string path = Write("odd.GER", odd);
  TKDWriteTextFile file(path.c_str(), March5th2024);
  ASSERT_EQ(file.GetLoadState(), TF_ODD_QUOTES);
  ASSERT_TRUE(file.AppendString("new"));
  EXPECT_STREQ(file[0], "new");
  EXPECT_EQ(file.WriteFile(), TF_WRITE_FAILED);
  EXPECT_TRUE(file.HasChanged());
  EXPECT_EQ(Read(path), odd);
}

TEST_F(TextFileTest, AppendedTextsStayPutAsTheTableGrows) {
  const std::string path = Write("grow.GER", "\"f0\" \"f1\"");
  TKDWriteTextFile file(path.c_str(), March5th2024);
  ASSERT_TRUE(file.AppendString("t0"));
  // The pointer to an appended text must stay valid while 24 more appends grow the table.
  const char* first = file[2];
  for (int i = 1; i < 25; ++i) ASSERT_TRUE(file.AppendString(("t" + std::to_string(i)).c_str()));
  EXPECT_EQ(file.GetCount(), 27);
  EXPECT_EQ(file[2], first);
  EXPECT_STREQ(first, "t0");
  EXPECT_STREQ(file[0], "f0");
  EXPECT_STREQ(file[1], "f1");
  for (int i = 0; i < 25; ++i) EXPECT_EQ(std::string(file[static_cast<uint16_t>(2 + i)]), "t" + std::to_string(i));
  EXPECT_STREQ(file[27], "");
  EXPECT_STREQ(file[65535], "");
  EXPECT_EQ(file.Int(27), 0);
}

TEST_F(TextFileTest, EntryNumbersRunOutAt65535) {
  TKDWriteTextFile file(PathOf("full.GER").c_str(), March5th2024);
  // Entries are indexed by uint16_t, so 65535 entries (indexes 0 to 65534) fill the table. The
  // next append fails without changing the count.
  for (uint32_t i = 0; i < 65534; ++i) ASSERT_TRUE(file.AppendString("")) << i;
  ASSERT_TRUE(file.AppendString("last"));
  EXPECT_EQ(file.GetCount(), 65535);
  EXPECT_STREQ(file[65534], "last");
  EXPECT_FALSE(file.AppendString("one too many"));
  EXPECT_EQ(file.GetCount(), 65535);
}

TEST_F(TextFileTest, WriteString) {
  const std::string path = PathOf("ws.GER");
  TKDWriteTextFile file(path.c_str(), March5th2024);
  ASSERT_TRUE(file.AppendString("q\"b\\\x05"));
  char* buffer = nullptr;
  size_t size = 0;
  // open_memstream collects the output in memory, in a buffer the test must free after fclose.
  FILE* out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  // WriteString emits one entry's escaped text with no number and no quotes. It returns false for
  // an index with no entry and for a null stream.
  EXPECT_TRUE(file.WriteString(out, 0));
  EXPECT_FALSE(file.WriteString(out, 1));
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, size), "q\\'b\\\\\\x05");
  std::free(buffer);
  EXPECT_FALSE(file.WriteString(nullptr, 0));
}

}  // namespace

// Where a program's text file lies, which language extension wins, and the start-up load with
// its message box on failure.
#include "core/text_file_location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

// The text file lies in the parent of the program's directory, under KD_TXT. For example, /X/BIN
// gives /X/KD_TXT. For a bare "dncudp", the directory is "." and its parent is "..". An empty
// program path gives an empty path.
TEST(TextFileLocation, Path) {
  struct Case {
    const char* program;
    const char* extension;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/X/BIN/dncudp", "GER", "/X/KD_TXT/dncudp.GER"},
      {"/opt/kd/bin/dncusb", "ENG", "/opt/kd/KD_TXT/dncusb.ENG"},
      {"/BIN/dncudp", "GER", "/KD_TXT/dncudp.GER"},
      {"/dncudp", "GER", "/KD_TXT/dncudp.GER"},
      {"/X/BIN/dnc.udp", "GER", "/X/KD_TXT/dnc.udp.GER"},  // nothing to replace: appended
      {"/X/BIN//dncudp", "GER", "/X/KD_TXT/dncudp.GER"},
      {"/X/BIN/./dncudp", "GER", "/X/KD_TXT/dncudp.GER"},
      {"/X/Y/../BIN/dncudp", "GER", "/X/KD_TXT/dncudp.GER"},
      {"BIN/dncudp", "GER", "KD_TXT/dncudp.GER"},
      {"dncudp", "GER", "../KD_TXT/dncudp.GER"},
      {"../dncudp", "GER", "../../KD_TXT/dncudp.GER"},
      {"/X/BIN/dncpbus2", "CHN", "/X/KD_TXT/dncpbus2.CHN"},
      {"", "GER", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextFilePath(c.program, c.extension), c.expected) << c.program;
  }
}

TEST(TextFileLocation, LanguageExtension) {
  struct Case {
    const char* option;
    const char* registry;
    const char* expected;
  };
  // The first value that is non-empty and free of slashes wins. So "../x" yields to FRA, and with
  // both rejected the result is GER.
  const std::vector<Case> cases = {
      {"ENG", "FRA", "ENG"}, {"", "FRA", "FRA"}, {"", "", "GER"},
      {"../x", "FRA", "FRA"}, {"a/b", "c/d", "GER"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseLanguageExtension(c.option, c.registry), c.expected) << c.option << "|" << c.registry;
  }
}

// The test runs inside the core_tests binary, so the path must be absolute and name that file.
TEST(TextFileLocation, ProgramPath) {
  const std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(fs::path(path).filename(), "core_tests");
  EXPECT_TRUE(fs::is_regular_file(path));
}

// These are globals because the captureless hook cannot reach locals.
std::string gCaption, gText;

// GER loads. ENG is missing and FRA has an unbalanced quote; both give nullptr and a message box
// captioned with the path.
TEST(TextFileLocation, LoadAtStartUp) {
  std::string tmpl = (fs::temp_directory_path() / "kd_txt_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "X" / "BIN");
  fs::create_directories(root / "X" / "KD_TXT");
  std::ofstream(root / "X" / "KD_TXT" / "dncudp.GER") << "000 \"Titel\"\n";
  std::ofstream(root / "X" / "KD_TXT" / "dncudp.FRA") << "000 \"Titre\n";  // odd quotes
  const std::string program = (root / "X" / "BIN" / "dncudp").string();

  SetMessageBoxHook([](const char* caption, const char* text) {
    gCaption = caption;
    gText = text;
  });
  const std::string german = TextFilePath(program, "GER");
  auto loaded = LoadLanguageTextFile(german);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ((*loaded)[0], "Titel");
  // A successful load shows no message box.
  EXPECT_EQ(gText, "");

  for (const char* extension : {"ENG", "FRA"}) {
    gCaption.clear();
    gText.clear();
    const std::string path = TextFilePath(program, extension);
    EXPECT_EQ(LoadLanguageTextFile(path), nullptr) << extension;
    EXPECT_EQ(gText, "Error while loading the Text File !!!") << extension;
    EXPECT_EQ(gCaption, path) << extension;
  }
  SetMessageBoxHook(nullptr);
  fs::remove_all(root);
}

}  // namespace

// Start-up options: the four options by their texts, splitting at blanks, the five-word limit,
// "containing" matches, and the program's own path, which is never an option.
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The four options a TCommandLine should report; an empty string or false stands for an option
// that was not given.
struct Expected {
  std::string s, d, language;
  bool installOnly;
};

void ExpectOptions(const TCommandLine& line, const Expected& e, const std::string& label) {
  EXPECT_EQ(line.SValue(), e.s) << label;
  EXPECT_EQ(line.DValue(), e.d) << label;
  EXPECT_EQ(line.LanguageExtension(), e.language) << label;
  EXPECT_EQ(line.InstallOnly(), e.installOnly) << label;
}

// Builds argv as a C main receives it, with the program path first, so argc counts it: four args
// give argc 5, and only the args are looked at for options.
TCommandLine FromArgs(const std::string& program, const std::vector<std::string>& args) {
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return TCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The five-word limit counts words after splitting at blanks and tabs: in "split words count
// toward five" the first argument alone gives five words, so the following "-i" is the sixth and
// is ignored.
TEST(CommandLine, Arguments) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"all four", {"-s=SRV", "-d=DEV", "-l=ENG", "-i"}, {"SRV", "DEV", "ENG", true}},
      {"none", {}, {"", "", "", false}},
      {"any order", {"-l=CHN", "-s=KD_UDP_DNC_SERVER"}, {"KD_UDP_DNC_SERVER", "", "CHN", false}},
      {"empty values", {"-s=", "-d=", "-l="}, {"", "", "", false}},
      {"fifth word counts", {"a", "b", "c", "d", "-i"}, {"", "", "", true}},
      {"sixth word is ignored", {"a", "b", "c", "d", "e", "-i"}, {"", "", "", false}},
      {"blanks inside one argument", {"-s=A -d=B", "-l=ENG"}, {"A", "B", "ENG", false}},
      {"split words count toward five", {"-s=A  -d=B   c d e", "-i"}, {"A", "B", "", false}},
      {"tab separates", {"-s=A\t-i"}, {"A", "", "", true}},
      {"leading and trailing blanks", {"  -l=FRA  "}, {"", "", "FRA", false}},
      {"a word containing -i", {"x-i"}, {"", "", "", true}},
      {"a long install word", {"--install"}, {"", "", "", true}},
      {"a value holding -i is only a value", {"-s=line-in"}, {"line-in", "", "", false}},
      {"one option per word", {"-s=a-d=b"}, {"a-d=b", "", "", false}},
      {"the last of repeated options wins", {"-l=ENG", "-l=FRA"}, {"", "", "FRA", false}},
      {"capital letters are other words", {"-S=X", "-I"}, {"", "", "", false}},
  };
  // Every case uses the same program path, which holds no option text of its own.
  for (const Case& c : cases) ExpectOptions(FromArgs("/opt/X/BIN/dncudp", c.args), c.expected, c.label);
}

// "kd-install" holds "-i" and the second program name looks like "-s=X", yet neither counts; only
// the arguments after argv[0] do.
TEST(CommandLine, ProgramPathIsNoOption) {
  ExpectOptions(FromArgs("/opt/kd-install/BIN/dncudp", {}), {"", "", "", false}, "-i in the path");
  ExpectOptions(FromArgs("-s=X", {"-d=Y"}), {"", "Y", "", false}, "option-like program name");
  ExpectOptions(TCommandLine(0, nullptr), {"", "", "", false}, "no argv");
  ExpectOptions(TCommandLine(), {"", "", "", false}, "default");
}

// The text constructor splits one string into words by the same rules; "-i" as the sixth word is
// ignored, and a null text acts like an empty one.
TEST(CommandLine, ArgumentText) {
  ExpectOptions(TCommandLine("-s=A -d=B -l=ITA -i"), {"A", "B", "ITA", true}, "all four");
  ExpectOptions(TCommandLine("1 2 3 4 5 -i"), {"", "", "", false}, "sixth word");
  ExpectOptions(TCommandLine(""), {"", "", "", false}, "empty");
  ExpectOptions(TCommandLine(nullptr), {"", "", "", false}, "null");
}

}  // namespace

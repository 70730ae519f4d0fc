// The one option parser of the tools (dncctl, kdreg, the simulators and the benchmarks): CLI11
// without its generated help, since every program keeps its own usage text, and errors reported
// in the words the programs have always used, "PROGRAM: unrecognized option '--x'".
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A whole number text (decimal, 0x hexadecimal or 0 octal) within min..max, as option values
// are checked; false for anything else.
bool ParseNumberInRange(const std::string& text, long min, long max, long& out);

class TOptionParser {
 public:
  // program: the name in messages (argv[0] as the programs always printed it).
  explicit TOptionParser(std::string program);

  CLI::App& App() { return mApp; }
  // An option with one value, taken as written: each program checks its numbers with its own
  // ranges and messages. Given more than once, the last one counts.
  CLI::Option* Value(const std::string& names, std::string& out);
  // An option that may be given again and again, one value each time.
  CLI::Option* Values(const std::string& names, std::vector<std::string>& out);
  CLI::Option* Flag(const std::string& names, bool& out);
  // The first word that is no option and all after it are left for the program (a command and its
  // own words), instead of being taken as extra words.
  void StopAtCommand() { mApp.prefix_command(); }
  // Words that are no option of this parser, options of others among them, are left for the
  // program in their order instead of being refused ("--" and all after it too), so that a
  // program can take its own options out of a command's words and leave the rest.
  void KeepOtherWords() {
    mApp.allow_extras();
    mKeepOthers = true;
  }

  // False on a bad command line; Report() then says why. Help() tells of -h/--help.
  bool Parse(int argc, char** argv);
  // Parse as the programs answer it: on a bad command line the report and usage(stderr), exit
  // code 2; for -h/--help usage(stdout), exit code 0; nullopt when the program goes on.
  std::optional<int> ParseOrExit(int argc, char** argv, const std::function<void(FILE*)>& usage);
  bool Help() const { return mHelp; }
  // A value the program's own checks refuse: "PROGRAM: what" and usage(stderr); exit code 2.
  int Refuse(const std::string& what, const std::function<void(FILE*)>& usage) const;
  // "PROGRAM: unrecognized option '--x'", "PROGRAM: option '--x' requires an argument", ...;
  // nothing when the only fault was a word too many (the programs show their usage for that).
  void Report(FILE* f) const;
  // The message of Report without "PROGRAM: ".
  const std::string& Error() const { return mError; }
  // The words left for the program (StopAtCommand).
  const std::vector<std::string>& Remaining() const { return mRest; }
  // The options given, each once per time, in the order of the command line.
  std::vector<const CLI::Option*> GivenInOrder() const;
  // After a failed Parse: the option that came without its value ("--rounds"), else empty.
  const std::string& MissingValue() const { return mMissing; }

 private:
  std::string mProgram;
  CLI::App mApp;
  bool mHelp = false;
  bool mKeepOthers = false;
  std::string mError;  // the message after "PROGRAM: ", empty for an extra word
  std::string mMissing;
  std::vector<std::string> mRest;
};

// TCommandLine: the start-up options of a server program, read once before its main window is
// built. The arguments are split at blanks into words, of which the first five count:
//   a word containing "-s=" gives the S value, "-d=" the D value, "-l=" the language extension
//   (each the word from its fourth character on), and a word containing "-i" the install-only
//   flag (register, then close).
// The S and D values are kept for the transport main windows.
#pragma once

#include <cstddef>
#include <string>

class TCommandLine {
 public:
  static constexpr size_t kMaxWords = 5;

  TCommandLine() = default;
  // argv[0] is the program; it is never read as an option, so its path cannot pose as one.
  TCommandLine(int argc, const char* const* argv);
  // The argument text after the program name.
  explicit TCommandLine(const char* arguments);

  const std::string& SValue() const { return mS; }
  const std::string& DValue() const { return mD; }
  // Empty when no "-l=" option gave one.
  const std::string& LanguageExtension() const { return mLanguage; }
  bool InstallOnly() const { return mInstallOnly; }

 private:
  // Splits text at blanks and takes its words while fewer than kMaxWords were taken.
  void AddWords(const char* text, size_t& words);
  void TakeWord(const std::string& word);

  std::string mS;
  std::string mD;
  std::string mLanguage;
  bool mInstallOnly = false;
};

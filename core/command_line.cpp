// Start-up options. A word that carries a value ("-s=", "-d=", "-l=") is not looked at for "-i"
// as well: a value such as "-s=line-in" must not switch the program into install-only mode.
// Nothing throws out of the constructors; options that could not be stored stay empty.
#include "core/command_line.h"

#include "platform/ascii_text.h"

namespace {

constexpr size_t kValueStart = 3;  // the word from its fourth character on

}  // namespace

TCommandLine::TCommandLine(int argc, const char* const* argv) {
  try {
    size_t words = 0;
    for (int i = 1; argv != nullptr && i < argc; ++i) AddWords(argv[i], words);
  } catch (...) {
  }
}

TCommandLine::TCommandLine(const char* arguments) {
  try {
    size_t words = 0;
    AddWords(arguments, words);
  } catch (...) {
  }
}

void TCommandLine::AddWords(const char* text, size_t& words) {
  if (text == nullptr) return;
  const char* p = text;
  while (words < kMaxWords) {
    while (IsSpaceOrTab(*p)) ++p;
    if (*p == '\0') return;
    const char* start = p;
    while (*p != '\0' && !IsSpaceOrTab(*p)) ++p;
    TakeWord(std::string(start, p));
    ++words;
  }
}

void TCommandLine::TakeWord(const std::string& word) {
  if (word.find("-s=") != std::string::npos) {
    mS = word.substr(kValueStart);
  } else if (word.find("-d=") != std::string::npos) {
    mD = word.substr(kValueStart);
  } else if (word.find("-l=") != std::string::npos) {
    mLanguage = word.substr(kValueStart);
  } else if (word.find("-i") != std::string::npos) {
    mInstallOnly = true;
  }
}

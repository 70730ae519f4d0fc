// Where a server program finds its language text file: beside the program's directory, in
// KD_TXT/, named after the program with the language extension appended
// (/X/BIN/dncudp with GER reads /X/KD_TXT/dncudp.GER), and the loading at start-up.
// None of these throws.
#pragma once

#include <memory>
#include <string>

#include "core/kd_text_file.h"

constexpr const char* kTextFileDirectory = "KD_TXT";
constexpr const char* kDefaultLanguageExtension = "GER";
constexpr const char* kTextFileLoadError = "Error while loading the Text File !!!";

// The running program's absolute path; empty if it cannot be read.
std::string ProgramPath();

// The text file of programPath for the language extension; empty if programPath is empty.
std::string TextFilePath(const std::string& programPath, const std::string& languageExtension);

// The "-l=" option if given, else the registry's "LanguageExtension", else "GER". A value that
// holds a '/' would lead out of KD_TXT/ and is passed over.
std::string ChooseLanguageExtension(const std::string& option, const std::string& registryValue);

// Loads the text file at path. If it does not load with state 0, shows the message box with
// "Error while loading the Text File !!!" and the path as its caption and returns null; the
// caller then ends the program.
std::unique_ptr<TKDTextFile> LoadLanguageTextFile(const std::string& path);

// TAboutBox: the about window's texts: caption 120, product name 121, and the version text 122
// built from the version compiled into the program (or text 123 when it has none).
#pragma once

#include <cstdint>
#include <string>

#include "core/kd_text_file.h"

// The version as a Windows version resource packs it: the file version's most significant double
// word holds major (high word) and minor (low word); the least significant one holds the release
// (low word) and the build date (high word: bits 15..10 year - 2000, 9..6 month, 5..0 day).
struct TProgramVersion {
  bool present = false;
  uint32_t fileVersionMS = 0;
  uint32_t fileVersionLS = 0;
};

// The version this program was built with (project version and build date).
TProgramVersion CompiledProgramVersion();
uint16_t PackVersionDate(int year, int month, int day);
// "DD.MM.YYYY" of a packed date.
std::string VersionDateText(uint16_t packedDate);
// Fills a version format text (printf-like: %u, %d, %s with flags and width) with major, minor,
// release and the date text, in that order. Texts come from the language file, so the format is
// never handed to printf itself.
std::string FormatVersionText(const std::string& format, unsigned major, unsigned minor, unsigned release,
                              const std::string& date);

class TAboutBox {
 public:
  TAboutBox(const TKDTextFile* texts, TProgramVersion version);
  static constexpr uint16_t kTextCaption = 120, kTextProductName = 121, kTextVersion = 122, kTextNoVersion = 123;
  std::string Caption() const { return Text(kTextCaption); }
  std::string ProductName() const { return Text(kTextProductName); }
  std::string Version() const;
  // Whether the program has version data, and a format text filled with it (FormatVersionText).
  bool HasVersion() const { return mVersion.present; }
  std::string VersionIn(const std::string& format) const;

 private:
  const char* Text(uint16_t index) const { return mTexts ? (*mTexts)[index] : TKDTextFile::Error; }
  const TKDTextFile* mTexts;
  TProgramVersion mVersion;
};

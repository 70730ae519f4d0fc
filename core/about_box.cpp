// TAboutBox: the version compiled into the program, its date packed and unpacked, and the version
// text of the about window filled in from the language file's format.

#include "core/about_box.h"

#include <cstdio>
#include <vector>

#ifndef DNC_VERSION_MAJOR
// Used when the build defines no version: 0.0.0, with the date fields all zero once packed.
#define DNC_VERSION_MAJOR 0
#define DNC_VERSION_MINOR 0
#define DNC_VERSION_PATCH 0
#define DNC_BUILD_YEAR 2000
#define DNC_BUILD_MONTH 1
#define DNC_BUILD_DAY 1
#endif

// MS holds major << 16 | minor and LS holds the packed date << 16 | patch; for example, 2.3 gives
// an MS of 0x00020003.
TProgramVersion CompiledProgramVersion() {
  TProgramVersion v;
  v.present = true;
  v.fileVersionMS = (uint32_t{DNC_VERSION_MAJOR} << 16) | uint32_t{DNC_VERSION_MINOR};
  v.fileVersionLS = (uint32_t{PackVersionDate(DNC_BUILD_YEAR, DNC_BUILD_MONTH, DNC_BUILD_DAY)} << 16) |
                    uint32_t{DNC_VERSION_PATCH};
  return v;
}

uint16_t PackVersionDate(int year, int month, int day) {
  // Year - 2000 takes 6 bits (so only 2000 to 2063 fit), month 4 bits and day 6 bits. Higher
  // values are masked, not checked.
  return static_cast<uint16_t>(((year - 2000) & 0x3F) << 10 | (month & 0xF) << 6 | (day & 0x3F));
}

std::string VersionDateText(uint16_t packed) {
  char buf[16];
  // Unpacks the fields PackVersionDate stored: day from bits 0 to 5, month from 6 to 9, year 2000
  // plus bits 10 to 15.
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04u", packed & 0x3Fu, (packed >> 6) & 0xFu, 2000u + (packed >> 10));
  return buf;
}

std::string FormatVersionText(const std::string& format, unsigned major, unsigned minor, unsigned release,
                              const std::string& date) {
  const unsigned numbers[3] = {major, minor, release};
  size_t next = 0;  // 0..2 numbers, 3 the date
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Each conversion is rebuilt from the allowed flags, at most 7 width digits and a chosen
    // letter. Size letters are dropped, and any letter but x, X or o prints the number as
    // unsigned, so "%s" in the first three places cannot read a number as a pointer.
    size_t j = i + 1;
    std::string spec = "%";
    while (j < format.size() && std::string("-0 +#").find(format[j]) != std::string::npos) spec += format[j++];
    while (j < format.size() && spec.size() < 8 && format[j] >= '0' && format[j] <= '9') spec += format[j++];
    while (j < format.size() && (format[j] == 'h' || format[j] == 'l')) ++j;  // sizes do not matter here
    // A lone % at the end stops the output there.
    if (j >= format.size()) break;
    const char conv = format[j];
    i = j;
    if (conv == '%') {
      out += '%';
      continue;
    }
    char buf[64];
    // Values are used in order, whatever the letters say: "%d.%d.%d %s" becomes "1.2.3 01.01.2000"
    // for version 1.2.3 with the default date.
    if (next < 3) {
      const char c = (conv == 'x' || conv == 'X' || conv == 'o') ? conv : 'u';
      std::snprintf(buf, sizeof buf, (spec + c).c_str(), numbers[next]);
    } else if (next == 3) {
      std::snprintf(buf, sizeof buf, (spec + 's').c_str(), date.c_str());
    } else {
      buf[0] = 0;  // more conversions than values: nothing to show
    }
    ++next;
    out += buf;
  }
  return out;
}

TAboutBox::TAboutBox(const TKDTextFile* texts, TProgramVersion version) : mTexts(texts), mVersion(version) {}

std::string TAboutBox::Version() const {
  if (!mVersion.present) return Text(kTextNoVersion);
  return VersionIn(Text(kTextVersion));
}

std::string TAboutBox::VersionIn(const std::string& format) const {
  // Splits the words back into major, minor, release and the date text.
  return FormatVersionText(format, mVersion.fileVersionMS >> 16, mVersion.fileVersionMS & 0xFFFFu,
                           mVersion.fileVersionLS & 0xFFFFu, VersionDateText(static_cast<uint16_t>(mVersion.fileVersionLS >> 16)));
}

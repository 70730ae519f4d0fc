// ASCII rules for names and texts. Case: registry keys and values, INI sections and keys,
// database fields; only A..Z and a..z fold into each other, every other byte compares as it is,
// whatever the code page. Blanks: two sets, each with its own trim (see below).
#pragma once

#include <string>
#include <string_view>

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

inline bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Blanks as the profile functions take them: every control character and the space. INI files,
// host-list cells and database fields.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Space and tab only: the white space of the registry's text format, of registry values read as
// numbers or flags, and between command-line words. Other control characters there are part of
// the text, and a malformed line must stay malformed rather than be trimmed into shape.
inline bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && IsSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

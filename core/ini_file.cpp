// TIniFile: reading an INI text the way the profile functions do, and writing it back through
// the one atomic replace of a file. The reading and writing rules are listed in ini_file.h.

#include "core/ini_file.h"

#include <cerrno>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/file_io.h"

namespace {

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool EnclosedInQuotes(std::string_view s) {
  // Needs at least two characters, so a lone quote is never enclosed, and both ends must be the
  // same quote kind: 'x" stays as written.
  return s.size() >= 2 && IsQuote(s.front()) && s.front() == s.back();
}

bool HasLineBreakOrZero(std::string_view s) {
  // The explicit length 3 keeps the zero byte in the set; the literal alone would end the view at
  // it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

TIniFile::TLoadResult TIniFile::Load(const std::string& fileName) {
  mSections.clear();
  if (fileName.empty()) return TLoadResult::Missing;
  std::string text;
  if (const int e = ReadWholeFile(fileName, text)) {
    // Only a missing file or a missing directory on the path counts as Missing; any other read
    // error is Unreadable. Either way the sections stay empty, as they were cleared above.
    return (e == ENOENT || e == ENOTDIR) ? TLoadResult::Missing : TLoadResult::Unreadable;
  }
  Parse(text);
  return TLoadResult::Loaded;
}

void TIniFile::Parse(std::string_view text) {
  mSections.clear();
  // The byte-order mark is dropped only at the very start of the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The name runs to the last ']'; a header without one is taken to the line's end.
      size_t close = line.rfind(']');
      std::string_view name =
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      mSections.push_back(TSection{std::string(Trim(name)), {}});
      continue;
    }
    size_t eq = line.find('=');
    // Lines without '=' and lines before the first header are dropped; a line "=x" is kept with an
    // empty key.
    if (eq == std::string_view::npos || mSections.empty()) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    // Only one pair is removed: a read of ""x"" gives "x" with its quotes.
    if (EnclosedInQuotes(value)) value = value.substr(1, value.size() - 2);
    std::string key(Trim(line.substr(0, eq)));
    mSections.back().Keys.push_back(TKey{std::move(key), std::string(value)});
  }
}

std::string TIniFile::Text() const {
  std::string out;
  for (size_t i = 0; i < mSections.size(); ++i) {
    // The newline written here is the blank line between sections.
    if (i > 0) out += '\n';
    out += '[';
    out += mSections[i].Name;
    out += "]\n";
    for (const TKey& key : mSections[i].Keys) {
      out += key.Name;
      out += '=';
      // A value " a" is written as "" a""; reading trims outside the quotes and removes the pair,
      // giving " a" back. A value 'x' is written as "'x'" for the same reason.
      bool quote = !key.Value.empty() &&
                   (IsBlank(key.Value.front()) || IsBlank(key.Value.back()) ||
                    EnclosedInQuotes(key.Value));
      if (quote) out += '"';
      out += key.Value;
      if (quote) out += '"';
      out += '\n';
    }
  }
  return out;
}

bool TIniFile::Save(const std::string& fileName, const std::string& backupName) const {
  if (fileName.empty()) return false;
  // A replaced file keeps its mode, a new one gets the usual 0666 less the umask.
  TReplaceOptions options;
  options.keepMode = true;
  options.backupPath = backupName;
  return ReplaceFileAtomically(fileName, Text(), options) == 0;
}

const std::string& TIniFile::SectionName(size_t index) const {
  // A static empty string, so the returned reference stays valid for an index out of range.
  static const std::string kNone;
  return index < mSections.size() ? mSections[index].Name : kNone;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  names.reserve(mSections.size());
  for (const TSection& s : mSections) names.push_back(s.Name);
  return names;
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view name) const {
  for (const TSection& s : mSections) {
    // The first match wins, so a later section of the same name is reachable only by index.
    if (EqualNoCase(s.Name, name)) return &s;
  }
  return nullptr;
}

const TIniFile::TKey* TIniFile::FindKey(const TSection& section, std::string_view key) {
  for (const TKey& k : section.Keys) {
    // The first of two equal keys counts, as in the reading rule.
    if (EqualNoCase(k.Name, key)) return &k;
  }
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  const TSection* s = FindSection(section);
  const TKey* k = s ? FindKey(*s, key) : nullptr;
  return std::string(k ? std::string_view(k->Value) : def);
}

std::string TIniFile::ReadStringAt(size_t index, std::string_view key,
                                   std::string_view def) const {
  // Unlike ReadString, this reaches every section of a repeated name.
  const TKey* k = index < mSections.size() ? FindKey(mSections[index], key) : nullptr;
  return std::string(k ? std::string_view(k->Value) : def);
}

bool TIniFile::AddSection(std::string_view name, size_t& index) {
  if (!IsWritableName(name)) return false;
  mSections.push_back(TSection{std::string(name), {}});
  index = mSections.size() - 1;
  return true;
}

bool TIniFile::WriteStringAt(size_t index, std::string_view key, std::string_view value) {
  if (index >= mSections.size() || !IsWritableKey(key) || !IsWritableValue(value)) return false;
  TSection& s = mSections[index];
  for (TKey& k : s.Keys) {
    if (EqualNoCase(k.Name, key)) {
      // Only the value changes; the key keeps the spelling it already has in the file.
      k.Value = value;
      return true;
    }
  }
  s.Keys.push_back(TKey{std::string(key), std::string(value)});
  return true;
}

bool TIniFile::WriteString(std::string_view section, std::string_view key,
                           std::string_view value) {
  // All three are checked before any section is added, so a rejected key or value never leaves a
  // new empty section behind.
  if (!IsWritableName(section) || !IsWritableKey(key) || !IsWritableValue(value)) return false;
  size_t index = 0;
  while (index < mSections.size() && !EqualNoCase(mSections[index].Name, section)) ++index;
  // When no section matched, AddSection appends one and sets index to it.
  if (index == mSections.size() && !AddSection(section, index)) return false;
  return WriteStringAt(index, key, value);
}

bool TIniFile::IsWritableName(std::string_view name) {
  return !name.empty() && !IsBlank(name.front()) && !IsBlank(name.back()) &&
         !HasLineBreakOrZero(name);
}

bool TIniFile::IsWritableKey(std::string_view key) {
  // front() is only reached after IsWritableName has ruled out an empty key.
  return IsWritableName(key) && key.find('=') == std::string_view::npos && key.front() != '[' &&
         key.front() != ';' && key.front() != '#';
}

bool TIniFile::IsWritableValue(std::string_view value) { return !HasLineBreakOrZero(value); }

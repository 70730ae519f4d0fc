// TIniFile: an INI-style text file held in memory, its sections and their keys in file order.
//
// Reading follows the Windows profile functions the host files were written for: section and
// key names compare case-insensitively (ASCII), blanks around names and values are dropped, one
// pair of matching quotes ('...' or "...") around a value is removed, the first of two equal
// keys in a section counts, lines starting with ';' or '#' are comments, lines before the first
// section and lines without '=' are ignored; CR LF and LF line ends and a UTF-8 byte-order mark
// are accepted. There are no inline comments and no continuation lines: a value is the rest of
// its line. Unlike the Windows functions, every section header is kept as its own section, so a
// name that occurs twice yields two sections, each with its own keys, reachable by index.
//
// Writing produces "[name]" and "key=value" lines (LF line ends, a blank line between sections).
// A value with blanks at either end, or one enclosed in a matching pair of quotes, is written
// inside double quotes so that reading gives it back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TIniFile {
 public:
  enum class TLoadResult {
    Loaded,      // the file was read
    Missing,     // no such file: an empty INI file
    Unreadable,  // the file exists but could not be read: left empty
  };

  TLoadResult Load(const std::string& fileName);
  // Replaces the content with the sections of text.
  void Parse(std::string_view text);
  // The file text as Save writes it.
  std::string Text() const;
  // Writes the text to a temporary file beside fileName and renames it over fileName, so that
  // a failed write leaves an existing file as it was. Keeps the mode of a file it replaces.
  // With a backupName, an existing file is moved to that name (replacing a file there) just
  // before the new one takes its place.
  bool Save(const std::string& fileName, const std::string& backupName = std::string()) const;

  void Clear() { mSections.clear(); }
  size_t SectionCount() const { return mSections.size(); }
  // Empty text for an index at or past the count.
  const std::string& SectionName(size_t index) const;
  std::vector<std::string> ReadSections() const;

  // The key's value in the first section of that name, or def when either is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // The key's value in the section at index, or def when the index or the key is missing.
  std::string ReadStringAt(size_t index, std::string_view key, std::string_view def) const;

  // Appends a section (even when one of that name exists) and returns its index. False when the
  // name cannot be written (see IsWritableName); nothing is added then.
  bool AddSection(std::string_view name, size_t& index);
  // Sets the key in the section at index: replaces the first key of that name or appends one.
  // False when the index is out of range or the key or value cannot be written.
  bool WriteStringAt(size_t index, std::string_view key, std::string_view value);
  // Sets the key in the first section of that name, appending the section when there is none.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  // A section name is writable when it is not empty, has no blanks at either end and no line
  // break or zero byte (these would change the file's structure when it is read back).
  static bool IsWritableName(std::string_view name);
  // A key additionally may not hold '=' nor start with '[', ';' or '#'.
  static bool IsWritableKey(std::string_view key);
  // A value may be empty and have blanks; it may not hold a line break or a zero byte.
  static bool IsWritableValue(std::string_view value);

 private:
  struct TKey {
    std::string Name;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TKey> Keys;
  };

  const TSection* FindSection(std::string_view name) const;
  static const TKey* FindKey(const TSection& section, std::string_view key);

  std::vector<TSection> mSections;
};

// The text of registry export files, shared by the store's key files (registry.cpp) and by import
// and export (registry_files.cpp): parsing into key sections, writing sections back, and the
// encodings such files come in. Internal to platform/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace regformat {

constexpr char kVersion5[] = "Windows Registry Editor Version 5.00";
constexpr char kVersion4[] = "REGEDIT4";

enum class Mode {
  // A file of the store: the version 5 header, exactly one key, nothing deleted, strings quoted.
  kKeyFile,
  // An export from anywhere: REGEDIT4 too, any number of keys, deletions, strings held as hex.
  kImport,
};

// One value line: a value set, or deleted ("Name"=- / @=-).
struct Entry {
  RegValueChange change;
  size_t line = 0;
};

struct Section {
  std::string path;     // as written between the brackets, without the '-' of a deletion
  bool remove = false;  // [-path]: the key and everything below it goes
  size_t line = 0;
  std::vector<Entry> entries;
};

struct ParseError {
  size_t line = 0;  // 1-based
  std::string why;
};

// Parses UTF-8 text (see DecodeFile). Values come out in the store's form: REG_SZ as narrow text,
// REG_DWORD as its 4 bytes, REG_EXPAND_SZ and REG_MULTI_SZ as UTF-16LE bytes (converted from
// 8-bit text in REGEDIT4 files), everything else as written. A value name or a REG_SZ string
// holding a line break (a CR inside the quotes) is an error, as the store cannot hold it.
bool Parse(std::string_view text, Mode mode, std::vector<Section>& sections, ParseError& error);

// "[path]", one line per value and a blank line, each line ended by eol. wrapHex breaks hex data
// over lines of at most 80 characters, as exports do.
void AppendSection(std::string& out, std::string_view path, const std::vector<RegValueData>& values,
                   bool wrapHex, std::string_view eol);

// A file's bytes as text: UTF-16LE (with its BOM, or recognised by a zero second byte) decoded to
// UTF-8, a UTF-8 BOM dropped, anything else left as it is. False for broken UTF-16.
bool DecodeFile(std::string_view bytes, std::string& text, ParseError& error);
// Valid UTF-8 stays; any other byte is read as its Windows-1252 (ANSI) character.
std::string RepairUtf8(std::string_view text);
// UTF-8, read as RepairUtf8 reads it, to UTF-16LE bytes.
std::string Utf8ToUtf16Le(std::string_view text);
// UTF-16LE bytes to UTF-8; unpaired surrogates become U+FFFD, an odd last byte is dropped.
std::string Utf16LeToUtf8(std::string_view bytes);

}  // namespace regformat

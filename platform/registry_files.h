// Import and export of registry files: registry export text ("Windows Registry Editor Version
// 5.00" or "REGEDIT4") holding any number of keys below HKEY_LOCAL_MACHINE, as exported on a
// Windows installation (UTF-16LE with BOM, or 8-bit ANSI text) or written by hand (UTF-8).
//
// Text that is neither UTF-16 nor valid UTF-8 is read byte by byte as Windows-1252, so ANSI
// strings of old exports arrive as UTF-8, the store's text encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry.h"

// Where and why an import or export failed.
struct RegFileError {
  std::string file;     // the import or export file; empty for text not from a file
  size_t line = 0;      // 1-based line of the import file; 0 when no single line is at fault
  std::string message;  // why, without file and line

  // "file, line N: message", "file: message" or "message".
  std::string Text() const;
};

// "HKLM", "HKLM\A\B" or "HKEY_LOCAL_MACHINE\A\B" (the root name in any case) gives "A\B" ("" for
// the root itself). False, with the reason in why, for another root or a path without one.
bool RegSplitRootPath(std::string_view path, std::string& subKey, std::string& why);

// Imports a registry file into the store: [KEY] creates the key (and its parents) and sets the
// values that follow, leaving the key's other values alone; [-KEY] deletes the key and its
// subkeys; "Name"=- and @=- delete a value. Deleting what does not exist is fine.
//
// All or nothing: the whole file is read and checked first, and so are the store's files of the
// keys it writes, so a file with any error changes nothing (ERROR_BADDB; error names file and
// line; keys outside HKEY_LOCAL_MACHINE count as errors). Then each [KEY] section is written in
// one atomic step, safe against other processes writing the same key. Only a failure of the disk
// itself can stop an import halfway; error then says which keys were imported.
LONG RegImportFile(const std::string& file, RegFileError* error);
// The same for the bytes of a file already read; name stands for the file in messages.
LONG RegImportText(std::string_view bytes, const std::string& name, RegFileError* error);

enum class RegFileEncoding {
  kUtf8,     // no BOM, LF line ends: for Linux and for editing by hand
  kUtf16Le,  // BOM and CRLF line ends, as Windows writes and reads these files
};

// The key subKey below HKEY_LOCAL_MACHINE ("" for the whole store) with all its subkeys, in name
// order, as one "Windows Registry Editor Version 5.00" file. Each key is read at its own instant.
// ERROR_FILE_NOT_FOUND if the key does not exist.
LONG RegExportText(const std::string& subKey, RegFileEncoding encoding, std::string& bytes,
                   RegFileError* error);
// The same written to file, which is replaced atomically (new files get mode 0666 less umask).
LONG RegExportFile(const std::string& subKey, const std::string& file, RegFileEncoding encoding,
                   RegFileError* error);

// Win32-shaped registry on Linux: a file-backed store of keys and values that the servers use
// through the Reg* calls they were written against. Each key is one text file in the registry
// export format under RegistryRoot(); see registry.cpp for the layout and the locking.
//
// All Reg* calls return a Win32 error code (ERROR_SUCCESS on success) and never throw. They are
// safe to call from several threads and several processes at once. Servers read and write their
// settings through TRegistrySettings (registry_settings.h); whole registry files are imported and
// exported by registry_files.h and the kdreg tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

struct RegKey;         // an open key, private to registry.cpp
using HKEY = RegKey*;  // null is "no key"

// The only predefined root. It needs no opening and closing it does nothing.
extern const HKEY HKEY_LOCAL_MACHINE;

// Value types. Strings are narrow (the A calls); other types are kept as their raw bytes.
// REG_EXPAND_SZ and REG_MULTI_SZ arrive only by import (Windows service keys hold them): the
// store keeps them as UTF-16LE, as exports write them, and RegQueryValueExA returns them as UTF-8.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights. Querying needs KEY_QUERY_VALUE, setting and deleting values KEY_SET_VALUE; a
// key from RegCreateKeyA has KEY_ALL_ACCESS. Rights on the files themselves are Linux's.
constexpr DWORD KEY_QUERY_VALUE = 0x0001u;
constexpr DWORD KEY_SET_VALUE = 0x0002u;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004u;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008u;
constexpr DWORD KEY_READ = 0x20019u;
constexpr DWORD KEY_WRITE = 0x20006u;
constexpr DWORD KEY_ALL_ACCESS = 0xF003Fu;

// Returned for a value operation on a handle whose key was deleted meanwhile.
constexpr DWORD ERROR_KEY_DELETED = 1018;

// Key paths are relative to `root`, with backslashes between names ("SOFTWARE\\Vendor\\App").
// Key and value names compare case-insensitively (ASCII letters); the spelling of the first
// creation is kept. A null or empty subKey names `root` itself. Names may not hold control
// characters; ERROR_INVALID_NAME otherwise, and for empty names between backslashes.

// Opens the key, creating it and any missing parent keys first. *result gets a new handle.
LONG RegCreateKeyA(HKEY root, const char* subKey, HKEY* result);
// Opens an existing key; ERROR_FILE_NOT_FOUND if it does not exist. options is ignored.
LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, DWORD samDesired, HKEY* result);
LONG RegCloseKey(HKEY key);
// The index-th subkey of key, in name order, as first spelled; ERROR_NO_MORE_ITEMS past the last.
// *nameLen: buffer size in, name length without its zero out; ERROR_MORE_DATA if it does not fit.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLen);

// valueName null or "" is the key's default value. REG_SZ data is the string with its zero
// (strlen + 1 bytes); data after the first zero is dropped. REG_SZ data and value names may not
// hold line breaks (ERROR_INVALID_PARAMETER). REG_DWORD is exactly 4 bytes, little-endian.
// The other string types (REG_EXPAND_SZ, REG_MULTI_SZ, REG_LINK) are refused here.
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                    const uint8_t* data, DWORD size);
// reserved must be null. With data null, *size gets the size needed. A short buffer gives
// ERROR_MORE_DATA with *size set to the size needed (*type is still set); a missing value
// ERROR_FILE_NOT_FOUND. REG_SZ comes back with its terminating zero, REG_EXPAND_SZ as UTF-8 with
// one zero, REG_MULTI_SZ as UTF-8 strings each ended by a zero, plus a final zero.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size);
LONG RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED if it has some). subKey may not be
// empty, and the predefined root cannot be deleted.
LONG RegDeleteKeyA(HKEY root, const char* subKey);
// Deletes the key and all its subkeys, deepest first; with subKey null or empty, the subkeys and
// values of `root` itself (the key stays). ERROR_FILE_NOT_FOUND if the key does not exist. A
// subkey that another process creates meanwhile is deleted too; damaged key files go like others.
LONG RegDeleteTreeA(HKEY root, const char* subKey);

// ---- whole keys at once, for import, export and the settings class (not Win32) -------------

struct RegValueData {
  std::string name;  // "" is the default value
  DWORD type = REG_NONE;
  std::string data;  // REG_SZ: the text without its zero; other types: the bytes as stored
};

struct RegValueChange {
  RegValueData value;
  bool remove = false;  // delete value.name (missing is fine) instead of setting it
};

// The key's path from HKEY_LOCAL_MACHINE on, as first spelled, and its values in file order, all
// read at one instant. Needs KEY_QUERY_VALUE.
LONG RegReadKeyValues(HKEY key, std::string* path, std::vector<RegValueData>* values);
// Applies the changes in order in one atomic write of the key (one lock, one file replace), so
// another process sees all of them or none. The rules of RegSetValueExA hold for each value,
// except that REG_EXPAND_SZ and REG_MULTI_SZ are taken as UTF-16LE bytes (even length). Any
// invalid change: ERROR_INVALID_PARAMETER and nothing written. Needs KEY_SET_VALUE.
LONG RegApplyValueChanges(HKEY key, const std::vector<RegValueChange>& changes);

// A short English text for a code of the Reg* calls (SystemErrorText for codes it does not know).
const char* RegErrorText(LONG code);

// Directory of the store: $DNC_REGISTRY_ROOT, default /var/lib/dnc-server/registry. Read on
// every call through HKEY_LOCAL_MACHINE; an open key stays in the store it was opened in.
std::string RegistryRoot();

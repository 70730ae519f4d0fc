// Win32-shaped registry on Linux: a file-backed store of keys and values that the servers use
// through the Reg* calls they were written against. Each key is one text file in the registry
// export format under RegistryRoot(); see registry.cpp for the layout and the locking.
//
// All Reg* calls return a Win32 error code (ERROR_SUCCESS on success) and never throw. They are
// safe to call from several threads and several processes at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

struct RegKey;         // an open key, private to registry.cpp
using HKEY = RegKey*;  // null is "no key"

// The only predefined root. It needs no opening and closing it does nothing.
extern const HKEY HKEY_LOCAL_MACHINE;

// Value types. Strings are narrow (the A calls); other types are kept as their raw bytes.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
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
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                    const uint8_t* data, DWORD size);
// reserved must be null. With data null, *size gets the size needed. A short buffer gives
// ERROR_MORE_DATA with *size set to the size needed (*type is still set); a missing value
// ERROR_FILE_NOT_FOUND. REG_SZ comes back with its terminating zero.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size);
LONG RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED if it has some). subKey may not be
// empty, and the predefined root cannot be deleted.
LONG RegDeleteKeyA(HKEY root, const char* subKey);

// Directory of the store: $DNC_REGISTRY_ROOT, default /var/lib/dnc-server/registry. Read on
// every call through HKEY_LOCAL_MACHINE; an open key stays in the store it was opened in.
std::string RegistryRoot();

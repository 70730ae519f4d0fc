// TRegistrySettings: typed access to one registry key, the way the servers' windows read and
// write their settings (a server's key under SOFTWARE\KELDOR\DNC-Server\, a driver's under
// SYSTEM\CurrentControlSet\Services\).
//
// Reads never fail: a missing, unreadable or mistyped value gives the caller's default, and
// LastError() tells why (ERROR_FILE_NOT_FOUND for a missing value, ERROR_INVALID_DATA for data
// that does not fit, ERROR_BADDB for a damaged key file, ERROR_INVALID_HANDLE with no key open).
// Everything else returns a Win32 error code (ERROR_SUCCESS on success) or a bool. Nothing
// throws. Names compare case-insensitively, as all registry names do.
//
// Stored forms: strings REG_SZ, integers REG_DWORD (two's complement), booleans REG_DWORD 0 or 1.
// Reading is lenient with hand-edited values: a REG_SZ "30" or "0x1e" reads as an integer, a
// REG_SZ "0", "1", "true" or "false" (any case) as a boolean, and a REG_DWORD as a string gives
// its decimal text.
//
// One object per thread; several objects, threads and processes may use the same key at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

// LastError() after a read whose stored data did not fit the asked type: ERROR_INVALID_DATA.
class TRegistrySettings {
 public:
  // root stays the caller's; it is HKEY_LOCAL_MACHINE or a key opened elsewhere.
  explicit TRegistrySettings(HKEY root = HKEY_LOCAL_MACHINE);
  ~TRegistrySettings();
  TRegistrySettings(const TRegistrySettings&) = delete;
  TRegistrySettings& operator=(const TRegistrySettings&) = delete;

  // Opens path below the root ("SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER"; a leading
  // backslash is allowed, "" is the root itself), closing the key open before. create: the key
  // and its missing parents are made. ERROR_FILE_NOT_FOUND if it does not exist and !create.
  LONG OpenKey(const std::string& path, bool create);
  // Opens for reading only: writes through it give ERROR_ACCESS_DENIED.
  LONG OpenKeyReadOnly(const std::string& path);
  void CloseKey();
  bool IsOpen() const { return mKey != nullptr; }
  // The path of the open key as given to OpenKey, without a leading backslash.
  const std::string& CurrentPath() const { return mPath; }
  // Result of the last call on this object.
  LONG LastError() const { return mLastError; }

  std::string ReadString(const std::string& name, const std::string& defaultValue = "");
  int32_t ReadInteger(const std::string& name, int32_t defaultValue = 0);
  bool ReadBool(const std::string& name, bool defaultValue = false);
  // REG_BINARY data.
  std::vector<uint8_t> ReadBinary(const std::string& name,
                                  const std::vector<uint8_t>& defaultValue = {});

  // Strings may not hold line breaks (ERROR_INVALID_PARAMETER); the text ends at a zero byte.
  // Strict reads for settings a mistyped value must not change: true only for a value of
  // exactly that type (REG_SZ or REG_EXPAND_SZ; REG_DWORD of four bytes), out untouched else.
  bool ReadStringValue(const std::string& name, std::string& out);
  bool ReadDwordValue(const std::string& name, uint32_t& out);

  LONG WriteString(const std::string& name, const std::string& value);
  LONG WriteInteger(const std::string& name, int32_t value);
  LONG WriteDword(const std::string& name, uint32_t value) { return WriteInteger(name, static_cast<int32_t>(value)); }
  LONG WriteBool(const std::string& name, bool value);
  LONG WriteBinary(const std::string& name, const std::vector<uint8_t>& value);

  bool ValueExists(const std::string& name);
  LONG DeleteValue(const std::string& name);
  // Names of the open key's values in stored order, and of its subkeys in name order.
  LONG GetValueNames(std::vector<std::string>& names);
  LONG GetKeyNames(std::vector<std::string>& names);

  // Keys below the root, like OpenKey's path; independent of the open key.
  bool KeyExists(const std::string& path);
  // Deletes the key with all its subkeys. The root itself ("") is refused.
  LONG DeleteKey(const std::string& path);

 private:
  LONG Open(const std::string& path, bool create, DWORD access);
  // Type and bytes of a value as RegQueryValueExA gives them.
  LONG Query(const std::string& name, DWORD& type, std::string& data);
  LONG Write(const std::string& name, DWORD type, const void* data, size_t size);
  LONG Set(LONG code) { return mLastError = code; }

  HKEY mRoot;
  HKEY mKey = nullptr;
  std::string mPath;
  LONG mLastError = ERROR_SUCCESS;
};

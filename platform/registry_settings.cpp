// TRegistrySettings on top of the Reg* calls. See registry_settings.h. Texts read as numbers or
// flags may carry spaces and tabs around them, nothing else.
#include "platform/registry_settings.h"

#include <cstring>
#include <string_view>

#include "platform/ascii_text.h"

namespace {

// Win32 error constants are DWORDs while the Reg* calls and LastError() use LONG, so every
// comparison and Set goes through this cast.
constexpr LONG Code(DWORD error) { return static_cast<LONG>(error); }

// Decimal with an optional sign, or 0x hex; anything from INT32_MIN to UINT32_MAX, kept as its
// 32 bits, as a REG_DWORD would hold it.
bool ParseInteger(std::string_view s, uint32_t& out) {
  s = TrimSpacesAndTabs(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A prefix counts as hex only when a digit follows it, so "0x" alone stays decimal and then
  // fails on the 'x'. Example: "0x1e" gives base 16 and the digits 1 and 14, so 1*16+14 = 30.
  if (s.size() > 2 && s[0] == '0' && LowerAscii(s[1]) == 'x') {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f') {
      digit = static_cast<unsigned>(LowerAscii(c) - 'a' + 10);
    } else {
      return false;
    }
    // The value is at most 0xFFFFFFFF before this multiply, so the 64-bit sum cannot wrap and the
    // check below catches any 33rd bit.
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) return false;
  }
  // The allowed magnitude is 2^31 for a minus sign, so "-2147483648" passes and "-2147483649"
  // fails.
  if (negative && value > 0x80000000ull) return false;
  // Negation happens in 64 bits and is then cut to 32. Example: "-1" gives ~1+1, whose low 32 bits
  // are 0xFFFFFFFF.
  out = static_cast<uint32_t>(negative ? (~value + 1) : value);
  return true;
}

uint32_t DwordOf(const std::string& data) {
  uint32_t d = 0;
  // Reads bytes 3 down to 0, so byte 0 ends lowest. This is the little-endian order WriteInteger
  // stores, e.g. FE FF FF FF reads as 0xFFFFFFFE.
  for (size_t i = 4; i-- > 0;) d = (d << 8) | static_cast<unsigned char>(data[i]);
  return d;
}

std::string_view UpToZero(const std::string& data) {
  // With no zero byte, find gives npos and substr keeps the whole string.
  return std::string_view(data).substr(0, data.find('\0'));
}

}  // namespace

TRegistrySettings::TRegistrySettings(HKEY root) : mRoot(root) {}

// Only the opened key is released; mRoot stays the caller's handle.
TRegistrySettings::~TRegistrySettings() { CloseKey(); }

LONG TRegistrySettings::Open(const std::string& path, bool create, DWORD access) {
  // Closing first means a failed open leaves no key open and an empty CurrentPath, not the
  // previous key.
  CloseKey();
  try {
    // RegOpenKeyExA and RegCreateKeyA take a path relative to mRoot, so one leading backslash is
    // dropped. The stripped form is also what mPath keeps.
    std::string relative = !path.empty() && path.front() == '\\' ? path.substr(1) : path;
    HKEY key = nullptr;
    const LONG rc = create ? RegCreateKeyA(mRoot, relative.c_str(), &key)
                           : RegOpenKeyExA(mRoot, relative.c_str(), 0, access, &key);
    if (rc != Code(ERROR_SUCCESS)) return Set(rc);
    mKey = key;
    mPath = std::move(relative);
    return Set(Code(ERROR_SUCCESS));
  } catch (...) {
    return Set(Code(ERROR_NOT_ENOUGH_MEMORY));
  }
}

LONG TRegistrySettings::OpenKey(const std::string& path, bool create) {
  return Open(path, create, KEY_ALL_ACCESS);
}

LONG TRegistrySettings::OpenKeyReadOnly(const std::string& path) {
  return Open(path, false, KEY_READ);
}

void TRegistrySettings::CloseKey() {
  if (mKey != nullptr) RegCloseKey(mKey);
  mKey = nullptr;
  mPath.clear();
}

LONG TRegistrySettings::Query(const std::string& name, DWORD& type, std::string& data) {
  if (mKey == nullptr) return Set(Code(ERROR_INVALID_HANDLE));
  try {
    // The value may grow between asking its size and reading it; then ask again.
    for (;;) {
      DWORD size = 0;
      // The first call passes no buffer and only learns type and size. The second reads into a
      // buffer of that size.
      LONG rc = RegQueryValueExA(mKey, name.c_str(), nullptr, &type, nullptr, &size);
      if (rc != Code(ERROR_SUCCESS)) return Set(rc);
      data.assign(size, '\0');
      rc = RegQueryValueExA(mKey, name.c_str(), nullptr, &type,
                            reinterpret_cast<uint8_t*>(data.data()), &size);
      // ERROR_MORE_DATA here means the value grew after the size was asked, so the loop asks the
      // size again.
      if (rc == Code(ERROR_MORE_DATA)) continue;
      // The second call may report fewer bytes than the first, so data is cut to what was actually
      // read.
      if (rc == Code(ERROR_SUCCESS)) data.resize(size);
      return Set(rc);
    }
  } catch (...) {
    return Set(Code(ERROR_NOT_ENOUGH_MEMORY));
  }
}

std::string TRegistrySettings::ReadString(const std::string& name,
                                          const std::string& defaultValue) {
  DWORD type = REG_NONE;
  std::string data;
  if (Query(name, type, data) != Code(ERROR_SUCCESS)) return defaultValue;
  try {
    if (type == REG_SZ || type == REG_EXPAND_SZ) return std::string(UpToZero(data));
    // A REG_DWORD gives the decimal of its unsigned value, so a stored -1 reads as "4294967295".
    if (type == REG_DWORD) return std::to_string(DwordOf(data));
  } catch (...) {
    // std::string's copy and std::to_string can throw bad_alloc; it becomes an error code, since
    // nothing here throws.
    Set(Code(ERROR_NOT_ENOUGH_MEMORY));
    return defaultValue;
  }
  Set(Code(ERROR_INVALID_DATA));
  return defaultValue;
}

bool TRegistrySettings::ReadStringValue(const std::string& name, std::string& out) {
  DWORD type = REG_NONE;
  std::string data;
  if (Query(name, type, data) != Code(ERROR_SUCCESS)) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    Set(Code(ERROR_INVALID_DATA));
    return false;
  }
  try {
    out = std::string(UpToZero(data));
  } catch (...) {
    Set(Code(ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  return true;
}

bool TRegistrySettings::ReadDwordValue(const std::string& name, uint32_t& out) {
  DWORD type = REG_NONE;
  std::string data;
  if (Query(name, type, data) != Code(ERROR_SUCCESS)) return false;
  // The four-byte check keeps a short or long REG_DWORD from counting as a value of that type, so
  // out stays untouched.
  if (type != REG_DWORD || data.size() != 4) {
    Set(Code(ERROR_INVALID_DATA));
    return false;
  }
  out = DwordOf(data);
  return true;
}

int32_t TRegistrySettings::ReadInteger(const std::string& name, int32_t defaultValue) {
  DWORD type = REG_NONE;
  std::string data;
  if (Query(name, type, data) != Code(ERROR_SUCCESS)) return defaultValue;
  uint32_t value = 0;
  if (type == REG_DWORD) return static_cast<int32_t>(DwordOf(data));
  // Only REG_SZ text is parsed; REG_EXPAND_SZ and other types give the default with
  // ERROR_INVALID_DATA. "4294967295" parses and is cast to -1.
  if (type == REG_SZ && ParseInteger(UpToZero(data), value)) return static_cast<int32_t>(value);
  Set(Code(ERROR_INVALID_DATA));
  return defaultValue;
}

bool TRegistrySettings::ReadBool(const std::string& name, bool defaultValue) {
  DWORD type = REG_NONE;
  std::string data;
  if (Query(name, type, data) != Code(ERROR_SUCCESS)) return defaultValue;
  // Any nonzero DWORD is true, not only 1.
  if (type == REG_DWORD) return DwordOf(data) != 0;
  if (type == REG_SZ) {
    const std::string_view text = TrimSpacesAndTabs(UpToZero(data));
    if (text == "1" || EqualNoCase(text, "true")) return true;
    // Other text such as "2" or "yes" falls through to the default with ERROR_INVALID_DATA.
    if (text == "0" || EqualNoCase(text, "false")) return false;
  }
  Set(Code(ERROR_INVALID_DATA));
  return defaultValue;
}

std::vector<uint8_t> TRegistrySettings::ReadBinary(const std::string& name,
                                                   const std::vector<uint8_t>& defaultValue) {
  DWORD type = REG_NONE;
  std::string data;
  if (Query(name, type, data) != Code(ERROR_SUCCESS)) return defaultValue;
  if (type == REG_BINARY) {
    try {
      return std::vector<uint8_t>(data.begin(), data.end());
    } catch (...) {
      Set(Code(ERROR_NOT_ENOUGH_MEMORY));
      return defaultValue;
    }
  }
  Set(Code(ERROR_INVALID_DATA));
  return defaultValue;
}

LONG TRegistrySettings::Write(const std::string& name, DWORD type, const void* data,
                              size_t size) {
  if (mKey == nullptr) return Set(Code(ERROR_INVALID_HANDLE));
  // RegSetValueExA takes a DWORD size, so a larger buffer would be truncated by the cast below.
  if (size > 0xFFFFFFFFu) return Set(Code(ERROR_INVALID_PARAMETER));
  return Set(RegSetValueExA(mKey, name.c_str(), 0, type, static_cast<const uint8_t*>(data),
                            static_cast<DWORD>(size)));
}

LONG TRegistrySettings::WriteString(const std::string& name, const std::string& value) {
  // The size counts the terminating zero, which the value is stored with.
  return Write(name, REG_SZ, value.c_str(), value.size() + 1);
}

LONG TRegistrySettings::WriteInteger(const std::string& name, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  // Little-endian byte order, the order DwordOf reads back. Example: -2 becomes FE FF FF FF.
  const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                            static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  return Write(name, REG_DWORD, bytes, sizeof bytes);
}

LONG TRegistrySettings::WriteBool(const std::string& name, bool value) {
  // Booleans are stored as REG_DWORD 0 or 1, which ReadBool reads back.
  return WriteInteger(name, value ? 1 : 0);
}

LONG TRegistrySettings::WriteBinary(const std::string& name, const std::vector<uint8_t>& value) {
  return Write(name, REG_BINARY, value.data(), value.size());
}

bool TRegistrySettings::ValueExists(const std::string& name) {
  if (mKey == nullptr) {
    Set(Code(ERROR_INVALID_HANDLE));
    return false;
  }
  // No type, buffer or size is requested, so the call only tests whether the value is present.
  return Set(RegQueryValueExA(mKey, name.c_str(), nullptr, nullptr, nullptr, nullptr)) ==
         Code(ERROR_SUCCESS);
}

LONG TRegistrySettings::DeleteValue(const std::string& name) {
  if (mKey == nullptr) return Set(Code(ERROR_INVALID_HANDLE));
  return Set(RegDeleteValueA(mKey, name.c_str()));
}

LONG TRegistrySettings::GetValueNames(std::vector<std::string>& names) {
  // The vector is cleared before any check, so a failure before names are collected leaves it
  // empty.
  names.clear();
  if (mKey == nullptr) return Set(Code(ERROR_INVALID_HANDLE));
  try {
    std::vector<RegValueData> values;
    if (const LONG rc = RegReadKeyValues(mKey, nullptr, &values); rc != Code(ERROR_SUCCESS)) {
      return Set(rc);
    }
    for (RegValueData& v : values) names.push_back(std::move(v.name));
    return Set(Code(ERROR_SUCCESS));
  } catch (...) {
    return Set(Code(ERROR_NOT_ENOUGH_MEMORY));
  }
}

LONG TRegistrySettings::GetKeyNames(std::vector<std::string>& names) {
  names.clear();
  if (mKey == nullptr) return Set(Code(ERROR_INVALID_HANDLE));
  try {
    // Starts at 256 chars; a longer name grows the buffer below.
    std::vector<char> name(256);
    for (DWORD index = 0;;) {
      DWORD length = static_cast<DWORD>(name.size());
      const LONG rc = RegEnumKeyExA(mKey, index, name.data(), &length);
      if (rc == Code(ERROR_NO_MORE_ITEMS)) break;
      // The same index is retried with the buffer resized to the returned length, so index is not
      // advanced.
      if (rc == Code(ERROR_MORE_DATA)) {
        name.resize(length);
        continue;
      }
      if (rc != Code(ERROR_SUCCESS)) return Set(rc);
      // length is the count of chars written, so the name is copied without relying on its
      // terminator.
      names.emplace_back(name.data(), length);
      ++index;
    }
    return Set(Code(ERROR_SUCCESS));
  } catch (...) {
    return Set(Code(ERROR_NOT_ENOUGH_MEMORY));
  }
}

bool TRegistrySettings::KeyExists(const std::string& path) {
  // Works on mRoot directly, so mKey and mPath are unaffected. Set still records the result in
  // LastError().
  const char* relative = path.c_str() + (!path.empty() && path.front() == '\\' ? 1 : 0);
  HKEY key = nullptr;
  const LONG rc = Set(RegOpenKeyExA(mRoot, relative, 0, KEY_READ, &key));
  // The probe handle is closed at once; only existence is reported.
  if (key != nullptr) RegCloseKey(key);
  return rc == Code(ERROR_SUCCESS);
}

LONG TRegistrySettings::DeleteKey(const std::string& path) {
  const char* relative = path.c_str() + (!path.empty() && path.front() == '\\' ? 1 : 0);
  // An empty path, or "\\" alone, would name the root itself, and RegDeleteTreeA would clear all
  // of it, so both are refused.
  if (*relative == '\0') return Set(Code(ERROR_INVALID_PARAMETER));
  return Set(RegDeleteTreeA(mRoot, relative));
}

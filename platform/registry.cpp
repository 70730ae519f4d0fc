// The registry as a tree of text files.
//
// Layout: one file per key under RegistryRoot(). The key's path, each name encoded as below,
// gives the file, and the key's subkeys live in a directory of the same name:
//   HKEY_LOCAL_MACHINE                    <root>/hkey_local_machine.reg
//   HKEY_LOCAL_MACHINE\SOFTWARE           <root>/hkey_local_machine/software.reg
//   HKEY_LOCAL_MACHINE\SOFTWARE\Vendor    <root>/hkey_local_machine/software/vendor.reg
// Encoding of a name: ASCII letters lower-cased (names compare case-insensitively); '%', '/' and
// control bytes as %XX; a leading '.' as %2e, so no name is "." or ".." and none looks like our
// dot files; the '.' of a name ending in ".reg" as %2e, so a key's directory never clashes with a
// sibling's file. Other bytes stay as they are.
//
// A file is a registry export of its one key, so an import/export tool only joins or splits:
//   Windows Registry Editor Version 5.00
//   <blank>
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]
//   "Path"="C:\\DNC\\x.exe"        REG_SZ; backslash and double quote escaped with a backslash
//   "TimeOut"=dword:0000001e       REG_DWORD
//   "Blob"=hex:01,ff               REG_BINARY; any other non-string type as hex(<type>):
//   @="text"                       the default value
//   <blank>
// Values keep the order in which they were first set; the key line keeps the spelling of each
// name's first creation. Reading also accepts CRLF, a UTF-8 BOM, ';' comment lines (not written
// back) and hex values continued over lines with a trailing backslash.
//
// Every write replaces the whole file: a temp file ".tmp-XXXXXX" in the same directory, fchmod,
// fsync, rename, fsync of the directory. Readers therefore take no lock. Read-modify-write of a
// key holds an exclusive flock on its lock file ".<name>.lock" beside its file. Creating a
// subkey holds the parent's lock and deleting a key holds its own, so no child appears under a
// key that is being deleted. Lock files outlive their keys: unlinking a lock file that someone
// waits on would let two writers in at once. Names beginning with '.' are never keys.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct RegKey {
  std::string store;               // store directory when the key was opened
  std::vector<std::string> names;  // encoded names, "hkey_local_machine" first
  DWORD access = 0;
};

namespace {

RegKey gLocalMachine;  // only its address is used: it marks the predefined root

}  // namespace

extern const HKEY HKEY_LOCAL_MACHINE = &gLocalMachine;

namespace {

constexpr char kVersionLine[] = "Windows Registry Editor Version 5.00";
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";
constexpr mode_t kDirMode = 0770;
constexpr mode_t kFileMode = 0660;
// Longest encoded name: ".<name>.lock" must still fit NAME_MAX.
constexpr size_t kMaxEncodedName = 255 - 6;

constexpr LONG Code(DWORD error) { return static_cast<LONG>(error); }

LONG FromErrno(int e) {
  switch (e) {
    case 0:
      return Code(ERROR_SUCCESS);
    case ENOENT:
    case ENOTDIR:
      return Code(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
      return Code(ERROR_ACCESS_DENIED);
    case ENOMEM:
      return Code(ERROR_NOT_ENOUGH_MEMORY);
    case ENAMETOOLONG:
      return Code(ERROR_INVALID_NAME);
    default:
      return Code(ErrnoToWin32(e));
  }
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string EncodeName(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '/' || IsControl(c) || (i == 0 && c == '.')) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += LowerAscii(c);
    }
  }
  if (EndsWith(out, ".reg")) out.replace(out.size() - 4, 1, "%2e");
  return out;
}

// Splits "A\B\C" into encoded names; the spelling goes to `spelled` when asked for.
LONG SplitKeyPath(std::string_view path, std::vector<std::string>& encoded,
                  std::vector<std::string>* spelled) {
  if (path.empty()) return Code(ERROR_SUCCESS);
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const std::string_view name =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty()) return Code(ERROR_INVALID_NAME);
    for (char c : name) {
      if (IsControl(c)) return Code(ERROR_INVALID_NAME);
    }
    std::string enc = EncodeName(name);
    if (enc.size() > kMaxEncodedName) return Code(ERROR_INVALID_NAME);
    encoded.push_back(std::move(enc));
    if (spelled) spelled->emplace_back(name);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Code(ERROR_SUCCESS);
}

// ---- open handles --------------------------------------------------------------------------

std::mutex& HandleMutex() {
  static std::mutex m;
  return m;
}

std::unordered_set<RegKey*>& Handles() {
  static std::unordered_set<RegKey*> handles;
  return handles;
}

// A copy of what a handle names, so no lock is held during file work.
LONG Resolve(HKEY key, RegKey& out) {
  if (key == HKEY_LOCAL_MACHINE) {
    out.store = RegistryRoot();
    out.names = {EncodeName(kRootName)};
    out.access = KEY_ALL_ACCESS;
    return Code(ERROR_SUCCESS);
  }
  std::lock_guard<std::mutex> lock(HandleMutex());
  if (key == nullptr || Handles().count(key) == 0) return Code(ERROR_INVALID_HANDLE);
  out = *key;
  return Code(ERROR_SUCCESS);
}

HKEY NewHandle(RegKey key) {
  auto handle = std::make_unique<RegKey>(std::move(key));
  std::lock_guard<std::mutex> lock(HandleMutex());
  Handles().insert(handle.get());
  return handle.release();
}

// ---- paths of a key --------------------------------------------------------------------------

// Directory holding the subkeys of the key names[0..depth); depth 0 is the store itself.
std::string DirPath(const RegKey& k, size_t depth) {
  std::string path = k.store;
  for (size_t i = 0; i < depth; ++i) path += '/' + k.names[i];
  return path;
}

std::string FilePath(const RegKey& k, size_t depth) { return DirPath(k, depth) + ".reg"; }

std::string LockPath(const RegKey& k, size_t depth) {
  return DirPath(k, depth - 1) + "/." + k.names[depth - 1] + ".lock";
}

// ---- files ---------------------------------------------------------------------------------

int ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

int FsyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// mkdir with our mode whatever the umask; an existing directory is fine.
int EnsureDir(const std::string& path) {
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    const int e = errno;
    struct stat st;
    // Some file systems report EROFS or EACCES before EEXIST.
    if (e == EEXIST || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return 0;
    return e;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fchmod(fd, kDirMode) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// The store directory and any missing directories above it.
int EnsureStore(const std::string& store) {
  for (size_t pos = store.find('/', 1); pos != std::string::npos; pos = store.find('/', pos + 1)) {
    if (const int e = EnsureDir(store.substr(0, pos))) return e;
  }
  return EnsureDir(store);
}

int WriteFileAtomically(const std::string& dir, const std::string& path, const std::string& text) {
  std::string temp = dir + "/.tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  for (size_t done = 0; e == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      e = errno;
    }
  }
  if (e == 0 && ::fchmod(fd, kFileMode) != 0) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    return e;
  }
  return FsyncDir(dir);
}

// Exclusive flock on a lock file, created on first use; closing the descriptor drops it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  int Acquire(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd_ >= 0) {
      if (::fchmod(fd_, kFileMode) != 0) return errno;
    } else if (errno == EEXIST) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) return errno;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int fd_ = -1;
};

// ---- the key file format -------------------------------------------------------------------

struct Value {
  std::string name;  // "" is the default value
  DWORD type = REG_NONE;
  std::string data;  // REG_SZ without its zero; else the raw bytes
};

struct KeyFile {
  std::string path;  // the key line, as spelled
  std::vector<Value> values;

  Value* Find(std::string_view name) {
    for (Value& v : values) {
      if (EqualNoCase(v.name, name)) return &v;
    }
    return nullptr;
  }
};

bool IsStringType(DWORD type) {
  // REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ: UTF-16 when held as hex in an export.
  return type == REG_SZ || type == 2 || type == 6 || type == 7;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

std::string FormatKeyFile(const KeyFile& kf) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = std::string(kVersionLine) + "\n\n[" + kf.path + "]\n";
  for (const Value& v : kf.values) {
    if (v.name.empty()) {
      out += '@';
    } else {
      AppendQuoted(out, v.name);
    }
    out += '=';
    if (v.type == REG_SZ) {
      AppendQuoted(out, v.data);
    } else if (v.type == REG_DWORD) {
      char buf[16];
      uint32_t d = 0;
      for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[i]);
      std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
      out += buf;
    } else {
      if (v.type == REG_BINARY) {
        out += "hex:";
      } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        out += buf;
      }
      for (size_t i = 0; i < v.data.size(); ++i) {
        const auto u = static_cast<unsigned char>(v.data[i]);
        if (i != 0) out += ',';
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
      }
    }
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 1..maxDigits hex digits, the whole of `s`.
bool ParseHex(std::string_view s, size_t maxDigits, uint32_t& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

class KeyFileParser {
 public:
  KeyFileParser(const std::string& file, const RegKey& key, size_t depth)
      : file_(file), key_(key), depth_(depth) {}

  // ERROR_BADDB, with the reason on stderr, for anything that is not a well-formed file of this
  // key: we do not guess at a damaged store, and do not write over it.
  LONG Parse(std::string_view text, KeyFile& out) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    bool sawVersion = false;
    bool sawKey = false;
    for (line_ = 0; line_ < lines_.size(); ++line_) {
      const std::string_view line = Trim(lines_[line_]);
      if (line.empty()) continue;
      if (!sawVersion) {
        if (line != kVersionLine) return Fail("expected \"" + std::string(kVersionLine) + "\"");
        sawVersion = true;
      } else if (line.front() == ';') {
        continue;
      } else if (line.front() == '[') {
        if (sawKey) return Fail("a second key section; a file holds one key");
        if (line.back() != ']') return Fail("key line not closed by ']'");
        out.path = std::string(line.substr(1, line.size() - 2));
        if (!BelongsHere(out.path))
          return Fail("key [" + out.path + "] does not belong in this file");
        sawKey = true;
      } else if (!sawKey) {
        return Fail("value before the key line");
      } else if (const LONG rc = ParseValue(line, out); rc != Code(ERROR_SUCCESS)) {
        return rc;
      }
    }
    line_ = lines_.empty() ? 0 : lines_.size() - 1;
    if (!sawVersion) return Fail("empty file");
    if (!sawKey) return Fail("no key line");
    return Code(ERROR_SUCCESS);
  }

 private:
  LONG Fail(const std::string& why) {
    std::fprintf(stderr, "registry: corrupt key file %s, line %zu: %s\n", file_.c_str(), line_ + 1,
                 why.c_str());
    return Code(ERROR_BADDB);
  }

  bool BelongsHere(std::string_view path) {
    std::vector<std::string> names;
    if (SplitKeyPath(path, names, nullptr) != Code(ERROR_SUCCESS)) return false;
    return names.size() == depth_ && std::equal(names.begin(), names.end(), key_.names.begin());
  }

  // A quoted string at s[pos]; pos ends past the closing quote.
  bool ParseQuoted(std::string_view s, size_t& pos, std::string& out, std::string& why) {
    ++pos;
    while (pos < s.size()) {
      const char c = s[pos++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos == s.size()) break;
        const char next = s[pos++];
        if (next != '\\' && next != '"') {
          why = std::string("unknown escape \\") + next;
          return false;
        }
        out += next;
      } else {
        out += c;
      }
    }
    why = "string not closed by '\"'";
    return false;
  }

  LONG ParseValue(std::string_view line, KeyFile& kf) {
    Value v;
    size_t pos = 0;
    std::string why;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      if (!ParseQuoted(line, pos, v.name, why)) return Fail(why);
      if (v.name.empty()) return Fail("empty value name; the default value is written @");
    } else {
      return Fail("expected a quoted value name, '@' or '['");
    }
    std::string_view rest = Trim(line.substr(pos));
    if (rest.empty() || rest.front() != '=') return Fail("expected '=' after the value name");
    rest = Trim(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      pos = 0;
      if (!ParseQuoted(rest, pos, v.data, why)) return Fail(why);
      if (pos != rest.size()) return Fail("text after the closing quote");
      v.type = REG_SZ;
    } else if (rest.substr(0, 6) == "dword:") {
      uint32_t d = 0;
      if (!ParseHex(rest.substr(6), 8, d)) return Fail("dword: needs 1 to 8 hex digits");
      v.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) v.data += static_cast<char>((d >> (8 * i)) & 0xff);
    } else if (rest.substr(0, 4) == "hex:" || rest.substr(0, 4) == "hex(") {
      if (const LONG rc = ParseHexValue(rest, v); rc != Code(ERROR_SUCCESS)) return rc;
    } else {
      return Fail("unknown value data; expected \"text\", dword: or hex:");
    }
    // A repeated name counts once, with its last data, as an import would do.
    if (Value* existing = kf.Find(v.name)) {
      existing->type = v.type;
      existing->data = std::move(v.data);
    } else {
      kf.values.push_back(std::move(v));
    }
    return Code(ERROR_SUCCESS);
  }

  LONG ParseHexValue(std::string_view rest, Value& v) {
    const size_t colon = rest.find(':');
    v.type = REG_BINARY;
    if (rest[3] == '(') {
      uint32_t type = 0;
      if (colon == std::string_view::npos || colon < 5 || rest[colon - 1] != ')' ||
          !ParseHex(rest.substr(4, colon - 5), 8, type)) {
        return Fail("hex(<type>): needs a hex type");
      }
      v.type = type;
    }
    if (IsStringType(v.type)) return Fail("strings held as hex (UTF-16) are not supported");
    std::string bytes(Trim(rest.substr(colon + 1)));
    while (!bytes.empty() && bytes.back() == '\\') {
      bytes.pop_back();
      if (line_ + 1 >= lines_.size()) return Fail("hex data continued past the end of the file");
      bytes += Trim(lines_[++line_]);
    }
    std::string_view list = bytes;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      uint32_t byte = 0;
      if (!ParseHex(Trim(list.substr(0, comma)), 2, byte)) return Fail("bad byte in hex data");
      v.data += static_cast<char>(byte);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
      if (list.empty()) return Fail("hex data ends with ','");
    }
    return Code(ERROR_SUCCESS);
  }

  const std::string& file_;
  const RegKey& key_;
  size_t depth_;
  std::vector<std::string_view> lines_;
  size_t line_ = 0;
};

// Reads and checks the file of the key names[0..depth). readError gets the errno of a failed
// read (0 when read), so callers tell "no such key" from a damaged one.
LONG LoadKey(const RegKey& k, size_t depth, KeyFile& out, int& readError) {
  const std::string path = FilePath(k, depth);
  std::string text;
  readError = ReadWholeFile(path, text);
  if (readError != 0) return FromErrno(readError);
  return KeyFileParser(path, k, depth).Parse(text, out);
}

bool IsMissing(int e) { return e == ENOENT || e == ENOTDIR; }

// Creates the keys of k.names that do not exist yet. spelled[i] is the caller's spelling of
// names[i], empty for the names of the handle it started from (those must exist).
LONG CreateKeys(const RegKey& k, const std::vector<std::string>& spelled) {
  if (const int e = EnsureStore(k.store)) return FromErrno(e);
  std::string parentPath;
  for (size_t depth = 1; depth <= k.names.size(); ++depth) {
    KeyFile kf;
    int readError = 0;
    LONG rc = LoadKey(k, depth, kf, readError);
    if (rc == Code(ERROR_SUCCESS)) {
      parentPath = kf.path;
      continue;
    }
    if (!IsMissing(readError)) return rc;
    if (depth > 1 && spelled[depth - 1].empty()) return Code(ERROR_KEY_DELETED);

    // The root key guards its own creation; any other key is created under its parent's lock.
    FileLock lock;
    if (const int e = lock.Acquire(LockPath(k, depth > 1 ? depth - 1 : 1))) return FromErrno(e);
    rc = LoadKey(k, depth, kf, readError);
    if (rc == Code(ERROR_SUCCESS)) {
      parentPath = kf.path;
      continue;
    }
    if (!IsMissing(readError)) return rc;
    struct stat st;
    if (depth > 1 && ::stat(FilePath(k, depth - 1).c_str(), &st) != 0) {
      return IsMissing(errno) ? Code(ERROR_KEY_DELETED) : FromErrno(errno);
    }
    kf.path = depth == 1 ? std::string(kRootName) : parentPath + '\\' + spelled[depth - 1];
    if (const int e = EnsureDir(DirPath(k, depth - 1))) return FromErrno(e);
    if (const int e =
            WriteFileAtomically(DirPath(k, depth - 1), FilePath(k, depth), FormatKeyFile(kf))) {
      return FromErrno(e);
    }
    parentPath = kf.path;
  }
  return Code(ERROR_SUCCESS);
}

// Reads the key of a handle for a value operation. The root key exists without a file.
LONG LoadForValues(const RegKey& k, KeyFile& kf) {
  int readError = 0;
  const LONG rc = LoadKey(k, k.names.size(), kf, readError);
  if (rc == Code(ERROR_SUCCESS) || !IsMissing(readError)) return rc;
  if (k.names.size() == 1) {
    kf.path = kRootName;
    return Code(ERROR_SUCCESS);
  }
  return Code(ERROR_KEY_DELETED);
}

// Runs a read-modify-write of the key's file under its lock. `modify` returns ERROR_SUCCESS to
// have the file written, anything else to leave it.
template <class Modify>
LONG UpdateKey(const RegKey& k, Modify modify) {
  const size_t depth = k.names.size();
  if (depth == 1) {
    if (const int e = EnsureStore(k.store)) return FromErrno(e);
  }
  FileLock lock;
  if (const int e = lock.Acquire(LockPath(k, depth))) {
    return IsMissing(e) ? Code(ERROR_KEY_DELETED) : FromErrno(e);
  }
  KeyFile kf;
  if (const LONG rc = LoadForValues(k, kf); rc != Code(ERROR_SUCCESS)) return rc;
  if (const LONG rc = modify(kf); rc != Code(ERROR_SUCCESS)) return rc;
  return FromErrno(
      WriteFileAtomically(DirPath(k, depth - 1), FilePath(k, depth), FormatKeyFile(kf)));
}

// True if the directory holds the file of a key; missing directory: none.
int HasSubkeys(const std::string& dir, bool& has) {
  has = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return IsMissing(errno) ? 0 : errno;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.front() != '.' && EndsWith(name, ".reg")) {
      has = true;
      break;
    }
  }
  ::closedir(d);
  return 0;
}

template <class F>
LONG Guarded(F body) noexcept {
  try {
    return body();
  } catch (...) {
    // In practice only allocation can fail this way; the caller gets a code either way.
    return Code(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Builds the key below `root` named by subKey.
LONG Descend(HKEY root, const char* subKey, RegKey& k, std::vector<std::string>* spelled) {
  if (const LONG rc = Resolve(root, k); rc != Code(ERROR_SUCCESS)) return rc;
  if (spelled) spelled->assign(k.names.size(), std::string());
  return SplitKeyPath(subKey ? subKey : "", k.names, spelled);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string RegistryRoot() {
  const char* env = std::getenv("DNC_REGISTRY_ROOT");
  return (env && *env) ? std::string(env) : std::string("/var/lib/dnc-server/registry");
}

LONG RegCreateKeyA(HKEY root, const char* subKey, HKEY* result) {
  return Guarded([&]() -> LONG {
    if (result == nullptr) return Code(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    RegKey k;
    std::vector<std::string> spelled;
    if (const LONG rc = Descend(root, subKey, k, &spelled); rc != Code(ERROR_SUCCESS)) return rc;
    if (const LONG rc = CreateKeys(k, spelled); rc != Code(ERROR_SUCCESS)) return rc;
    k.access = KEY_ALL_ACCESS;
    *result = NewHandle(std::move(k));
    return Code(ERROR_SUCCESS);
  });
}

LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD /*options*/, DWORD samDesired,
                   HKEY* result) {
  return Guarded([&]() -> LONG {
    if (result == nullptr) return Code(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    RegKey k;
    if (const LONG rc = Descend(root, subKey, k, nullptr); rc != Code(ERROR_SUCCESS)) return rc;
    KeyFile kf;
    int readError = 0;
    const LONG rc = LoadKey(k, k.names.size(), kf, readError);
    if (rc != Code(ERROR_SUCCESS) && !(k.names.size() == 1 && IsMissing(readError))) return rc;
    k.access = samDesired;
    *result = NewHandle(std::move(k));
    return Code(ERROR_SUCCESS);
  });
}

LONG RegCloseKey(HKEY key) {
  return Guarded([&]() -> LONG {
    if (key == HKEY_LOCAL_MACHINE) return Code(ERROR_SUCCESS);
    {
      std::lock_guard<std::mutex> lock(HandleMutex());
      if (key == nullptr || Handles().erase(key) == 0) return Code(ERROR_INVALID_HANDLE);
    }
    delete key;
    return Code(ERROR_SUCCESS);
  });
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                    const uint8_t* data, DWORD size) {
  return Guarded([&]() -> LONG {
    RegKey k;
    if (const LONG rc = Resolve(key, k); rc != Code(ERROR_SUCCESS)) return rc;
    if ((k.access & KEY_SET_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
    const std::string_view name = valueName ? valueName : "";
    if (reserved != 0 || (data == nullptr && size != 0) || HasLineBreak(name)) {
      return Code(ERROR_INVALID_PARAMETER);
    }
    Value v{std::string(name), type, std::string()};
    const std::string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
    if (type == REG_SZ) {
      v.data = std::string(bytes.substr(0, bytes.find('\0')));
      if (HasLineBreak(v.data)) return Code(ERROR_INVALID_PARAMETER);
    } else if (IsStringType(type) || (type == REG_DWORD && size != 4)) {
      return Code(ERROR_INVALID_PARAMETER);
    } else {
      v.data = std::string(bytes);
    }
    return UpdateKey(k, [&](KeyFile& kf) -> LONG {
      if (Value* existing = kf.Find(v.name)) {
        existing->type = v.type;
        existing->data = std::move(v.data);
      } else {
        kf.values.push_back(std::move(v));
      }
      return Code(ERROR_SUCCESS);
    });
  });
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size) {
  return Guarded([&]() -> LONG {
    RegKey k;
    if (const LONG rc = Resolve(key, k); rc != Code(ERROR_SUCCESS)) return rc;
    if ((k.access & KEY_QUERY_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
    if (reserved != nullptr || (data != nullptr && size == nullptr)) {
      return Code(ERROR_INVALID_PARAMETER);
    }
    KeyFile kf;
    if (const LONG rc = LoadForValues(k, kf); rc != Code(ERROR_SUCCESS)) return rc;
    const Value* v = kf.Find(valueName ? valueName : "");
    if (v == nullptr) return Code(ERROR_FILE_NOT_FOUND);
    const size_t needed = v->data.size() + (v->type == REG_SZ ? 1 : 0);
    if (needed > 0xFFFFFFFFu) return Code(ERROR_NOT_ENOUGH_MEMORY);
    if (type) *type = v->type;
    if (size == nullptr) return Code(ERROR_SUCCESS);
    const DWORD capacity = *size;
    *size = static_cast<DWORD>(needed);
    if (data == nullptr) return Code(ERROR_SUCCESS);
    if (capacity < needed) return Code(ERROR_MORE_DATA);
    std::memcpy(data, v->data.data(), v->data.size());
    if (v->type == REG_SZ) data[v->data.size()] = 0;
    return Code(ERROR_SUCCESS);
  });
}

LONG RegDeleteValueA(HKEY key, const char* valueName) {
  return Guarded([&]() -> LONG {
    RegKey k;
    if (const LONG rc = Resolve(key, k); rc != Code(ERROR_SUCCESS)) return rc;
    if ((k.access & KEY_SET_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
    const std::string_view name = valueName ? valueName : "";
    return UpdateKey(k, [&](KeyFile& kf) -> LONG {
      for (auto it = kf.values.begin(); it != kf.values.end(); ++it) {
        if (EqualNoCase(it->name, name)) {
          kf.values.erase(it);
          return Code(ERROR_SUCCESS);
        }
      }
      return Code(ERROR_FILE_NOT_FOUND);
    });
  });
}

LONG RegDeleteKeyA(HKEY root, const char* subKey) {
  return Guarded([&]() -> LONG {
    if (subKey == nullptr || *subKey == '\0') return Code(ERROR_INVALID_PARAMETER);
    RegKey k;
    if (const LONG rc = Descend(root, subKey, k, nullptr); rc != Code(ERROR_SUCCESS)) return rc;
    const size_t depth = k.names.size();
    const std::string file = FilePath(k, depth);
    struct stat st;
    // Checked before locking too, so asking for a missing key leaves no lock file behind.
    if (::stat(file.c_str(), &st) != 0) return FromErrno(errno);
    FileLock lock;
    if (const int e = lock.Acquire(LockPath(k, depth))) return FromErrno(e);
    if (::stat(file.c_str(), &st) != 0) return FromErrno(errno);
    bool has = false;
    if (const int e = HasSubkeys(DirPath(k, depth), has)) return FromErrno(e);
    if (has) return Code(ERROR_ACCESS_DENIED);
    if (::unlink(file.c_str()) != 0) return FromErrno(errno);
    return FromErrno(FsyncDir(DirPath(k, depth - 1)));
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLen) {
  return Guarded([&]() -> LONG {
    if (name == nullptr || nameLen == nullptr) return Code(ERROR_INVALID_PARAMETER);
    RegKey k;
    if (const LONG rc = Resolve(key, k); rc != Code(ERROR_SUCCESS)) return rc;
    if ((k.access & KEY_ENUMERATE_SUB_KEYS) == 0) return Code(ERROR_ACCESS_DENIED);
    std::vector<std::string> children;
    if (DIR* d = ::opendir(DirPath(k, k.names.size()).c_str())) {
      while (const dirent* entry = ::readdir(d)) {
        const std::string_view n = entry->d_name;
        if (n.front() != '.' && EndsWith(n, ".reg")) children.emplace_back(n.substr(0, n.size() - 4));
      }
      ::closedir(d);
    }
    std::sort(children.begin(), children.end());
    if (index >= children.size()) return Code(ERROR_NO_MORE_ITEMS);
    RegKey child = k;
    child.names.push_back(children[index]);
    KeyFile kf;
    int readError = 0;
    if (const LONG rc = LoadKey(child, child.names.size(), kf, readError); rc != Code(ERROR_SUCCESS)) return rc;
    const size_t cut = kf.path.rfind('\\');
    const std::string spelled = cut == std::string::npos ? kf.path : kf.path.substr(cut + 1);
    if (spelled.size() + 1 > *nameLen) {
      *nameLen = static_cast<DWORD>(spelled.size() + 1);
      return Code(ERROR_MORE_DATA);
    }
    std::memcpy(name, spelled.c_str(), spelled.size() + 1);
    *nameLen = static_cast<DWORD>(spelled.size());
    return Code(ERROR_SUCCESS);
  });
}

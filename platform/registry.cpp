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
//   "Image"=hex(2):41,00,00,00     REG_EXPAND_SZ (and REG_MULTI_SZ, hex(7)) as UTF-16LE, as exports
//   @="text"                       the default value
//   <blank>
// Values keep the order in which they were first set; the key line keeps the spelling of each
// name's first creation. Reading also accepts CRLF, a UTF-8 or UTF-16LE BOM, ';' comment lines
// (not written back) and hex values continued over lines with a trailing backslash. The grammar
// itself lives in registry_format.cpp, shared with import and export.
//
// Every write replaces the whole file: a temp file ".tmp-XXXXXX" in the same directory, fchmod,
// fsync, rename, fsync of the directory. Readers therefore take no lock. Read-modify-write of a
// key holds an exclusive flock on its lock file ".<name>.lock" beside its file. Creating a
// subkey holds the parent's lock and deleting a key holds its own, so no child appears under a
// key that is being deleted. Lock files outlive their keys: unlinking a lock file that someone
// waits on would let two writers in at once. Names beginning with '.' are never keys.
#include "platform/registry.h"

#include "platform/ascii_text.h"
#include "platform/file_io.h"
#include "platform/registry_format.h"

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

bool IsMissing(int e) { return e == ENOENT || e == ENOTDIR; }


// A file that cannot be read or written is named with the reason on stderr: a server that runs
// on its defaults because of it must say which file and why. A missing file is no error here.
int Report(const char* what, const std::string& path, int e) {
  if (e != 0 && !IsMissing(e)) std::fprintf(stderr, "registry: cannot %s %s: %s\n", what, path.c_str(), std::strerror(e));
  return e;
}

// mkdir with our mode whatever the umask; an existing directory is fine. A new directory takes
// the group of its parent, and its set-group-id bit, so that a store shared by a group stays
// shared whoever creates a key in it (root with kdreg, or a server running as its own user).
int EnsureDir(const std::string& path) {
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    const int e = errno;
    struct stat st;
    // Some file systems report EROFS or EACCES before EEXIST.
    if (e == EEXIST || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return 0;
    return Report("create", path, e);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Report("open", path, errno);
  const std::string parent = DirectoryOfPath(path);
  struct stat up {};
  const mode_t setgid = ::stat(parent.c_str(), &up) == 0 ? (up.st_mode & S_ISGID) : 0;
  (void)TakeDirectoryGroup(fd, parent);
  const int rc = ::fchmod(fd, kDirMode | setgid) == 0 ? 0 : errno;
  ::close(fd);
  return Report("set the mode of", path, rc);
}

// The store directory and any missing directories above it.
int EnsureStore(const std::string& store) {
  for (size_t pos = store.find('/', 1); pos != std::string::npos; pos = store.find('/', pos + 1)) {
    if (const int e = EnsureDir(store.substr(0, pos))) return e;
  }
  return EnsureDir(store);
}

// A new key file in the store's mode whatever the umask, with its directory's group; a file
// replaced keeps its owner, group and mode, so an administrator's edit as root leaves the key
// readable by the server's user.
int WriteKeyFile(const std::string& path, const std::string& text) {
  TReplaceOptions options;
  options.mode = kFileMode;
  options.keepMode = true;
  options.keepOwner = true;
  return Report("write", path, ReplaceFileAtomically(path, text, options));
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
      (void)TakeDirectoryGroup(fd_, DirectoryOfPath(path));
      if (::fchmod(fd_, kFileMode) != 0) return Report("set the mode of", path, errno);
    } else if (errno == EEXIST) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) return Report("open", path, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int fd_ = -1;
};

// ---- the key file format -------------------------------------------------------------------

// A key file as read: the key line as spelled and the values in file order.
struct KeyFile {
  std::string path;
  std::vector<RegValueData> values;

  RegValueData* Find(std::string_view name) {
    for (RegValueData& v : values) {
      if (EqualNoCase(v.name, name)) return &v;
    }
    return nullptr;
  }

  // A value set again keeps its place, as an import does with a repeated name.
  void Set(RegValueData v) {
    if (RegValueData* existing = Find(v.name)) {
      existing->type = v.type;
      existing->data = std::move(v.data);
    } else {
      values.push_back(std::move(v));
    }
  }

  bool Remove(std::string_view name) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (EqualNoCase(it->name, name)) {
        values.erase(it);
        return true;
      }
    }
    return false;
  }
};

constexpr DWORD kRegLink = 6;

bool IsStringType(DWORD type) {
  // REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ: only REG_SZ is taken from the A calls.
  return type == REG_SZ || type == REG_EXPAND_SZ || type == kRegLink || type == REG_MULTI_SZ;
}

std::string FormatKeyFile(const KeyFile& kf) {
  std::string out = std::string(regformat::kVersion5) + "\n\n";
  regformat::AppendSection(out, kf.path, kf.values, false, "\n");
  return out;
}

// ERROR_BADDB, with the reason on stderr, for anything that is not a well-formed file of the key
// names[0..depth): we do not guess at a damaged store, and do not write over it.
LONG ParseKeyFile(const std::string& file, const RegKey& k, size_t depth, std::string_view bytes,
                  KeyFile& out) {
  regformat::ParseError error;
  std::string text;
  std::vector<regformat::Section> sections;
  bool ok = regformat::DecodeFile(bytes, text, error) &&
            regformat::Parse(text, regformat::Mode::kKeyFile, sections, error);
  if (ok) {
    const regformat::Section& s = sections.front();
    std::vector<std::string> names;
    if (SplitKeyPath(s.path, names, nullptr) != Code(ERROR_SUCCESS) || names.size() != depth ||
        !std::equal(names.begin(), names.end(), k.names.begin())) {
      error.line = s.line;
      error.why = "key [" + s.path + "] does not belong in this file";
      ok = false;
    } else {
      out.path = s.path;
      for (const regformat::Entry& e : s.entries) out.Set(e.change.value);
    }
  }
  if (ok) return Code(ERROR_SUCCESS);
  std::fprintf(stderr, "registry: corrupt key file %s, line %zu: %s\n", file.c_str(), error.line,
               error.why.c_str());
  return Code(ERROR_BADDB);
}

// Reads and checks the file of the key names[0..depth). readError gets the errno of a failed
// read (0 when read), so callers tell "no such key" from a damaged one.
LONG LoadKey(const RegKey& k, size_t depth, KeyFile& out, int& readError) {
  const std::string path = FilePath(k, depth);
  std::string text;
  readError = Report("read", path, ReadWholeFile(path, text));
  if (readError != 0) return FromErrno(readError);
  return ParseKeyFile(path, k, depth, text, out);
}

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
            WriteKeyFile(FilePath(k, depth), FormatKeyFile(kf))) {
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
      WriteKeyFile(FilePath(k, depth), FormatKeyFile(kf)));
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

// The rules every stored value follows; REG_SZ is cut at its first zero. utf16Strings: the other
// string types come as UTF-16LE bytes (import), else they are refused (the A calls).
LONG CheckValue(RegValueData& v, bool utf16Strings) {
  if (HasLineBreak(v.name)) return Code(ERROR_INVALID_PARAMETER);
  if (v.type == REG_SZ) {
    v.data.resize(std::min(v.data.size(), v.data.find('\0')));
    if (HasLineBreak(v.data)) return Code(ERROR_INVALID_PARAMETER);
  } else if (v.type == REG_DWORD) {
    if (v.data.size() != 4) return Code(ERROR_INVALID_PARAMETER);
  } else if (IsStringType(v.type)) {
    if (!utf16Strings || v.data.size() % 2 != 0) return Code(ERROR_INVALID_PARAMETER);
  }
  return Code(ERROR_SUCCESS);
}

// What RegQueryValueExA hands out for a stored value: strings as UTF-8 with their zeros.
std::string QueryBytes(const RegValueData& v) {
  std::string text;
  switch (v.type) {
    case REG_SZ:
      return v.data + '\0';
    case REG_EXPAND_SZ:
    case kRegLink:
      text = regformat::Utf16LeToUtf8(v.data);
      text.resize(std::min(text.size(), text.find('\0')));
      return text + '\0';
    case REG_MULTI_SZ:
      text = regformat::Utf16LeToUtf8(v.data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return text + (text.empty() ? std::string(1, '\0') : std::string(2, '\0'));
    default:
      return v.data;
  }
}

// Encoded names of the subkeys whose files are in dir, sorted; a missing directory has none.
std::vector<std::string> ListChildren(const std::string& dir) {
  std::vector<std::string> children;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view n = entry->d_name;
      if (n.front() != '.' && EndsWith(n, ".reg")) children.emplace_back(n.substr(0, n.size() - 4));
    }
    ::closedir(d);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// Deletes the file of a key without subkeys; hasSubkeys tells that refusal apart from others.
LONG DeleteKeyFile(const RegKey& k, bool& hasSubkeys) {
  hasSubkeys = false;
  const size_t depth = k.names.size();
  const std::string file = FilePath(k, depth);
  struct stat st;
  // Checked before locking too, so asking for a missing key leaves no lock file behind.
  if (::stat(file.c_str(), &st) != 0) return FromErrno(errno);
  FileLock lock;
  if (const int e = lock.Acquire(LockPath(k, depth))) return FromErrno(e);
  if (::stat(file.c_str(), &st) != 0) return FromErrno(errno);
  if (const int e = HasSubkeys(DirPath(k, depth), hasSubkeys)) return FromErrno(e);
  if (hasSubkeys) return Code(ERROR_ACCESS_DENIED);
  if (::unlink(file.c_str()) != 0) return FromErrno(errno);
  return FromErrno(SyncDirectory(DirPath(k, depth - 1)));
}

// Subkeys first, deepest first. A subkey created meanwhile by another process sends us round
// again; a writer that keeps creating them wins after kDeleteRounds.
LONG DeleteTree(const RegKey& k, bool keepSelf) {
  constexpr int kDeleteRounds = 20;
  const size_t depth = k.names.size();
  for (int round = 0; round < kDeleteRounds; ++round) {
    for (const std::string& child : ListChildren(DirPath(k, depth))) {
      RegKey c = k;
      c.names.push_back(child);
      const LONG rc = DeleteTree(c, false);
      if (rc != Code(ERROR_SUCCESS) && rc != Code(ERROR_FILE_NOT_FOUND)) return rc;
    }
    if (keepSelf) {
      return UpdateKey(k, [](KeyFile& kf) -> LONG {
        kf.values.clear();
        return Code(ERROR_SUCCESS);
      });
    }
    bool hasSubkeys = false;
    const LONG rc = DeleteKeyFile(k, hasSubkeys);
    if (!hasSubkeys) return rc;
  }
  return Code(ERROR_ACCESS_DENIED);
}

}  // namespace

const char* RegErrorText(LONG code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_INVALID_NAME:
      return "invalid key name (empty name, control character or too long)";
    case ERROR_INVALID_PARAMETER:
      return "invalid value (line break in a string or name, or wrong size for its type)";
    case ERROR_BADDB:
      return "a key file of the store is damaged (the message before this names file and line)";
    case ERROR_KEY_DELETED:
      return "the key was deleted meanwhile";
    case ERROR_MORE_DATA:
      return "buffer too small";
    case ERROR_NO_MORE_ITEMS:
      return "no more items";
    default:
      return SystemErrorText(static_cast<DWORD>(code));
  }
}

std::string RegistryRoot() {
  const char* env = std::getenv("DNC_REGISTRY_ROOT");
  return (env && *env) ? std::string(env) : StateDirectory() + "/registry";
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
    if (reserved != 0 || (data == nullptr && size != 0)) return Code(ERROR_INVALID_PARAMETER);
    RegValueData v{valueName ? valueName : "", type,
                   std::string(reinterpret_cast<const char*>(data), data ? size : 0)};
    if (const LONG rc = CheckValue(v, false); rc != Code(ERROR_SUCCESS)) return rc;
    return UpdateKey(k, [&](KeyFile& kf) -> LONG {
      kf.Set(std::move(v));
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
    const RegValueData* v = kf.Find(valueName ? valueName : "");
    if (v == nullptr) return Code(ERROR_FILE_NOT_FOUND);
    const std::string bytes = QueryBytes(*v);
    if (bytes.size() > 0xFFFFFFFFu) return Code(ERROR_NOT_ENOUGH_MEMORY);
    if (type) *type = v->type;
    if (size == nullptr) return Code(ERROR_SUCCESS);
    const DWORD capacity = *size;
    *size = static_cast<DWORD>(bytes.size());
    if (data == nullptr) return Code(ERROR_SUCCESS);
    if (capacity < bytes.size()) return Code(ERROR_MORE_DATA);
    std::memcpy(data, bytes.data(), bytes.size());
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
      return kf.Remove(name) ? Code(ERROR_SUCCESS) : Code(ERROR_FILE_NOT_FOUND);
    });
  });
}

LONG RegDeleteKeyA(HKEY root, const char* subKey) {
  return Guarded([&]() -> LONG {
    if (subKey == nullptr || *subKey == '\0') return Code(ERROR_INVALID_PARAMETER);
    RegKey k;
    if (const LONG rc = Descend(root, subKey, k, nullptr); rc != Code(ERROR_SUCCESS)) return rc;
    bool hasSubkeys = false;
    return DeleteKeyFile(k, hasSubkeys);
  });
}

LONG RegDeleteTreeA(HKEY root, const char* subKey) {
  return Guarded([&]() -> LONG {
    RegKey k;
    if (const LONG rc = Descend(root, subKey, k, nullptr); rc != Code(ERROR_SUCCESS)) return rc;
    const bool keepSelf = subKey == nullptr || *subKey == '\0';
    struct stat st;
    if (!keepSelf && ::stat(FilePath(k, k.names.size()).c_str(), &st) != 0) {
      return FromErrno(errno);
    }
    return DeleteTree(k, keepSelf);
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLen) {
  return Guarded([&]() -> LONG {
    if (name == nullptr || nameLen == nullptr) return Code(ERROR_INVALID_PARAMETER);
    RegKey k;
    if (const LONG rc = Resolve(key, k); rc != Code(ERROR_SUCCESS)) return rc;
    if ((k.access & KEY_ENUMERATE_SUB_KEYS) == 0) return Code(ERROR_ACCESS_DENIED);
    const std::vector<std::string> children = ListChildren(DirPath(k, k.names.size()));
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

LONG RegReadKeyValues(HKEY key, std::string* path, std::vector<RegValueData>* values) {
  return Guarded([&]() -> LONG {
    RegKey k;
    if (const LONG rc = Resolve(key, k); rc != Code(ERROR_SUCCESS)) return rc;
    if ((k.access & KEY_QUERY_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
    KeyFile kf;
    if (const LONG rc = LoadForValues(k, kf); rc != Code(ERROR_SUCCESS)) return rc;
    if (path) *path = std::move(kf.path);
    if (values) *values = std::move(kf.values);
    return Code(ERROR_SUCCESS);
  });
}

LONG RegApplyValueChanges(HKEY key, const std::vector<RegValueChange>& changes) {
  return Guarded([&]() -> LONG {
    RegKey k;
    if (const LONG rc = Resolve(key, k); rc != Code(ERROR_SUCCESS)) return rc;
    if ((k.access & KEY_SET_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
    std::vector<RegValueChange> checked = changes;
    for (RegValueChange& c : checked) {
      const LONG rc = c.remove ? (HasLineBreak(c.value.name) ? Code(ERROR_INVALID_PARAMETER)
                                                             : Code(ERROR_SUCCESS))
                               : CheckValue(c.value, true);
      if (rc != Code(ERROR_SUCCESS)) return rc;
    }
    return UpdateKey(k, [&](KeyFile& kf) -> LONG {
      for (RegValueChange& c : checked) {
        if (c.remove) {
          kf.Remove(c.value.name);
        } else {
          kf.Set(std::move(c.value));
        }
      }
      return Code(ERROR_SUCCESS);
    });
  });
}

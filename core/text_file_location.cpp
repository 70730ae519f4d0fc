// Text-file location. The program's name on Linux has no extension to replace, so the language
// extension is appended to the whole name, dots and all.
#include "core/text_file_location.h"

#include <filesystem>
#include <new>
#include <vector>

#include "platform/file_io.h"
#include "platform/win32.h"

namespace {

constexpr unsigned kIconError = 0x10;

// The parent of a directory given lexically normal and without a trailing separator; "" stands
// for the current directory.
std::string ParentDirectory(const std::string& dir) {
  if (dir == "/") return dir;
  // An empty directory and "." both stand for the current directory, whose parent is "..".
  if (dir.empty() || dir == ".") return "..";
  const size_t slash = dir.rfind('/');
  const std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  // A trailing ".." cannot be cut off, so another is appended: ".." gives "../..", which is how
  // "../dncudp" reaches "../../KD_TXT".
  if (last == "..") return dir + "/..";
  // A single relative name such as "BIN" has the current directory, "", as its parent.
  if (slash == std::string::npos) return "";
  // "/BIN" gives "/".
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

std::string ProgramPath() {
  try {
    std::vector<char> buffer(256);
    for (;;) {
      // A result equal to the buffer size means the name was cut off, so the buffer doubles from
      // 256 until it fits. A result of 0 or any exception gives "".
      const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::string();
      if (n < buffer.size()) return std::string(buffer.data(), n);
      buffer.resize(buffer.size() * 2);
    }
  } catch (...) {
    return std::string();
  }
}

std::string TextFilePath(const std::string& programPath, const std::string& languageExtension) {
  try {
    if (programPath.empty()) return std::string();
    // Lexical normalising removes "//", "./" and "Y/..", so "/X/Y/../BIN/dncudp" becomes
    // "/X/BIN/dncudp".
    const std::string normal = std::filesystem::path(programPath).lexically_normal().string();
    const size_t slash = normal.rfind('/');
    const std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : normal.substr(0, slash);
    std::string base = ParentDirectory(dir);
    // No separator is added after "" (the current directory) or after the root "/", so the root
    // gives "/KD_TXT".
    if (!base.empty() && base.back() != '/') base += '/';
    return base + kTextFileDirectory + "/" + name + "." + languageExtension;
  } catch (...) {
    return std::string();
  }
}

std::string ChooseLanguageExtension(const std::string& option, const std::string& registryValue) {
  try {
    // The option is checked before the registry value; a value containing '/' is skipped.
    for (const std::string* value : {&option, &registryValue}) {
      if (!value->empty() && value->find('/') == std::string::npos) return *value;
    }
    return kDefaultLanguageExtension;
  } catch (...) {
    return std::string();
  }
}

std::unique_ptr<TKDTextFile> LoadLanguageTextFile(const std::string& path) {
  // With nothrow new, a failed allocation gets the same message box and nullptr as a failed load.
  std::unique_ptr<TKDTextFile> file(new (std::nothrow) TKDTextFile(path.c_str()));
  if (file && file->GetLoadState() == TF_LOADED) return file;
  MessageBoxA(nullptr, kTextFileLoadError, path.c_str(), MB_OK | kIconError);
  return nullptr;
}

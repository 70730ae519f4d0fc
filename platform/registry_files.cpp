// Import and export of registry files against the store: an import is checked whole (key names,
// damaged key files) before its first write, and an export writes a key tree in either encoding.
#include "platform/registry_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/file_io.h"
#include "platform/registry_format.h"

namespace {

// The name that exports and messages use for the single root the store keeps; RegSplitRootPath
// also accepts HKLM for it.
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";

constexpr LONG Code(DWORD error) { return static_cast<LONG>(error); }

// Gives the full name shown in messages for a path below the root: "" gives "HKEY_LOCAL_MACHINE",
// and "A\B" gives "HKEY_LOCAL_MACHINE\A\B".
std::string FullPath(const std::string& subKey) {
  return subKey.empty() ? std::string(kRootName) : std::string(kRootName) + '\\' + subKey;
}

// Fills error (or a scratch one) and returns code.
class ErrorSink {
 public:
  // With a null error, the details go to scratch_, which is declared before error_ and so exists
  // when error_ binds to it. Either way the target is reset here, so a call that succeeds leaves
  // only the file name in it.
  ErrorSink(RegFileError* error, const std::string& file) : error_(error ? *error : scratch_) {
    std::string name = file;  // file may be the caller's error->file
    error_ = RegFileError{};
    error_.file = std::move(name);
  }
  LONG Fail(LONG code, size_t line, std::string message) {
    error_.line = line;
    error_.message = std::move(message);
    return code;
  }

 private:
  RegFileError scratch_;
  RegFileError& error_;
};

// ---- import --------------------------------------------------------------------------------

struct Step {
  // Points into the parsed sections vector, which must stay alive and unchanged while the steps
  // are in use.
  const regformat::Section* section;
  std::string subKey;
};

// Both paths must already be lower-cased. "a\b\c" is under "a\b", but "a\bc" is not, because the
// character after the prefix must be a backslash.
bool IsUnder(const std::string& lowerPath, const std::string& lowerTop) {
  return lowerPath == lowerTop || (lowerPath.size() > lowerTop.size() &&
                                   lowerPath.compare(0, lowerTop.size(), lowerTop) == 0 &&
                                   lowerPath[lowerTop.size()] == '\\');
}

// Everything that could make the writes fail, checked before the first one: key names the store
// refuses, and damaged files of the keys (and their parents) that the file writes into. Keys that
// the file deletes earlier on are not looked at below that point.
LONG CheckStore(const std::vector<Step>& steps, ErrorSink& sink) {
  // A path that opened once without error is not opened again for later sections that share the
  // same parents.
  std::set<std::string> sound;  // lower-cased sub-key paths found readable
  std::vector<std::string> deleted;
  for (const Step& step : steps) {
    const regformat::Section& s = *step.section;
    HKEY key = nullptr;
    // The full path is opened here only to learn whether the store accepts its name. Not found or
    // a damaged file is judged by the prefix loop below, which deletions skip.
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, step.subKey.c_str(), 0, KEY_READ, &key);
    if (key) RegCloseKey(key);
    if (rc == Code(ERROR_INVALID_NAME)) {
      return sink.Fail(Code(ERROR_BADDB), s.line,
                       "key [" + s.path + "]: invalid key name (empty name, control character "
                       "or too long)");
    }
    // A deleted key's files are not read, since the tree delete removes damaged key files like the
    // others; the entry only limits the checks of later sections.
    if (s.remove) {
      deleted.push_back(ToLowerAscii(step.subKey));
      continue;
    }
    // The root and every parent on the way, as creating the key reads each of them.
    std::vector<std::string> prefixes{std::string()};
    // Collects each prefix that ends before a backslash, then the whole path: "A\B\C" gives "",
    // "A", "A\B" and "A\B\C". An empty subKey leaves only the root.
    for (size_t pos = 0; !step.subKey.empty();) {
      const size_t end = step.subKey.find('\\', pos);
      prefixes.push_back(step.subKey.substr(0, end));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    for (const std::string& prefix : prefixes) {
      const std::string lower = ToLowerAscii(prefix);
      bool gone = false;
      // A prefix under a key that an earlier section deletes will not exist when this step runs,
      // so neither it nor anything below it is checked.
      for (const std::string& d : deleted) gone = gone || IsUnder(lower, d);
      if (gone) break;
      if (sound.count(lower) != 0) continue;
      key = nullptr;
      rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, prefix.c_str(), 0, KEY_READ, &key);
      if (key) RegCloseKey(key);
      if (rc == Code(ERROR_FILE_NOT_FOUND)) break;  // nothing further down exists yet
      if (rc == Code(ERROR_BADDB)) {
        return sink.Fail(rc, s.line,
                         "key [" + s.path + "]: the store's file of " + FullPath(prefix) +
                             " is damaged (see the message before); repair or delete it first");
      }
      if (rc != Code(ERROR_SUCCESS)) {
        return sink.Fail(rc, s.line, "key [" + s.path + "]: " + RegErrorText(rc));
      }
      sound.insert(lower);
    }
  }
  return Code(ERROR_SUCCESS);
}

// A [-KEY] whose key is already missing counts as success, since deleting what does not exist is
// allowed.
LONG ApplyStep(const Step& step) {
  if (step.section->remove) {
    const LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, step.subKey.c_str());
    return rc == Code(ERROR_FILE_NOT_FOUND) ? Code(ERROR_SUCCESS) : rc;
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, step.subKey.c_str(), &key);
  if (rc != Code(ERROR_SUCCESS)) return rc;
  std::vector<RegValueChange> changes;
  // Sets and deletions alike go into one RegApplyValueChanges call, so the section's values change
  // in one write. A section without values only creates the key.
  for (const regformat::Entry& e : step.section->entries) changes.push_back(e.change);
  if (!changes.empty()) rc = RegApplyValueChanges(key, changes);
  RegCloseKey(key);
  return rc;
}

// ---- export --------------------------------------------------------------------------------

LONG ExportKey(HKEY key, const std::string& shownPath, std::string& out, std::string_view eol,
               ErrorSink& sink) {
  std::string path;
  std::vector<RegValueData> values;
  // path comes back as the key was first spelled, so the export keeps the store's spelling;
  // shownPath only names the key in the message if this read fails.
  LONG rc = RegReadKeyValues(key, &path, &values);
  if (rc != Code(ERROR_SUCCESS)) return sink.Fail(rc, 0, shownPath + ": " + RegErrorText(rc));
  regformat::AppendSection(out, path, values, true, eol);
  std::vector<char> name(256);
  // index advances only after a name has been read, so a name that did not fit is asked for again
  // with the resized buffer.
  for (DWORD index = 0;;) {
    DWORD length = static_cast<DWORD>(name.size());
    rc = RegEnumKeyExA(key, index, name.data(), &length);
    if (rc == Code(ERROR_NO_MORE_ITEMS)) break;
    if (rc == Code(ERROR_MORE_DATA)) {
      name.resize(length);
      continue;
    }
    if (rc != Code(ERROR_SUCCESS)) {
      return sink.Fail(rc, 0, "a subkey of " + path + ": " + RegErrorText(rc));
    }
    ++index;
    const std::string childPath = path + '\\' + name.data();
    HKEY child = nullptr;
    rc = RegOpenKeyExA(key, name.data(), 0, KEY_READ, &child);
    if (rc == Code(ERROR_FILE_NOT_FOUND)) continue;  // deleted since we listed it
    if (rc != Code(ERROR_SUCCESS)) return sink.Fail(rc, 0, childPath + ": " + RegErrorText(rc));
    // Recursion depth follows key depth, and each child section comes right after its parent's.
    // The child handle is closed before any error is passed up.
    rc = ExportKey(child, childPath, out, eol, sink);
    RegCloseKey(child);
    if (rc != Code(ERROR_SUCCESS)) return rc;
  }
  return Code(ERROR_SUCCESS);
}


}  // namespace

std::string RegFileError::Text() const {
  if (file.empty()) return message;
  if (line == 0) return file + ": " + message;
  return file + ", line " + std::to_string(line) + ": " + message;
}

bool RegSplitRootPath(std::string_view path, std::string& subKey, std::string& why) {
  static const char* const kOtherRoots[] = {
      "HKEY_CURRENT_USER", "HKCU", "HKEY_CLASSES_ROOT", "HKCR",
      "HKEY_USERS",        "HKU",  "HKEY_CURRENT_CONFIG", "HKCC"};
  // The root is everything before the first backslash, or the whole path when it has none.
  const size_t slash = path.find('\\');
  const std::string_view root = path.substr(0, slash);
  if (EqualNoCase(root, kRootName) || EqualNoCase(root, "HKLM")) {
    subKey = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
    // "HKLM\" is a root followed by nothing, and it is refused rather than read as the root
    // itself.
    if (slash != std::string_view::npos && subKey.empty()) {
      why = "key path \"" + std::string(path) + "\" ends with a backslash";
      return false;
    }
    return true;
  }
  for (const char* other : kOtherRoots) {
    if (EqualNoCase(root, other)) {
      why = std::string(root) + " is not kept here; only HKEY_LOCAL_MACHINE (HKLM) keys are";
      return false;
    }
  }
  why = "key path \"" + std::string(path) + "\" does not start with HKEY_LOCAL_MACHINE or HKLM";
  return false;
}

LONG RegImportText(std::string_view bytes, const std::string& name, RegFileError* error) {
  ErrorSink sink(error, name);
  try {
    regformat::ParseError pe;
    std::string text;
    std::vector<regformat::Section> sections;
    // Decoding yields UTF-8 or 8-bit text. RepairUtf8 then reads the bytes that are not valid
    // UTF-8 as Windows-1252, so every name and string that reaches the store is UTF-8.
    if (!regformat::DecodeFile(bytes, text, pe) ||
        !regformat::Parse(regformat::RepairUtf8(text), regformat::Mode::kImport, sections, pe)) {
      return sink.Fail(Code(ERROR_BADDB), pe.line, pe.why);
    }
    std::vector<Step> steps;
    for (const regformat::Section& s : sections) {
      Step step{&s, std::string()};
      std::string why;
      if (!RegSplitRootPath(s.path, step.subKey, why)) {
        return sink.Fail(Code(ERROR_BADDB), s.line, "key [" + s.path + "]: " + why);
      }
      // [-HKLM] gives an empty subKey, which RegDeleteTreeA would take as emptying the root; it is
      // refused before anything is written.
      if (s.remove && step.subKey.empty()) {
        return sink.Fail(Code(ERROR_BADDB), s.line, "HKEY_LOCAL_MACHINE itself cannot be deleted");
      }
      steps.push_back(std::move(step));
    }
    // Every section has been turned into a step by now, so a bad path anywhere in the file stops
    // the import before the store is checked or written.
    if (const LONG rc = CheckStore(steps, sink); rc != Code(ERROR_SUCCESS)) return rc;

    for (size_t i = 0; i < steps.size(); ++i) {
      const LONG rc = ApplyStep(steps[i]);
      if (rc != Code(ERROR_SUCCESS)) {
        // i counts the sections already applied: failing at i = 2 reports that the 2 sections
        // before it were imported.
        const std::string done = i == 0 ? "nothing was imported"
                                        : "the " + std::to_string(i) +
                                              " key section(s) before it were imported, it and "
                                              "the ones after it were not";
        return sink.Fail(rc, steps[i].section->line,
                         "key [" + steps[i].section->path + "]: " + RegErrorText(rc) + "; " + done);
      }
    }
    return Code(ERROR_SUCCESS);
  } catch (...) {
    // Any exception thrown by the strings and containers above is reported as out of memory, so
    // the call does not throw.
    return sink.Fail(Code(ERROR_NOT_ENOUGH_MEMORY), 0, "out of memory");
  }
}

LONG RegImportFile(const std::string& file, RegFileError* error) {
  std::string bytes;
  // ReadWholeFile returns an errno value, 0 on success. It is mapped to a Win32 code for both the
  // return value and the message.
  if (const int e = ReadWholeFile(file, bytes)) {
    return ErrorSink(error, file).Fail(static_cast<LONG>(ErrnoToWin32(e)), 0,
                                       SystemErrorText(ErrnoToWin32(e)));
  }
  return RegImportText(bytes, file, error);
}

LONG RegExportText(const std::string& subKey, RegFileEncoding encoding, std::string& bytes,
                   RegFileError* error) {
  ErrorSink sink(error, std::string());
  try {
    const std::string_view eol = encoding == RegFileEncoding::kUtf16Le ? "\r\n" : "\n";
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_READ, &key);
    if (rc != Code(ERROR_SUCCESS)) {
      return sink.Fail(rc, 0,
                       FullPath(subKey) + ": " +
                           (rc == Code(ERROR_FILE_NOT_FOUND) ? "no such key" : RegErrorText(rc)));
    }
    // The version line and a blank line come first; AppendSection then ends each section with its
    // own blank line.
    std::string text = std::string(regformat::kVersion5) + std::string(eol) + std::string(eol);
    rc = ExportKey(key, FullPath(subKey), text, eol, sink);
    RegCloseKey(key);
    if (rc != Code(ERROR_SUCCESS)) return rc;
    // The UTF-16LE form gets the FF FE byte order mark in front. The UTF-8 form goes through
    // RepairUtf8, so stored bytes that are not valid UTF-8 also come out as UTF-8.
    bytes = encoding == RegFileEncoding::kUtf16Le ? "\xFF\xFE" + regformat::Utf8ToUtf16Le(text)
                                                  : regformat::RepairUtf8(text);
    return Code(ERROR_SUCCESS);
  } catch (...) {
    return sink.Fail(Code(ERROR_NOT_ENOUGH_MEMORY), 0, "out of memory");
  }
}

LONG RegExportFile(const std::string& subKey, const std::string& file, RegFileEncoding encoding,
                   RegFileError* error) {
  std::string bytes;
  if (const LONG rc = RegExportText(subKey, encoding, bytes, error); rc != Code(ERROR_SUCCESS)) {
    return rc;
  }
  // ReplaceFileAtomically also returns an errno value, which is reported against the target file.
  if (const int e = ReplaceFileAtomically(file, bytes)) {
    return ErrorSink(error, file).Fail(static_cast<LONG>(ErrnoToWin32(e)), 0,
                                       SystemErrorText(ErrnoToWin32(e)));
  }
  return Code(ERROR_SUCCESS);
}

// kdreg: the administrator's tool for the servers' registry store (query, add, delete, import,
// export), with the command shapes of the Windows command-line registry tool plus long options.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/registry.h"
#include "platform/registry_files.h"
#include "platform/registry_format.h"

namespace {

constexpr char kUsage[] =
    "Usage: kdreg [--root DIR] COMMAND ...\n"
    "\n"
    "  kdreg query  KEY [VALUE | /v NAME | /ve]\n"
    "      the key's values and subkeys, or one value\n"
    "  kdreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "      creates the key (and its parents) and sets the value, if one is named\n"
    "  kdreg delete KEY [/v NAME | /ve] [/f]\n"
    "      deletes the value, or without one the key with all its subkeys\n"
    "  kdreg import FILE\n"
    "      imports a registry file (Windows regedit export: UTF-16LE, REGEDIT4 or UTF-8);\n"
    "      a file with any error changes nothing\n"
    "  kdreg export KEY FILE [--utf16] [/y]\n"
    "      writes the key and all its subkeys to FILE, UTF-8 (--utf16: UTF-16LE with BOM and\n"
    "      CRLF, for Windows)\n"
    "\n"
    "KEY is HKLM\\PATH or HKEY_LOCAL_MACHINE\\PATH (names in any case; HKLM alone is the root).\n"
    "FILE - is standard input (import) or standard output (export).\n"
    "\n"
    "Options:\n"
    "  /v NAME, --name NAME    the value's name\n"
    "  /ve, --default          the key's default value\n"
    "  /t TYPE, --type TYPE    REG_SZ (the default), REG_DWORD, REG_QWORD or REG_BINARY\n"
    "  /d DATA, --data DATA    REG_DWORD, REG_QWORD: decimal (also negative) or 0x hex;\n"
    "                          REG_BINARY: hex digits, two per byte; REG_SZ: the text\n"
    "  /f, /y                  accepted and ignored: kdreg never asks\n"
    "  --root DIR              the store directory (default $DNC_REGISTRY_ROOT, else\n"
    "                          /var/lib/dnc-server/registry)\n"
    "  -h, --help              this text\n"
    "\n"
    "Exit codes:\n"
    "  0  done\n"
    "  1  the key or value does not exist\n"
    "  2  usage: bad command line, a key outside HKEY_LOCAL_MACHINE, data that does not fit\n"
    "     its type\n"
    "  3  bad data: an import file with errors (nothing was imported), or a damaged key file in\n"
    "     the store (the message names file and line)\n"
    "  4  any other failure: a file or the store cannot be read or written\n";

enum Exit : int { kOk = 0, kNotFound = 1, kUsageError = 2, kBadData = 3, kFailure = 4 };

constexpr LONG Code(DWORD error) { return static_cast<LONG>(error); }

int ExitFor(LONG rc) {
  switch (static_cast<DWORD>(rc)) {
    case ERROR_SUCCESS:
      return kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_KEY_DELETED:
      return kNotFound;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return kUsageError;
    case ERROR_BADDB:
      return kBadData;
    default:
      return kFailure;
  }
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "kdreg: %s\nRun 'kdreg --help' for usage.\n", why.c_str());
  return kUsageError;
}

int Failed(const std::string& what, LONG rc) {
  std::fprintf(stderr, "kdreg: %s: %s\n", what.c_str(),
               rc == Code(ERROR_FILE_NOT_FOUND) ? "no such key" : RegErrorText(rc));
  return ExitFor(rc);
}

// ---- the command line ----------------------------------------------------------------------

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> name;  // "" with /ve
  std::optional<std::string> type;
  std::optional<std::string> data;
  bool utf16 = false;
  // Options seen (what they set, as written), for checking that they fit the command.
  std::vector<std::pair<std::string, std::string>> given;
};

// Parses argv; false with why on a bad command line. --root takes effect at once.
bool ParseArgs(int argc, char** argv, Args& args, bool& help, std::string& why) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string lower = ToLowerAscii(arg);
    const size_t eq = arg.find('=');
    const std::string longName = arg.rfind("--", 0) == 0 ? lower.substr(0, eq) : std::string();
    auto operand = [&](std::string& out) {
      if (!longName.empty() && eq != std::string::npos) {
        out = arg.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) {
        why = "option " + arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string value;
    if (optionsEnd) {
      args.positional.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (lower == "-h" || lower == "--help" || lower == "/?") {
      help = true;
    } else if (longName == "--root") {
      if (!operand(value)) return false;
      if (value.empty()) return (why = "--root needs a directory"), false;
      setenv("DNC_REGISTRY_ROOT", value.c_str(), 1);
    } else if (lower == "/v" || longName == "--name") {
      if (!operand(value)) return false;
      args.name = value;
      args.given.push_back({"name", arg});
    } else if (lower == "/ve" || lower == "--default") {
      args.name = std::string();
      args.given.push_back({"name", arg});
    } else if (lower == "/t" || longName == "--type") {
      if (!operand(value)) return false;
      args.type = value;
      args.given.push_back({"type", arg});
    } else if (lower == "/d" || longName == "--data") {
      if (!operand(value)) return false;
      args.data = value;
      args.given.push_back({"data", arg});
    } else if (lower == "--utf16") {
      args.utf16 = true;
      args.given.push_back({"utf16", arg});
    } else if (lower == "/f" || lower == "/y" || lower == "--force" || lower == "--yes") {
      // kdreg never asks for confirmation.
    } else if (arg.size() > 1 && arg[0] == '-') {
      why = "unknown option " + arg;
      return false;
    } else if (args.command.empty()) {
      args.command = lower;
    } else {
      args.positional.push_back(arg);
    }
  }
  return true;
}

// ---- values as text ------------------------------------------------------------------------

const char* TypeName(DWORD type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  return type < std::size(kNames) ? kNames[type] : nullptr;
}

std::string ShowData(const RegValueData& v) {
  char buf[32];
  std::string text;
  switch (v.type) {
    case REG_SZ:
      return v.data;
    case REG_EXPAND_SZ:
    case 6:  // REG_LINK
      text = regformat::Utf16LeToUtf8(v.data);
      return text.substr(0, text.find('\0'));
    case REG_MULTI_SZ: {
      // One line: the strings joined by a visible \0.
      text = regformat::Utf16LeToUtf8(v.data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      std::string out;
      for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case REG_DWORD:
    case REG_QWORD:
      if (v.data.size() == (v.type == REG_DWORD ? 4u : 8u)) {
        uint64_t n = 0;
        for (size_t i = v.data.size(); i-- > 0;) {
          n = (n << 8) | static_cast<unsigned char>(v.data[i]);
        }
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, n);
        return buf;
      }
      break;
    default:
      break;
  }
  for (char c : v.data) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
    text += buf;
  }
  return text;
}

void PrintValue(const RegValueData& v) {
  char unknown[32];
  const char* type = TypeName(v.type);
  if (type == nullptr) {
    std::snprintf(unknown, sizeof unknown, "REG_0x%x", static_cast<unsigned>(v.type));
    type = unknown;
  }
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), type,
              ShowData(v).c_str());
}

// Decimal (optionally negative, down to -(max/2 + 1)) or 0x hex, at most `max`.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && LowerAscii(s[1]) == 'x') {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || (negative && base == 16)) return false;
  uint64_t value = 0;
  for (char c : s) {
    const char l = LowerAscii(c);
    unsigned digit = 0;
    if (l >= '0' && l <= '9') {
      digit = static_cast<unsigned>(l - '0');
    } else if (base == 16 && l >= 'a' && l <= 'f') {
      digit = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return false;
    }
    if (value > (max - digit) / base) return false;
    value = value * base + digit;
  }
  if (negative) {
    if (value > max / 2 + 1) return false;
    value = (~value + 1) & max;
  }
  out = value;
  return true;
}

// The bytes RegSetValueExA gets for /t and /d; false with why if the data does not fit.
bool EncodeData(const std::string& typeName, const std::string& data, DWORD& type,
                std::string& bytes, std::string& why) {
  const std::string t = ToLowerAscii(typeName);
  uint64_t n = 0;
  if (t == "reg_sz") {
    type = REG_SZ;
    bytes = data + '\0';
  } else if (t == "reg_dword" || t == "reg_qword") {
    const bool dword = t == "reg_dword";
    type = dword ? REG_DWORD : REG_QWORD;
    if (!ParseNumber(data, dword ? 0xFFFFFFFFull : ~0ull, n)) {
      why = "\"" + data + "\" is not a " + (dword ? "32" : "64") + "-bit number";
      return false;
    }
    for (int i = 0; i < (dword ? 4 : 8); ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
  } else if (t == "reg_binary") {
    type = REG_BINARY;
    std::string digits;
    for (char c : data) {
      if (c != ',' && c != ' ') digits += c;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      if (i + 1 >= digits.size() || !ParseNumber("0x" + digits.substr(i, 2), 0xFF, n)) {
        why = "\"" + data + "\" is not hex digits, two per byte";
        return false;
      }
      bytes += static_cast<char>(n);
    }
  } else {
    why = "type " + typeName + " is not one of REG_SZ, REG_DWORD, REG_QWORD, REG_BINARY";
    return false;
  }
  return true;
}

// ---- commands ------------------------------------------------------------------------------

struct Key {
  std::string shown;  // HKEY_LOCAL_MACHINE\... for messages
  std::string sub;    // below HKEY_LOCAL_MACHINE
};

bool ParseKey(const std::string& text, Key& key, std::string& why) {
  if (!RegSplitRootPath(text, key.sub, why)) return false;
  key.shown = key.sub.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + key.sub;
  return true;
}

std::string ValueLabel(const std::string& name) {
  return name.empty() ? "default value" : "value \"" + name + "\"";
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

int Query(const Key& k, const std::optional<std::string>& valueName) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, k.sub.c_str(), 0, KEY_READ, &key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown, rc);
  std::string path;
  std::vector<RegValueData> values;
  rc = RegReadKeyValues(key, &path, &values);
  std::vector<std::string> children;
  std::vector<char> name(256);
  for (DWORD index = 0; rc == Code(ERROR_SUCCESS) && !valueName;) {
    DWORD length = static_cast<DWORD>(name.size());
    const LONG e = RegEnumKeyExA(key, index, name.data(), &length);
    if (e == Code(ERROR_NO_MORE_ITEMS)) break;
    if (e == Code(ERROR_MORE_DATA)) {
      name.resize(length);
    } else if (e != Code(ERROR_SUCCESS)) {
      rc = e;
    } else {
      children.emplace_back(name.data(), length);
      ++index;
    }
  }
  RegCloseKey(key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown, rc);

  if (valueName) {
    const std::string wanted = ToLowerAscii(*valueName);
    for (const RegValueData& v : values) {
      if (ToLowerAscii(v.name) == wanted) {
        std::printf("%s\n", path.c_str());
        PrintValue(v);
        return kOk;
      }
    }
    std::fprintf(stderr, "kdreg: %s: no %s\n", k.shown.c_str(), ValueLabel(*valueName).c_str());
    return kNotFound;
  }
  std::printf("%s\n", path.c_str());
  for (const RegValueData& v : values) PrintValue(v);
  if (!children.empty()) {
    std::printf("\n");
    for (const std::string& child : children) std::printf("%s\\%s\n", path.c_str(), child.c_str());
  }
  return kOk;
}

int Add(const Key& k, const Args& args) {
  DWORD type = REG_SZ;
  std::string bytes;
  if (args.name) {
    const std::string typeName = args.type.value_or("REG_SZ");
    if (!args.data && ToLowerAscii(typeName) != "reg_sz") {
      return Usage("add: type " + typeName + " needs /d DATA");
    }
    if (HasLineBreak(*args.name) || HasLineBreak(args.data.value_or(""))) {
      return Usage("add: a value name or data cannot hold a line break");
    }
    std::string why;
    if (!EncodeData(typeName, args.data.value_or(""), type, bytes, why)) {
      return Usage("add: " + why);
    }
  } else if (args.type || args.data) {
    return Usage("add: /t and /d need /v NAME or /ve");
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, k.sub.c_str(), &key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown, rc);
  if (args.name) {
    rc = RegSetValueExA(key, args.name->c_str(), 0, type,
                        reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
  }
  RegCloseKey(key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown + ": " + ValueLabel(*args.name), rc);
  return kOk;
}

int Delete(const Key& k, const Args& args) {
  if (!args.name) {
    if (k.sub.empty()) return Usage("delete: HKEY_LOCAL_MACHINE itself cannot be deleted");
    const LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, k.sub.c_str());
    return rc == Code(ERROR_SUCCESS) ? kOk : Failed(k.shown, rc);
  }
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, k.sub.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown, rc);
  rc = RegDeleteValueA(key, args.name->c_str());
  RegCloseKey(key);
  if (rc == Code(ERROR_FILE_NOT_FOUND)) {
    std::fprintf(stderr, "kdreg: %s: no %s\n", k.shown.c_str(), ValueLabel(*args.name).c_str());
    return kNotFound;
  }
  return rc == Code(ERROR_SUCCESS) ? kOk : Failed(k.shown + ": " + ValueLabel(*args.name), rc);
}

int Import(const std::string& file) {
  RegFileError error;
  LONG rc = 0;
  if (file == "-") {
    const std::string bytes((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    rc = RegImportText(bytes, "<stdin>", &error);
  } else {
    rc = RegImportFile(file, &error);
  }
  if (rc == Code(ERROR_SUCCESS)) return kOk;
  std::fprintf(stderr, "kdreg: import: %s\n", error.Text().c_str());
  return ExitFor(rc);
}

int Export(const Key& k, const std::string& file, bool utf16) {
  const RegFileEncoding encoding = utf16 ? RegFileEncoding::kUtf16Le : RegFileEncoding::kUtf8;
  RegFileError error;
  LONG rc = 0;
  if (file == "-") {
    std::string bytes;
    rc = RegExportText(k.sub, encoding, bytes, &error);
    if (rc == Code(ERROR_SUCCESS) &&
        (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
         std::fflush(stdout) != 0)) {
      std::fprintf(stderr, "kdreg: export: cannot write to standard output\n");
      return kFailure;
    }
  } else {
    rc = RegExportFile(k.sub, file, encoding, &error);
  }
  if (rc == Code(ERROR_SUCCESS)) return kOk;
  std::fprintf(stderr, "kdreg: export: %s\n", error.Text().c_str());
  return ExitFor(rc);
}

int Run(int argc, char** argv) {
  Args args;
  bool help = false;
  std::string why;
  if (!ParseArgs(argc, argv, args, help, why)) return Usage(why);
  if (help) {
    std::fputs(kUsage, stdout);
    return kOk;
  }
  if (args.command.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  struct Shape {
    const char* command;
    size_t minArgs;
    size_t maxArgs;
    std::vector<std::string> options;
  };
  static const Shape kShapes[] = {
      {"query", 1, 2, {"name"}},
      {"add", 1, 1, {"name", "type", "data"}},
      {"delete", 1, 1, {"name"}},
      {"import", 1, 1, {}},
      {"export", 2, 2, {"utf16"}},
  };
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes) {
    if (args.command == s.command) shape = &s;
  }
  if (shape == nullptr) return Usage("unknown command " + args.command);
  for (const auto& [option, written] : args.given) {
    bool fits = false;
    for (const std::string& allowed : shape->options) fits = fits || option == allowed;
    if (!fits) return Usage(args.command + ": option " + written + " does not apply");
  }
  const size_t n = args.positional.size();
  if (n < shape->minArgs || n > shape->maxArgs) {
    return Usage(args.command + ": wrong number of arguments");
  }
  if (args.command == "import") return Import(args.positional[0]);

  Key key;
  if (!ParseKey(args.positional[0], key, why)) return Usage(why);
  if (args.command == "query") {
    if (n == 2 && args.name) return Usage("query: a value name twice");
    return Query(key, n == 2 ? std::optional<std::string>(args.positional[1]) : args.name);
  }
  if (args.command == "add") return Add(key, args);
  if (args.command == "delete") return Delete(key, args);
  return Export(key, args.positional[1], args.utf16);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kdreg: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kdreg: unexpected failure\n");
  }
  return kFailure;
}

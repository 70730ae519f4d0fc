// kdreg: the administrator's tool for the servers' registry store (query, add, delete, import,
// export), with the command shapes of the Windows command-line registry tool plus long options.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/option_parser.h"
#include "platform/registry.h"
#include "platform/registry_files.h"
#include "platform/registry_format.h"

namespace {

// Printed to standard output for --help and to standard error when no command is given. The exit
// codes listed are the values of Exit below.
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

// Turns a DWORD error constant into the LONG that the Reg* calls return, so that the two can be
// compared directly.
constexpr LONG Code(DWORD error) { return static_cast<LONG>(error); }

// ERROR_KEY_DELETED counts as not found just like a missing key. ERROR_BADDB maps to bad data, and
// any code not listed maps to 4.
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

// A missing key reads "no such key"; every other code uses the registry's own error text. The exit
// code comes from ExitFor.
int Failed(const std::string& what, LONG rc) {
  std::fprintf(stderr, "kdreg: %s: %s\n", what.c_str(),
               rc == Code(ERROR_FILE_NOT_FOUND) ? "no such key" : RegErrorText(rc));
  return ExitFor(rc);
}

// ---- the command line ----------------------------------------------------------------------

struct Args {
  std::string command;
  std::vector<std::string> positional;
  // Unset when neither /v nor /ve was given. Add and Delete use this to decide whether the command
  // acts on a value or on the whole key.
  std::optional<std::string> name;  // "" with /ve
  std::optional<std::string> type;
  std::optional<std::string> data;
  bool utf16 = false;
  // Options seen (what they set, as written), for checking that they fit the command.
  std::vector<std::pair<std::string, std::string>> given;
};

// The forms kdreg takes, in any case, and the long option each one stands for.
struct Form {
  const char* word;
  const char* option;
  // True when the form takes a value, either as the next word or joined after '=' (the latter only
  // for words starting with "--").
  bool valued;
};
// Words are matched after ASCII lowercasing, so "/V" and "--NAME" are found too. Each word appears
// once here, so a word matches at most one form.
constexpr Form kForms[] = {
    {"/v", "--name", true},       {"--name", "--name", true},   {"/ve", "--default", false},
    {"--default", "--default", false},
    {"/t", "--type", true},       {"--type", "--type", true},   {"/d", "--data", true},
    {"--data", "--data", true},   {"--root", "--root", true},   {"--utf16", "--utf16", false},
    {"/f", "--force", false},     {"--force", "--force", false},
    {"/y", "--yes", false},       {"--yes", "--yes", false},
    {"/?", "--help", false},      {"-h", "--help", false},      {"--help", "--help", false},
};

// The command line as the option parser takes it: each form above becomes its long option, and an
// option that takes a value is joined with it ("--data=-5"), so that a value starting with '-' or
// '/' stays a value, as the tool has always read it.
struct Words {
  std::vector<std::string> words;
  std::map<std::string, std::vector<std::string>> written;  // per long option, each use as given
  std::string stray;       // the first word that looks like an option kdreg does not know
  bool noCommand = false;  // "--" came before the command: every word after it is an operand
};

// Example: "kdreg add HKLM\X /v N /d -5" becomes "kdreg add HKLM\X --name=N --data=-5". The value
// "-5" is glued to its option, so the parser cannot mistake it for an option of its own.
Words Translate(int argc, char** argv) {
  Words out;
  out.words.push_back(argv[0]);
  bool optionsEnd = false;
  bool plainSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd) {
      out.words.push_back(arg);
      continue;
    }
    const std::string lower = ToLowerAscii(arg);
    // Only "--" words can carry a joined value. For "--data=5" eq is 6, while "/d=5" gets npos and
    // matches no form.
    const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const Form* form = nullptr;
    for (const Form& f : kForms) {
      // For "--Data=7", lower.substr(0, eq) is "--data", which matches the valued form "--data".
      const bool joined = f.valued && eq != std::string::npos && lower.substr(0, eq) == f.word;
      if (lower == f.word || joined) form = &f;
    }
    if (form == nullptr) {
      // "--" is passed on so that the parser also treats the rest as operands. When no plain word
      // came before it, no command is taken, and Run then fails with the usage text.
      if (arg == "--") {
        optionsEnd = true;
        out.noCommand = !plainSeen;
      } else if (arg.size() > 1 && arg[0] == '-') {
        if (out.stray.empty()) out.stray = arg;
      } else {
        plainSeen = true;
      }
      out.words.push_back(arg);
      continue;
    }
    // The word is kept as typed (for example "/T") so that messages quote what the user wrote.
    out.written[form->option].push_back(arg);
    std::string value;
    if (form->valued && eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (form->valued && i + 1 < argc) {
      // The next word is taken as the value whatever it starts with, so "/d -5" and "/v /x" both
      // work.
      value = argv[++i];
    } else {
      // The bare long option is left for the parser. After a valued form at the end of the line,
      // the parser then reports the value as missing.
      out.words.push_back(form->option);  // a flag, or a value missing at the end
      continue;
    }
    // An empty value is given as a word of its own: the parser would take "--data=" as "--data".
    if (value.empty()) {
      // For example, /d "" becomes "--data" followed by an empty word, so the empty data is kept.
      out.words.insert(out.words.end(), {form->option, ""});
    } else {
      out.words.push_back(std::string(form->option) + "=" + value);
    }
  }
  return out;
}

// Parses argv; false with why on a bad command line. --root takes effect at once.
bool ParseArgs(int argc, char** argv, Args& args, bool& help, std::string& why) {
  Words w = Translate(argc, argv);
  // A stray option ends parsing before the parser ever sees it, so the parser only fails on a
  // missing value.
  if (!w.stray.empty()) return (why = "unknown option " + w.stray), false;
  TOptionParser cl("kdreg");
  std::string name, root, type, data;
  bool isDefault = false, force = false, yes = false;
  std::vector<std::string> operands;
  const CLI::Option* nameOption = cl.Value("--name", name);
  const CLI::Option* defaultOption = cl.Flag("--default", isDefault);
  const CLI::Option* typeOption = cl.Value("--type", type);
  const CLI::Option* dataOption = cl.Value("--data", data);
  const CLI::Option* rootOption = cl.Value("--root", root);
  const CLI::Option* utf16Option = cl.Flag("--utf16", args.utf16);
  cl.Flag("--force", force);
  cl.Flag("--yes", yes);  // kdreg never asks for confirmation
  cl.App().add_option("operands", operands);
  std::vector<char*> words;
  // The char pointers point into w.words, which stays alive until parsing ends.
  for (std::string& word : w.words) words.push_back(word.data());
  if (!cl.Parse(static_cast<int>(words.size()), words.data())) {
    // Every other fault was caught as a stray word: what is left is a value missing at the end.
    const auto given = w.written.find(cl.MissingValue());
    // MissingValue names the long option. written turns it back into the form typed, as in "option
    // /t needs a value".
    why = given != w.written.end() ? "option " + given->second.back() + " needs a value"
                                   : "bad command line";
    return false;
  }
  help = cl.Help();
  std::map<const CLI::Option*, size_t> seen;
  // k counts earlier uses of the same option, so results().at(k) and written[...].at(k) refer to
  // the same occurrence.
  for (const CLI::Option* o : cl.GivenInOrder()) {
    const size_t k = seen[o]++;
    // An explicitly empty directory, as in --root "", is rejected.
    if (o == rootOption && o->results().at(k).empty()) {
      return (why = "--root needs a directory"), false;
    }
    // /v and /ve share the category "name", so both are checked against the command's allowed
    // options. --root, /f, /y and --help get nullptr and are accepted with any command.
    const char* what = o == nameOption || o == defaultOption ? "name"
                       : o == typeOption                    ? "type"
                       : o == dataOption                    ? "data"
                       : o == utf16Option                   ? "utf16"
                                                            : nullptr;
    if (what != nullptr) args.given.push_back({what, w.written[o->get_name()].at(k)});
    // Uses are applied in order, so the last of /v and /ve wins. For example, "/v A /ve" leaves
    // the name "".
    if (o == nameOption) args.name = o->results().at(k);
    if (o == defaultOption) args.name = std::string();
  }
  // The store is located through DNC_REGISTRY_ROOT, so setting it here makes --root take
  // precedence over the environment.
  if (rootOption->count() > 0) setenv("DNC_REGISTRY_ROOT", root.c_str(), 1);
  if (typeOption->count() > 0) args.type = type;
  if (dataOption->count() > 0) args.data = data;
  // With no operands the command stays empty and Run prints the usage text.
  if (w.noCommand || operands.empty()) {
    args.positional = operands;
    return true;
  }
  // Lowercased so that "QUERY" and "query" both match the table in Run.
  args.command = ToLowerAscii(operands.front());
  args.positional.assign(operands.begin() + 1, operands.end());
  return true;
}

// ---- values as text ------------------------------------------------------------------------

const char* TypeName(DWORD type) {
  // Indexed by type value: REG_QWORD is 11. Any type from 12 upward has no name, and PrintValue
  // shows it as REG_0x followed by hex.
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
      // REG_SZ bytes are shown exactly as stored.
      return v.data;
    case REG_EXPAND_SZ:
    case 6:  // REG_LINK
      // These types are stored as UTF-16LE. The text is cut at the first NUL, so a terminator and
      // anything after it are not shown.
      text = regformat::Utf16LeToUtf8(v.data);
      return text.substr(0, text.find('\0'));
    // For example, "a\0b\0\0" shows as a\0b, with the trailing NULs dropped first.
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
      // Only the exact size of 4 or 8 bytes is read as a number; any other length falls through to
      // the hex dump below.
      if (v.data.size() == (v.type == REG_DWORD ? 4u : 8u)) {
        uint64_t n = 0;
        // Little-endian, read from the last byte: the bytes 01 00 00 00 give 0x1.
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
  // Types without a text form, and numbers of the wrong size, are shown as uppercase hex pairs:
  // the bytes 0A FF give "0AFF".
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
  // An empty name is the key's default value.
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
  // Needs at least one digit after "0x": "0x" alone stays decimal, and then fails on the 'x'.
  if (s.size() > 2 && s[0] == '0' && LowerAscii(s[1]) == 'x') {
    base = 16;
    s.remove_prefix(2);
  }
  // A minus sign is accepted only before decimal digits; "-0x5" is rejected.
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
    // This rejects a result above max before it is computed. With max 0xFFFFFFFF and "4294967296",
    // the last step has value 429496729 and digit 6, which exceeds (4294967295-6)/10 = 429496728,
    // so the parse fails.
    if (value > (max - digit) / base) return false;
    value = value * base + digit;
  }
  if (negative) {
    // The lowest accepted value is -(max/2+1): for a DWORD that is -2147483648, which gives
    // 0x80000000.
    if (value > max / 2 + 1) return false;
    // Two's complement within the width: for a DWORD, "-1" gives 0xFFFFFFFF and "-5" gives
    // 0xFFFFFFFB.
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
    // The stored string carries a terminating NUL, so "" becomes one zero byte.
    bytes = data + '\0';
  } else if (t == "reg_dword" || t == "reg_qword") {
    const bool dword = t == "reg_dword";
    type = dword ? REG_DWORD : REG_QWORD;
    if (!ParseNumber(data, dword ? 0xFFFFFFFFull : ~0ull, n)) {
      why = "\"" + data + "\" is not a " + (dword ? "32" : "64") + "-bit number";
      return false;
    }
    // Stored little-endian: 0x12345678 becomes the bytes 78 56 34 12.
    for (int i = 0; i < (dword ? 4 : 8); ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
  } else if (t == "reg_binary") {
    type = REG_BINARY;
    std::string digits;
    // Commas and spaces are dropped, so "de,ad" and "de ad" both become "dead".
    for (char c : data) {
      if (c != ',' && c != ' ') digits += c;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      // Each pair is parsed as hex with a limit of 0xFF. An odd digit count or a non-hex pair
      // fails. Empty data gives zero bytes.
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
  // An empty sub is the root itself, shown without a trailing backslash.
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
  // Reads the key's displayed path and all its values in one call. Subkeys are listed below only
  // when no value name was asked for.
  rc = RegReadKeyValues(key, &path, &values);
  std::vector<std::string> children;
  std::vector<char> name(256);
  for (DWORD index = 0; rc == Code(ERROR_SUCCESS) && !valueName;) {
    DWORD length = static_cast<DWORD>(name.size());
    const LONG e = RegEnumKeyExA(key, index, name.data(), &length);
    if (e == Code(ERROR_NO_MORE_ITEMS)) break;
    // The reported length becomes the new buffer size, and the same index is tried again because
    // index is not advanced.
    if (e == Code(ERROR_MORE_DATA)) {
      name.resize(length);
    } else if (e != Code(ERROR_SUCCESS)) {
      rc = e;
    } else {
      children.emplace_back(name.data(), length);
      ++index;
    }
  }
  // The key is closed before anything is printed, so every return after this point holds no open
  // key.
  RegCloseKey(key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown, rc);

  if (valueName) {
    const std::string wanted = ToLowerAscii(*valueName);
    for (const RegValueData& v : values) {
      // Names are compared in ASCII lowercase, and the first match is printed under the key's
      // path.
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
    // The listing is the values, then a blank line, then each subkey as its full path.
    for (const std::string& child : children) std::printf("%s\\%s\n", path.c_str(), child.c_str());
  }
  return kOk;
}

int Add(const Key& k, const Args& args) {
  DWORD type = REG_SZ;
  std::string bytes;
  // All input is checked before RegCreateKeyA, so a bad name, type or data creates no key.
  if (args.name) {
    const std::string typeName = args.type.value_or("REG_SZ");
    // Only REG_SZ may omit /d, in which case it stores an empty string.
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
  // Creates the key and its parents, or opens the key if it exists. Without a name, creating the
  // key is the whole command.
  LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, k.sub.c_str(), &key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown, rc);
  if (args.name) {
    rc = RegSetValueExA(key, args.name->c_str(), 0, type,
                        reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
  }
  RegCloseKey(key);
  // This can only be reached by a failure of RegSetValueExA, which runs only when args.name is
  // set.
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown + ": " + ValueLabel(*args.name), rc);
  return kOk;
}

int Delete(const Key& k, const Args& args) {
  if (!args.name) {
    // Without a name, the key and all its subkeys are removed; refusing an empty sub keeps the
    // whole store from being deleted.
    if (k.sub.empty()) return Usage("delete: HKEY_LOCAL_MACHINE itself cannot be deleted");
    const LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, k.sub.c_str());
    return rc == Code(ERROR_SUCCESS) ? kOk : Failed(k.shown, rc);
  }
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, k.sub.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != Code(ERROR_SUCCESS)) return Failed(k.shown, rc);
  rc = RegDeleteValueA(key, args.name->c_str());
  RegCloseKey(key);
  // A missing value is reported on its own and gives exit 1, rather than going through Failed.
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
    // Standard input is read whole into memory. "<stdin>" stands in as the file name in error
    // messages.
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
    // The export is built in memory first, so nothing reaches standard output unless it succeeds.
    // A failed write or flush gives exit 4.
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
  // Help is handled after parsing, so a bad command line is reported even when --help is present.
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
  // For each command: the range of operands after the command word, and the option categories it
  // allows.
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
  // Options are checked before the operand count, so "import F /t X" fails on /t.
  for (const auto& [option, written] : args.given) {
    bool fits = false;
    for (const std::string& allowed : shape->options) fits = fits || option == allowed;
    if (!fits) return Usage(args.command + ": option " + written + " does not apply");
  }
  const size_t n = args.positional.size();
  if (n < shape->minArgs || n > shape->maxArgs) {
    return Usage(args.command + ": wrong number of arguments");
  }
  // Import comes before key parsing because its operand is a file, not a key.
  if (args.command == "import") return Import(args.positional[0]);

  Key key;
  if (!ParseKey(args.positional[0], key, why)) return Usage(why);
  if (args.command == "query") {
    // A value name may be given as the second operand or with /v or /ve, but not both ways at
    // once.
    if (n == 2 && args.name) return Usage("query: a value name twice");
    return Query(key, n == 2 ? std::optional<std::string>(args.positional[1]) : args.name);
  }
  if (args.command == "add") return Add(key, args);
  if (args.command == "delete") return Delete(key, args);
  // Export is the only command left once the others have returned.
  return Export(key, args.positional[1], args.utf16);
}

}  // namespace

int main(int argc, char** argv) {
  // Any exception that escapes Run is reported with its text and ends with exit 4.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kdreg: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kdreg: unexpected failure\n");
  }
  return kFailure;
}

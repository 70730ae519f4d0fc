// Registry export text: parser, writer and encodings. See registry_format.h. White space in the
// text is space and tab only; line ends are handled where the lines are split.
#include "platform/registry_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/ascii_text.h"

namespace regformat {
namespace {

// REG_LINK's type number, which registry.h does not declare. NormaliseHex treats its data like
// that of the UTF-16 string types.
constexpr DWORD kRegLink = 6;
constexpr char kHexDigits[] = "0123456789abcdef";
// Exports keep hex lines within this width, the continuation backslash included.
constexpr size_t kHexLineWidth = 80;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 1..maxDigits hex digits, the whole of `s`.
bool ParseHex(std::string_view s, size_t maxDigits, uint32_t& out) {
  // No more than 8 digits keeps out within 32 bits, and a maxDigits of 2 limits a hex byte to
  // 0..255. For example, "1F" gives 0x1F.
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

// ---- characters ----------------------------------------------------------------------------

// Windows-1252 at 0x80..0x9f; its five unassigned bytes keep their Latin-1 (C1) code points.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes below 0x80 and from 0xA0 up map to the same code point, as in Latin-1; only the 32 bytes
// in between come from the table.
char32_t Cp1252(unsigned char b) {
  return (b >= 0x80 && b < 0xA0) ? static_cast<char32_t>(kCp1252High[b - 0x80]) : b;
}

// The character at s[i], moving i past it. A byte that does not begin a valid UTF-8 sequence
// (overlong forms and surrogates are not valid) is one Windows-1252 character.
char32_t NextChar(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t more = 0;
  char32_t cp = 0;
  char32_t least = 0;
  // The lead byte sets how many continuation bytes follow and the smallest code point that length
  // may encode. Bytes 0x80..0xBF and 0xF8 up set none, so they fall to Windows-1252.
  if (b0 >= 0xC0 && b0 < 0xE0) {
    more = 1, cp = b0 & 0x1Fu, least = 0x80;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    more = 2, cp = b0 & 0x0Fu, least = 0x800;
  } else if (b0 >= 0xF0 && b0 < 0xF8) {
    more = 3, cp = b0 & 0x07u, least = 0x10000;
  }
  // The last continuation byte must still lie inside s, so a sequence cut off at the end of the
  // text is read byte by byte.
  if (more != 0 && i + more < s.size()) {
    bool ok = true;
    for (size_t k = 1; k <= more && ok; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0u) == 0x80u;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // least rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so C0 is read as one
    // Windows-1252 character. C3 A9 decodes to (0x03 << 6) | 0x29 = 0xE9 and passes.
    if (ok && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000)) {
      i += more + 1;
      return cp;
    }
  }
  ++i;
  return Cp1252(b0);
}

// Expects a code point no greater than 0x10FFFF, which is what NextChar and DecodeUtf16 produce.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUnit(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// UTF-16LE to UTF-8. strict: stop at an unpaired surrogate and return false (out then holds the
// text before it); otherwise it becomes U+FFFD.
bool DecodeUtf16(std::string_view bytes, std::string& out, bool strict) {
  // A trailing odd byte belongs to no unit and is ignored here; DecodeFile reports it separately.
  const size_t units = bytes.size() / 2;
  auto unitAt = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8);
  };
  for (size_t k = 0; k < units; ++k) {
    const uint32_t u = unitAt(k);
    if (u < 0xD800 || u >= 0xE000) {
      AppendUtf8(out, u);
    } else if (u < 0xDC00 && k + 1 < units && unitAt(k + 1) >= 0xDC00 && unitAt(k + 1) < 0xE000) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unitAt(k + 1) - 0xDC00));
      ++k;
    } else if (strict) {
      return false;
    } else {
      AppendUtf8(out, 0xFFFD);
    }
  }
  return true;
}

// Lines end at LF, so only a CR can stand inside a quoted name or string; the store holds
// neither (RegSetValueExA refuses them), and a file must not promise what an import cannot keep.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The 1-based line on which text ends, that is, its count of LF bytes plus one.
size_t LineOfEnd(std::string_view text) {
  size_t line = 1;
  for (char c : text) line += c == '\n';
  return line;
}

// ---- parsing -------------------------------------------------------------------------------

class Parser {
 public:
  Parser(Mode mode, ParseError& error) : mode_(mode), error_(error) {}

  bool Run(std::string_view text, std::vector<Section>& sections) {
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // CRLF files leave a CR at the end of each line; dropping it here makes both kinds of line
      // end parse the same.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    // line_ is a member so that ParseHexValue can consume continuation lines and Fail can report
    // the current line.
    for (line_ = 0; line_ < lines_.size(); ++line_) {
      const std::string_view line = TrimSpacesAndTabs(lines_[line_]);
      if (line.empty()) continue;
      if (line.find('\0') != std::string_view::npos) return Fail("a zero byte in the text");
      // The first non-blank line must be the version line. Comments are recognised only after it,
      // so a comment before it is refused too.
      if (version_ == 0) {
        if (line == kVersion5) {
          version_ = 5;
        } else if (line == kVersion4 && mode_ == Mode::kImport) {
          version_ = 4;
        } else {
          return Fail(mode_ == Mode::kImport ? "expected \"" + std::string(kVersion5) +
                                                   "\" or \"" + kVersion4 + "\""
                                             : "expected \"" + std::string(kVersion5) + "\"");
        }
      } else if (line.front() == ';') {
        continue;
      } else if (line.front() == '[') {
        // Text in kKeyFile mode describes exactly one key, so this mode also refuses a second
        // section, deletions and strings held as hex.
        if (mode_ == Mode::kKeyFile && !sections.empty()) {
          return Fail("a second key section; a file holds one key");
        }
        if (line.back() != ']') return Fail("key line not closed by ']'");
        Section s;
        // Only the brackets are cut off. Root and name checks come later, in RegSplitRootPath and
        // in the store.
        s.path = std::string(line.substr(1, line.size() - 2));
        s.line = line_ + 1;
        if (!s.path.empty() && s.path.front() == '-') {
          if (mode_ == Mode::kKeyFile) return Fail("a key deletion [-...] in a key file");
          s.remove = true;
          s.path.erase(0, 1);
        }
        if (s.path.empty()) return Fail("empty key name");
        sections.push_back(std::move(s));
      } else if (sections.empty()) {
        return Fail("value before the key line");
      } else if (sections.back().remove) {
        return Fail("a value under a key that this file deletes");
      } else if (!ParseValue(line, sections.back())) {
        return false;
      }
    }
    line_ = lines_.empty() ? 0 : lines_.size() - 1;
    if (version_ == 0) return Fail("empty file");
    if (mode_ == Mode::kKeyFile && sections.empty()) return Fail("no key line");
    return true;
  }

 private:
  bool Fail(std::string why) {
    error_.line = line_ + 1;
    error_.why = std::move(why);
    return false;
  }

  // A quoted string at s[pos]; pos ends past the closing quote.
  bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
    ++pos;
    while (pos < s.size()) {
      const char c = s[pos++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos == s.size()) break;
        const char next = s[pos++];
        if (next != '\\' && next != '"') return Fail(std::string("unknown escape \\") + next);
        out += next;
      } else {
        out += c;
      }
    }
    return Fail("string not closed by '\"'");
  }

  bool ParseValue(std::string_view line, Section& section) {
    Entry e;
    e.line = line_ + 1;
    RegValueData& v = e.change.value;
    size_t pos = 0;
    // '@' names the default value, which is kept under the empty name; a quoted empty name is
    // refused with a pointer to @.
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      if (!ParseQuoted(line, pos, v.name)) return false;
      if (v.name.empty()) return Fail("empty value name; the default value is written @");
      if (HasLineBreak(v.name)) return Fail("a value name with a line break cannot be stored");
    } else {
      return Fail("expected a quoted value name, '@' or '['");
    }
    std::string_view rest = TrimSpacesAndTabs(line.substr(pos));
    if (rest.empty() || rest.front() != '=') return Fail("expected '=' after the value name");
    rest = TrimSpacesAndTabs(rest.substr(1));
    if (rest == "-") {
      if (mode_ == Mode::kKeyFile) return Fail("a value deletion (=-) in a key file");
      e.change.remove = true;
    } else if (!rest.empty() && rest.front() == '"') {
      pos = 0;
      if (!ParseQuoted(rest, pos, v.data)) return false;
      if (pos != rest.size()) return Fail("text after the closing quote");
      if (HasLineBreak(v.data)) return Fail("a REG_SZ string with a line break cannot be stored");
      v.type = REG_SZ;
    } else if (StartsWithNoCase(rest, "dword:")) {
      uint32_t d = 0;
      if (!ParseHex(rest.substr(6), 8, d)) return Fail("dword: needs 1 to 8 hex digits");
      v.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) v.data += static_cast<char>((d >> (8 * i)) & 0xff);
    } else if (StartsWithNoCase(rest, "hex:") || StartsWithNoCase(rest, "hex(")) {
      if (!ParseHexValue(rest, v)) return false;
    } else {
      return Fail("unknown value data; expected \"text\", dword: or hex:");
    }
    section.entries.push_back(std::move(e));
    return true;
  }

  bool ParseHexValue(std::string_view rest, RegValueData& v) {
    // For "hex:" the colon is at index 3; for "hex(7):", close is 5 and the colon is at 6. A type
    // in parentheses replaces REG_BINARY.
    size_t colon = 3;
    v.type = REG_BINARY;
    if (rest[3] == '(') {
      const size_t close = rest.find(')');
      uint32_t type = 0;
      if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':' ||
          !ParseHex(rest.substr(4, close - 4), 8, type)) {
        return Fail("hex(<type>): needs a hex type");
      }
      v.type = type;
      colon = close + 1;
    }
    std::string list(TrimSpacesAndTabs(rest.substr(colon + 1)));
    // A trailing backslash joins the next line. line_ moves onto that line, so Run does not read
    // it again and errors point at it.
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      if (line_ + 1 >= lines_.size()) return Fail("hex data continued past the end of the file");
      list += TrimSpacesAndTabs(lines_[++line_]);
    }
    std::string_view bytes = list;
    // Bytes are separated by commas, with optional blanks, and have one or two hex digits each. An
    // empty list, as in "hex:", gives empty data.
    while (!bytes.empty()) {
      const size_t comma = bytes.find(',');
      uint32_t byte = 0;
      if (!ParseHex(TrimSpacesAndTabs(bytes.substr(0, comma)), 2, byte)) return Fail("bad byte in hex data");
      v.data += static_cast<char>(byte);
      if (comma == std::string_view::npos) break;
      bytes.remove_prefix(comma + 1);
      if (bytes.empty()) return Fail("hex data ends with ','");
    }
    return NormaliseHex(v);
  }

  // Brings hex data of the typed kinds into the store's form.
  bool NormaliseHex(RegValueData& v) {
    // Types not listed here, such as REG_BINARY and REG_QWORD, keep their raw bytes at any length.
    switch (v.type) {
      case REG_DWORD:
        if (v.data.size() != 4) return Fail("hex(4) (REG_DWORD) needs exactly 4 bytes");
        return true;
      case REG_SZ: {
        if (mode_ == Mode::kKeyFile) return Fail("strings held as hex are not supported here");
        // REGEDIT4 files hold hex(1) strings as 8-bit text and version 5 files hold them as
        // UTF-16LE. Both become UTF-8 and are cut at the first zero.
        std::string text = version_ == 4 ? RepairUtf8(v.data) : Utf16LeToUtf8(v.data);
        text.resize(std::min(text.size(), text.find('\0')));
        if (HasLineBreak(text)) {
          return Fail("a REG_SZ string with a line break cannot be stored");
        }
        v.data = std::move(text);
        return true;
      }
      case REG_EXPAND_SZ:
      case kRegLink:
      case REG_MULTI_SZ:
        // The store keeps these types as UTF-16LE, so the 8-bit data of REGEDIT4 files is widened,
        // with bytes that are not valid UTF-8 read as Windows-1252.
        if (version_ == 4) {
          v.data = Utf8ToUtf16Le(v.data);  // 8-bit text in old exports
        } else if (v.data.size() % 2 != 0) {
          return Fail("UTF-16 string data needs an even number of bytes");
        }
        return true;
      default:
        return true;
    }
  }

  Mode mode_;
  ParseError& error_;
  // 0 until the version line has been seen, then 4 or 5.
  int version_ = 0;
  std::vector<std::string_view> lines_;
  // 0-based index into lines_ of the line being parsed; messages add one.
  size_t line_ = 0;
};

// ---- writing -------------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view text) {
  // The inverse of ParseQuoted: a backslash and a quote each get a backslash in front.
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendValue(std::string& out, const RegValueData& v, bool wrapHex, std::string_view eol) {
  std::string line;
  if (v.name.empty()) {
    line = '@';
  } else {
    AppendQuoted(line, v.name);
  }
  line += '=';
  if (v.type == REG_SZ) {
    AppendQuoted(line, v.data);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d = 0;
    // Little-endian bytes 01 02 00 00 build d = 0x00000201, which is written as dword:00000201.
    for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[i]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
    line += buf;
  } else {
    if (v.type == REG_BINARY) {
      line += "hex:";
    } else {
      char buf[24];
      // The type number is written in lower-case hex: REG_MULTI_SZ gives hex(7): and REG_QWORD
      // gives hex(b):.
      std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
      line += buf;
    }
    bool byteOnLine = false;
    for (size_t i = 0; i < v.data.size(); ++i) {
      const auto u = static_cast<unsigned char>(v.data[i]);
      const size_t width = i + 1 < v.data.size() ? 3 : 2;  // "xx," or the last "xx"
      // A line breaks when the next byte plus a continuation backslash would exceed kHexLineWidth.
      // byteOnLine keeps at least one byte after the name and on each continuation line, which
      // starts with two spaces.
      if (wrapHex && byteOnLine && line.size() + width > kHexLineWidth - 1) {
        out += line;
        out += '\\';
        out += eol;
        line = "  ";
      }
      line += kHexDigits[u >> 4];
      line += kHexDigits[u & 0xf];
      if (width == 3) line += ',';
      byteOnLine = true;
    }
  }
  out += line;
  out += eol;
}

}  // namespace

bool Parse(std::string_view text, Mode mode, std::vector<Section>& sections, ParseError& error) {
  sections.clear();
  // sections is cleared first; after a failure it holds the sections parsed before the error.
  return Parser(mode, error).Run(text, sections);
}

void AppendSection(std::string& out, std::string_view path, const std::vector<RegValueData>& values,
                   bool wrapHex, std::string_view eol) {
  // Each section is its bracketed path, one line per value, and a blank line.
  out += '[';
  out += path;
  out += ']';
  out += eol;
  for (const RegValueData& v : values) AppendValue(out, v, wrapHex, eol);
  out += eol;
}

bool DecodeFile(std::string_view bytes, std::string& text, ParseError& error) {
  text.clear();
  // FF FE is the UTF-16LE byte order mark and is dropped; the big-endian mark is refused.
  if (bytes.substr(0, 2) == "\xFF\xFE") {
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    error.line = 1;
    error.why = "UTF-16 big-endian text is not supported; save it as UTF-16LE or UTF-8";
    return false;
  } else if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') {
    // A UTF-16LE file that lost its BOM.
  } else {
    // Anything else is 8-bit text, copied as it is after an optional UTF-8 mark; invalid UTF-8 is
    // left for RepairUtf8.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text.assign(bytes);
    return true;
  }
  if (!DecodeUtf16(bytes, text, true)) {
    // text holds what decoded before the fault, so its last line is where the bad unit is.
    error.line = LineOfEnd(text);
    error.why = "broken UTF-16 text (an unpaired surrogate)";
    return false;
  }
  // This is checked after decoding, so an odd length is reported at the line where the text ends.
  if (bytes.size() % 2 != 0) {
    error.line = LineOfEnd(text);
    error.why = "UTF-16 text with an odd number of bytes";
    return false;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every byte that is not part of valid UTF-8 becomes its Windows-1252 character, so the result
  // is valid UTF-8; valid input comes back unchanged.
  for (size_t i = 0; i < text.size();) AppendUtf8(out, NextChar(text, i));
  return out;
}

std::string Utf8ToUtf16Le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = NextChar(text, i);
    // A code point above 0xFFFF becomes a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, which
    // gives D83D and DE00.
    if (cp < 0x10000) {
      AppendUnit(out, cp);
    } else {
      AppendUnit(out, 0xD800 + ((cp - 0x10000) >> 10));
      AppendUnit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  // This is non-strict, so unpaired surrogates become U+FFFD and the text is always returned.
  DecodeUtf16(bytes, out, false);
  return out;
}

}  // namespace regformat

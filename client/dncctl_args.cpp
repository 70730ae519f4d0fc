// Reading dncctl's command words: decimal or 0x numbers within a range, floating-point values,
// axis lists, and the options that follow a command. Pure functions, so every word can be tested.
#include "client/dncctl_args.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace dncctl {

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  unsigned base = 10;
  // The "0x" prefix counts only when at least one character follows it, so a bare "0x" stays
  // decimal and then fails on the 'x'. Text left after the prefix is read in base 16.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Only an originally empty word can be empty here, since a prefix is removed only when a digit
  // position remains. Leading zeros are accepted, but signs and blanks fail as bad digits.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : text) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
    // value * base + digit must stay within max
    if (digit > max || value > (max - digit) / base) return std::nullopt;
    // The check above keeps this from passing max or wrapping. With max 255 and value 25, a '5'
    // passes because (255-5)/10 = 25, while a '6' fails because (255-6)/10 = 24 < 25.
    value = value * base + digit;
  }
  return value;
}

std::optional<double> ParseDouble(std::string_view text) {
  // strtod would skip leading blanks by itself, so they are refused here. Trailing text is caught
  // by the end check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // strtod needs a NUL-terminated string, and a string_view does not promise one, so the word is
  // copied first.
  std::string s(text);
  char* end = nullptr;
  // strtod sets errno only on a range error, so it must be cleared before the call for the ERANGE
  // test to mean anything.
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  // The whole word must be consumed, so "1.5x" or "1.5 " is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Overflow would silently load infinity; underflow to a tiny value is harmless.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<std::vector<uint8_t>> ParseAxisList(std::string_view text) {
  std::vector<uint8_t> axes;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    // For the last item, npos takes the rest of the text. An empty item, as in "1,,2", "1," or an
    // empty text, is refused by ParseNumber, so an empty list never comes back.
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    const auto axis = ParseNumber(item, 255);
    if (!axis) return std::nullopt;
    axes.push_back(static_cast<uint8_t>(*axis));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // The count is checked after parsing, so 256 valid entries are still refused.
  if (axes.size() > 255) return std::nullopt;
  return axes;
}

bool SplitCommandArgs(const std::vector<std::string>& words, const std::set<std::string>& valued,
                      const std::set<std::string>& flagNames, CommandArgs& out, std::string& error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words shorter than three characters, such as "-5", "-x" or "--", are never options. Only the
    // first "--" ends the options; a later one is kept as positional.
    if (optionsEnded || w.size() < 3 || w.compare(0, 2, "--") != 0) {
      if (w == "--" && !optionsEnded) optionsEnded = true;
      else out.positional.push_back(w);
      continue;
    }
    const size_t eq = w.find('=');
    // The name runs from after "--" up to the first '=', so "--a=b=c" gives name "a" and value
    // "b=c".
    const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (valued.count(name)) {
      if (eq != std::string::npos) {
        // A repeated option overwrites the earlier value, so the last one given wins.
        out.values[name] = w.substr(eq + 1);
      } else if (i + 1 < words.size()) {
        // The next word is taken as the value even when it starts with "--".
        out.values[name] = words[++i];
      } else {
        error = "option --" + name + " needs a value";
        return false;
      }
    } else if (flagNames.count(name)) {
      if (eq != std::string::npos) {
        error = "option --" + name + " takes no value";
        return false;
      }
      out.flags.insert(name);
    } else {
      error = "unknown option --" + name;
      return false;
    }
  }
  return true;
}

}  // namespace dncctl

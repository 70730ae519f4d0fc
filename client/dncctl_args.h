// Command-line words of dncctl: numbers, handle values, axis lists and the options that follow a
// command. No I/O, so that the tests can feed it any word.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dncctl {

// Decimal or 0x hex, no sign, no blanks; nullopt when malformed or above max.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max);

// A floating-point number as strtod reads it, the whole word; nullopt otherwise.
std::optional<double> ParseDouble(std::string_view text);

// "1,2,0x09" → {1, 2, 9}; nullopt when empty, malformed, an entry above 255 or more than 255
// entries (the record keeps the list length in one byte).
std::optional<std::vector<uint8_t>> ParseAxisList(std::string_view text);

// The words after a command. "--name VALUE" and "--name=VALUE" take a value, flags none; both
// may stand anywhere. Every other word is positional, also one that starts with '-', so that
// negative handle values need no quoting. "--" makes the remaining words positional.
struct CommandArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // by option name without "--"
  std::set<std::string> flags;
};
// False with a message on an unknown option, a missing value or a value given to a flag.
bool SplitCommandArgs(const std::vector<std::string>& words, const std::set<std::string>& valued,
                      const std::set<std::string>& flagNames, CommandArgs& out, std::string& error);

}  // namespace dncctl

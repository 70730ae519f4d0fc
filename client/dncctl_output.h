// What dncctl prints: JSON objects, hex dumps, escaped terminal text and the progress of a system
// load.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dncctl {

// Text from a server (axis names, terminal output, status texts, trace entries) in UTF-8.
// Servers hand over text in their 8-bit code page, Windows-1252, whose letters (umlauts, sharp s)
// sit where Latin-1 has them; text that is valid UTF-8 already (a language file saved as UTF-8)
// stays as it is.
std::string ServerText(std::string_view bytes);

// A JSON string literal of ServerText(s): always valid UTF-8, whatever bytes an axis sends.
// Control characters and DEL are written as \u00XX.
std::string JsonString(std::string_view s);

// One JSON object, members in the order they were added.
class JsonObject {
 public:
  JsonObject& Str(std::string_view key, std::string_view value);
  JsonObject& Num(std::string_view key, uint64_t value);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Raw(std::string_view key, std::string_view json);  // value already in JSON form
  JsonObject& NumList(std::string_view key, std::span<const uint8_t> values);
  JsonObject& Append(const JsonObject& other);  // the other object's members behind these
  std::string Text() const { return "{" + mBody + "}"; }

 private:
  void Key(std::string_view key);
  std::string mBody;
};

// Lower-case hex digits, two per byte, nothing between them.
std::string HexString(std::span<const uint8_t> bytes);

// Hex dump lines of 16 bytes: "0000fff0: 41 42 ...  |AB..|", addresses counted from `address`.
// A short last line is padded so that its text column lines up.
std::vector<std::string> HexDumpLines(uint64_t address, std::span<const uint8_t> bytes);

// Terminal text on one line, read as ServerText: printable characters as they are, '\\' doubled,
// \r \n \t, other control characters \xHH, those of the C1 range (U+0080..U+009F) \u00HH.
std::string EscapeText(std::string_view s);

// A failure as dncctl reports it. Plain: "dncctl: SERVER: ERROR (DETAIL)" on standard error, then
// "dncctl: hint: HINT", and "try 'dncctl --help'" after a usage error. With --json: one object
// on standard output, {"server","command","error","detail","hint","exit"}, empty members left
// out, so that a script reads every outcome from the same stream.
struct Failure {
  std::string server;
  std::string command;
  std::string error;
  std::string detail;
  std::string hint;
  int exit = 5;
  bool usage = false;
};

// What a command prints: for standard output, for standard error, and its exit code.
struct Printed {
  std::string out;
  std::string err;
  int code = 0;
};

Printed FormatFailure(const Failure& f, bool json);

// Why dncctl reaches no server of a name.
enum class Absence {
  NotRegistered,    // no registry key of that name
  NotServing,       // registered, but no command list (not started, or stopped)
  NoControlSocket,  // serves commands, but has no control socket (dncsim, or another runtime dir)
};

// Where dncctl looks, as the environment has it: object prefix ($DNC_OBJECT_PREFIX), runtime
// directory of the control sockets ($DNC_RUNTIME_DIR), registry directory ($DNC_REGISTRY_ROOT).
struct Lookup {
  std::string objectPrefix;
  std::string runtimeDir;
  std::string registryRoot;
};

// The failure (exit code 3) for an absent server; detail tells what was tried, if anything.
Failure AbsenceFailure(Absence why, const std::string& server, const std::string& command, const std::string& detail,
                       const Lookup& where);

// Progress of a transfer of `total` bytes on `out`. On a terminal a bar redrawn in place; else a
// line each time another tenth is done, so that logs stay short.
class Progress {
 public:
  Progress(FILE* out, std::string label, uint64_t total, bool terminal);
  void Update(uint64_t done);
  void Finish();  // ends the bar's line; lines need no end

 private:
  FILE* mOut;
  std::string mLabel;
  uint64_t mTotal;
  bool mTerminal;
  int mLastTenth = 0;
  int mLastPercent = -1;
  bool mDrawn = false;
};

}  // namespace dncctl

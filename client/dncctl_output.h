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

// A JSON string literal. Bytes above 0x7F are written as \u00XX (read as Latin-1), so that any
// byte an axis sends still gives valid JSON.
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

// Terminal text on one line: printable ASCII as it is, '\\' doubled, \r \n \t, other bytes \xHH.
std::string EscapeText(std::string_view s);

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

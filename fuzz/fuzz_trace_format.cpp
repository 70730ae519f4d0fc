// Fuzz target: the DNC command trace on arbitrary records. The input is a trace mode (u16), the
// repeats (u16), the command as the client sent it and the record as it went back (280 bytes each,
// zero-padded); the whole input also serves as the data of the DP-RAM error entries. Checks: a
// failed command is always written and a successful one never without a mode bit that asks for
// it; what Write puts in the file is the start line, the time stamp the mode asks for, exactly the
// text FormatEntry gives, and the end line; an entry ends with a line end, holds no zero byte and
// stays within the size its dumps allow.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/byte_order.h"
#include "core/dnc_trace_log.h"
#include "fuzz/fuzz_support.h"

namespace {

TraceTime FixedTime() { return TraceTime{1, 2, 2003, 4, 5, 6, 7}; }
constexpr const char* kStamp = "01.02.2003 04:05:06,07 ";

// Command part, status and answer part with their texts, and at most three dumps of a whole
// record (3 characters a byte) - generously above what any entry needs.
constexpr size_t kEntryMax = 400 + 3 * 3 * kDriverCmdSize;

constexpr size_t kHead = 4;
constexpr size_t kInputSize = kHead + 2 * kDriverCmdSize;

bool AskedFor(uint32_t mode) { return (mode & (TRACE_LOAD_CLASS | TRACE_READ_CLASS | TRACE_REPEATS)) != 0; }

std::string StartLine(uint32_t mode) {
  char line[64];
  std::snprintf(line, sizeof line, "%s Trace gestartet : Modus = %04i.\n", kStamp, static_cast<int>(mode));
  return line;
}

void CheckEntryText(const std::string& entry, const uint8_t* command) {
  FUZZ_CHECK(!entry.empty());
  FUZZ_CHECK(entry.back() == '\n');
  FUZZ_CHECK(entry.find('\0') == std::string::npos);
  FUZZ_CHECK(entry.size() <= kEntryMax);
  // Codes without a command text of their own.
  const uint8_t code = command[0];
  const bool named = code == 1 || code == 2 || (code >= 5 && code <= 10) || (code >= 13 && code <= 18);
  if (!named) {
    const std::string head = "Unbekanntes Kommando : " + std::to_string(code) + " !";
    FUZZ_CHECK(entry.compare(0, head.size(), head) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t in[kInputSize] = {};
  std::memcpy(in, data, std::min(size, kInputSize));
  const uint32_t mode = dnc::GetU16(in);
  const uint16_t repeats = dnc::GetU16(in + 2);
  const uint8_t* command = in + kHead;
  TJ5_DRIVER_CMD answer;
  std::memcpy(&answer, in + kHead + kDriverCmdSize, kDriverCmdSize);

  const std::string entry = TDncTraceLog::FormatEntry(command, answer, repeats);
  CheckEntryText(entry, command);

  const std::string file = ScratchPath("trace.txt");
  std::remove(file.c_str());
  {
    bool opened = false;
    TDncTraceLog log(mode, opened, file.c_str(), FixedTime);
    FUZZ_CHECK(opened);
    log.Write(command, answer, repeats);
  }
  const std::string text = ReadWholeFile(file);
  const std::string start = StartLine(mode);
  const std::string end = std::string(kStamp) + " Trace beendet !\n";
  FUZZ_CHECK(text.size() >= start.size() + end.size());
  FUZZ_CHECK(text.compare(0, start.size(), start) == 0);
  FUZZ_CHECK(text.compare(text.size() - end.size(), end.size(), end) == 0);
  const std::string written = text.substr(start.size(), text.size() - start.size() - end.size());
  if (answer.Status != ST_OK) FUZZ_CHECK(!written.empty());
  if (answer.Status == ST_OK && !AskedFor(mode)) FUZZ_CHECK(written.empty());
  if (!written.empty()) {
    const std::string expected = ((mode & TRACE_TIMESTAMP) ? std::string(kStamp) : std::string()) + entry;
    FUZZ_CHECK(written == expected);
  }

  // The DP-RAM server's link errors, with the input as their data.
  std::remove(file.c_str());
  {
    bool opened = false;
    TDncTraceLog log(mode, opened, file.c_str(), FixedTime);
    FUZZ_CHECK(opened);
    log.ChecksumError(in[0], in[1], data, size);
    log.DpRamError(data, data + size / 2, size / 2);
    log.FreeText("%.*s", static_cast<int>(size), reinterpret_cast<const char*>(data));
  }
  const std::string links = ReadWholeFile(file);
  // Each byte of a dump takes three characters.
  FUZZ_CHECK(links.find("Checksummernfehler !!! ") != std::string::npos);
  FUZZ_CHECK(links.size() >= start.size() + 3 * size + 3 * (size / 2) * 2);
  return 0;
}

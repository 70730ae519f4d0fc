// TDncTraceLog: the DNC command trace, a text file with one entry per traced driver command (the
// command as the client sent it and the answer as it went back), plus the link-error lines of the
// DP-RAM server. The line formats are listed in docs/trace-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/dnc_record.h"

struct TraceTime {
  int day, month, year, hour, minute, second, hundredths;
};
using TraceClock = TraceTime (*)();  // null: the local clock

// Trace mode bits.
constexpr uint32_t TRACE_TIMESTAMP = 1;   // time stamp in front of each entry
constexpr uint32_t TRACE_LOAD_CLASS = 2;  // successful commands of the load class
constexpr uint32_t TRACE_READ_CLASS = 4;  // successful commands of the read class
constexpr uint32_t TRACE_REPEATS = 8;     // successful commands that needed repeats
constexpr uint32_t TRACE_ALL = 0xFFFF;    // the mode of the StartTrace command

constexpr const char* kDefaultTraceFileName = "TRACELOG.TXT";

// The local clock with hundredths of a second.
TraceTime LocalTraceTime();
// "dd.mm.yyyy hh:mm:ss,hh", as the trace stamps its lines.
std::string TraceTimeText(const TraceTime& t);

// No operation throws; every write on a log whose file could not be opened does nothing.
class TDncTraceLog {
 public:
  // Opens fileName (null or empty: "TRACELOG.TXT" in the current directory) for appending and
  // writes the start line; opened tells whether the file could be opened.
  TDncTraceLog(uint32_t mode, bool& opened, const char* fileName, TraceClock clock = nullptr);
  // Writes the end line and closes the file.
  ~TDncTraceLog();

  TDncTraceLog(const TDncTraceLog&) = delete;
  TDncTraceLog& operator=(const TDncTraceLog&) = delete;

  // One entry for a command: lastCommand is the 280-byte record as the client sent it, answer the
  // record as it goes back, repeats the transport's repeated transmissions. Filtered by the mode;
  // failed commands are always written. Flushed at once.
  void Write(const uint8_t* lastCommand, const TJ5_DRIVER_CMD& answer, uint16_t repeats);

  // Link errors of the DP-RAM server; the dumps are not limited.
  void ChecksumError(uint8_t found, uint8_t expected, const uint8_t* data, size_t length);
  void DpRamError(const uint8_t* written, const uint8_t* readBack, size_t length);
  void FreeText(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The text of one entry as Write would put it (command part and answer part, without time stamp
  // and filter), for tools that show answers in the trace's words.
  static std::string FormatEntry(const uint8_t* lastCommand, const TJ5_DRIVER_CMD& answer, uint16_t repeats);

  bool IsOpen() const { return mpFile != nullptr; }
  uint32_t Mode() const { return mMode; }

 private:
  TDncTraceLog(FILE* borrowed, uint32_t mode);  // writes into a stream it does not own
  void WriteEntry(const uint8_t* lastCommand, const uint8_t* answer, uint16_t repeats);
  void TimeStamp();
  void Dump(const uint8_t* data, size_t count, size_t limit);
  void RecordDump(const uint8_t* record, size_t offset, size_t count, size_t limit);
  void CommandPart(const uint8_t* cmd);
  void DncCommandPart(const uint8_t* cmd);
  void AnswerPart(uint8_t code, const uint8_t* ans, const char* status);
  void DncAnswerPart(const uint8_t* ans);
  void HandleValue(const uint8_t* record);
  void BusInFields(const uint8_t* record);
  void BusOutFields(const uint8_t* record);
  void TraceDouble(const uint8_t* wordReversed);

  FILE* mpFile = nullptr;
  bool mOwnsFile = true;
  uint32_t mMode;
  TraceClock mClock;
};

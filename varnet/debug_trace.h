// TDebugTrace: the PCI card driver's debug records as text. Each event becomes one line with its
// time since the start of recording; the lines go to "VnDebugTrace1.TXT" until a file holds the
// maximum number of events, then to "VnDebugTrace2.TXT", and back, so the older file is
// overwritten. Both files are deleted at each start.
//
// A record comes from the driver and is read only within its size: an event whose length is
// below its own 14-byte head, or whose head or length runs past the record's end, ends the walk
// (the rest of the record cannot be trusted) and nothing of it is written. A record shorter than
// its 20-byte head carries no events and cannot start a recording. A DebugFkt's dump is cut at
// the end of the event's extra data, and the LadeDumpNutDaten / LeseDumpNutDaten fields are
// written only when all 8 bytes they come from are there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/dnc_trace_log.h"

class TDebugTrace {
 public:
  static constexpr const char* kFileName1 = "VnDebugTrace1.TXT";
  static constexpr const char* kFileName2 = "VnDebugTrace2.TXT";

  // directory: where both files go, with its trailing '/' (as TraceFileDirectory gives it); empty
  // for the current directory. clock: the date and time of the header, null for the local clock.
  TDebugTrace(uint32_t maxEventsPerFile, std::string directory, TraceClock clock = nullptr);
  ~TDebugTrace();
  TDebugTrace(const TDebugTrace&) = delete;
  TDebugTrace& operator=(const TDebugTrace&) = delete;

  // The first record after the driver started recording: deletes both files, opens the first,
  // writes the header and the record's events. False, with nothing written, when the file
  // cannot be opened or the record has no head.
  bool Start(const uint8_t* record, size_t size);
  // A later record: its events, and the overrun line when the driver lost events.
  void Add(const uint8_t* record, size_t size);
  void Stop();
  bool Recording() const { return mRecording.load(); }

  // Path of file 1 or 2.
  const std::string& FileName(int number) const { return mFileNames[number == 2 ? 1 : 0]; }

  // The text of one event line between the time and the line end.
  static std::string EventText(const uint8_t* event, size_t length);

 private:
  void WriteEvents(const uint8_t* record, size_t size);
  void WriteEvent(const uint8_t* event, size_t length);
  void Close();

  uint32_t mMaxEvents;
  std::string mFileNames[2];
  TraceClock mClock;
  FILE* mpFile = nullptr;
  int mFileNumber = 1;
  uint32_t mEventCount = 0;
  std::string mHeader;
  int64_t mStartTicks = 0;
  double mResolution = 0;  // microseconds per tick
  std::atomic<bool> mRecording{false};
};

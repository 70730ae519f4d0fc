// TDrvTrace: the generic half of a link's driver trace (UDP datagrams, bus messages, driver
// events): one text file in a given directory, truncated at each start, whose lines begin with
// the time since the trace started ("%4lu.%02lu") and a cycle counter (one cycle per DNC
// command), with hex dumps of bytes. Every operation writes only while the file is open; a lock
// keeps the lines of the server thread whole while the main thread starts and stops the trace.
// A link's trace derives from it and adds its own lines through Line().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/win32.h"

class TDrvTrace {
 public:
  using TickSource = DWORD (*)();  // null: GetTickCount

  // fileName is written into directory (empty: the current directory); a dump holds at most
  // maxDumpBytes bytes.
  TDrvTrace(std::string fileName, std::string directory, TickSource ticks, size_t maxDumpBytes);
  virtual ~TDrvTrace();
  TDrvTrace(const TDrvTrace&) = delete;
  TDrvTrace& operator=(const TDrvTrace&) = delete;

  // Closes an open file, then opens (truncates) the trace file and notes the tick count; false
  // when the file cannot be opened.
  virtual bool StartTrace();
  virtual void StopTrace();
  bool TraceActive() const;

  // One more cycle; counts only while the file is open, and runs on across restarts.
  void IncCycCnt();
  // The time stamp alone: "%4lu.%02lu %lu: ", seconds since the start, hundredths, cycle counter.
  void TimeStamp();
  // "%02x " per byte, at most maxDumpBytes bytes.
  void PrintBytes(const uint8_t* data, size_t count);
  // A text line after the time stamp.
  void TraceStr(const char* text);

  std::string FileName() const;
  // Why the last StartTrace failed: the file and the reason; empty after a start that worked.
  std::string OpenFailure() const;
  uint32_t CycleCount() const;

  // printf into the end of a text, of any length.
  static void AppendFormat(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  // Builds one line under the lock and writes it, if the trace is open.
  template <class Fill>
  void Line(Fill fill) {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mpFile) return;
    std::string line;
    fill(line);
    Write(line);
  }
  void AppendTimeStamp(std::string& line) const;  // with the lock held
  void AppendBytes(std::string& line, const uint8_t* data, size_t count) const;
  uint32_t CycleCountLocked() const { return mCycCnt; }  // with the lock held, inside Line()

 private:
  DWORD Now() const;
  void Write(const std::string& text);  // with the lock held

  mutable std::mutex mLock;
  std::string mFileName;
  std::string mDirectory;
  TickSource mTicks;
  size_t mMaxDumpBytes;
  FILE* mpFile = nullptr;
  int mOpenError = 0;
  DWORD mStartTick = 0;
  uint32_t mCycCnt = 0;
};

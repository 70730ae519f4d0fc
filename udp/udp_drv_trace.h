// UdpDrvTrace: the optional trace of every UDP datagram, "TRACELOG.TXT" in the program's
// directory. One line per event, each starting with the time since the trace started and the
// cycle counter (one cycle per DNC command sent); the line texts are listed in README.md.
// Every operation writes only while the file is open. The lines of one trace come from the
// server thread while the main thread starts and stops it, so a lock guards the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/win32.h"

constexpr const char* kUdpTraceFileName = "TRACELOG.TXT";
constexpr size_t kTraceBytesMax = 256;  // PrintBytes writes at most this many bytes

class UdpDrvTrace {
 public:
  using TickSource = DWORD (*)();  // null: GetTickCount

  // The trace file goes to directory (empty: the current directory).
  explicit UdpDrvTrace(std::string directory = std::string(), TickSource ticks = nullptr);
  virtual ~UdpDrvTrace();
  UdpDrvTrace(const UdpDrvTrace&) = delete;
  UdpDrvTrace& operator=(const UdpDrvTrace&) = delete;

  // Closes an open file, then opens (truncates) the trace file and notes the tick count; false
  // when the file cannot be opened.
  virtual bool StartTrace();
  virtual void StopTrace();
  bool TraceActive() const;

  // One more cycle; counts only while the file is open, and runs on across restarts.
  void IncCycCnt();
  // "%4lu.%02lu %lu: ": whole seconds since the start, hundredths, cycle counter.
  void TimeStamp();
  // "%02x " per byte, at most 256 bytes.
  void PrintBytes(const uint8_t* data, size_t count);
  // A text line.
  void TraceStr(const char* text);
  // A module number that the host list does not hold.
  void TraceModuleError(unsigned moduleNumber);
  // A request sent. data holds count bytes (only the first 256 are written).
  void Kommando(const char* address, int count, const uint8_t* data);
  // An answer from the right source with the right sequence number; the line says whether its
  // length is the expected one. data holds min(count, 256) bytes.
  void ResponseReceived(const char* address, int count, int expectedCount, const uint8_t* data);
  // A datagram that is not the answer awaited. data holds min(count, 256) bytes.
  void WrongResponseReceiced(const char* address, int count, const uint8_t* data);

  std::string FileName() const;
  uint32_t CycleCount() const;

 private:
  DWORD Now() const;
  void AppendTimeStamp(std::string& line) const;
  static void AppendBytes(std::string& line, const uint8_t* data, size_t count);
  void DataLine(const char* prefix, const char* address, int count, const uint8_t* data);
  void Write(const std::string& text);  // with the lock held

  mutable std::mutex mLock;
  std::string mDirectory;
  TickSource mTicks;
  FILE* mpFile = nullptr;
  DWORD mStartTick = 0;
  uint32_t mCycCnt = 0;
};

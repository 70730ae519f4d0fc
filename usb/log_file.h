// The USB server's diagnostic log: CLofileBase (category mask and the interface every part of the
// server logs through, writing nothing), CLogFile (lines on an open buffered stream) and
// CSingleLogFile (one named file, open for the whole run). Callers filter with doTrace; the
// writers never filter.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/waitable_object.h"

class CLofileBase {
 public:
  // Category bits of the mode.
  static constexpr uint32_t cLogThread = 0x1;                 // lines carry the thread id
  static constexpr uint32_t CLogTimeStamp = 0x2;              // lines carry date and time
  static constexpr uint32_t cLogInitExit = 0x4;               // Init/Exit
  static constexpr uint32_t cLogDetails = 0x8;                // Details
  static constexpr uint32_t cLogClientServerComm = 0x10;      // Client<->Server data
  static constexpr uint32_t cLogServerDeviceComm = 0x20;      // Server<->Device data
  static constexpr uint32_t cLogFormDebug = 0x20000000;
  static constexpr uint32_t CLogDebug = 0x40000000;
  static constexpr uint32_t cLogTerror = 0x80000000;          // Terror: very frequent events

  CLofileBase() = default;
  virtual ~CLofileBase() = default;
  CLofileBase(const CLofileBase&) = delete;
  CLofileBase& operator=(const CLofileBase&) = delete;

  // True when every bit of mask is set in the mode.
  virtual bool doTrace(uint32_t mask);
  // "a.b.c.d:0xpppp" of an IPv4 address in network order; valid until the next call.
  virtual const char* ipString(uint32_t address, uint16_t port);
  // "text : <the system's text for error>" as one line (error: a code of GetLastError).
  virtual void traceError(uint32_t error, const char* text);
  virtual void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // "IP a.b.c.d   : message", the last number left-aligned in three columns.
  virtual void ipPrintf(uint32_t address, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Hex and character dump, 16 bytes a line.
  virtual void traceAsciiData(const uint8_t* data, size_t count);
  // Called before each line is written: the hook of logs that switch files.
  virtual void beforeWrite() {}

  void setNewMode(uint32_t mode);
  uint32_t mode() const { return mMode.load(); }

 protected:
  // The current local date and time as "dd.mm.yyyy hh:mm:ss,mmm " into the time-stamp text.
  void createTimestamp();
  const char* timestamp() const { return mTimeStamp; }

  TCritSect mLock;

 private:
  std::atomic<uint32_t> mMode{cLogThread | CLogTimeStamp};
  char mTimeStamp[64] = {};
  char mAddress[40] = {};
};

class CLogFile : public CLofileBase {
 public:
  ~CLogFile() override;

  void traceError(uint32_t error, const char* text) override;
  void printf(const char* format, ...) override;
  void vprintf(const char* format, va_list args) override;
  void ipPrintf(uint32_t address, const char* format, ...) override;
  void traceAsciiData(const uint8_t* data, size_t count) override;

  // Writes the current message as one line; the caller holds the lock.
  void traceLine();

 protected:
  // The stream the lines go to; the log closes it at its end. Null: lines are skipped.
  void setStream(FILE* stream);

 private:
  FILE* mpStream = nullptr;
  std::string mMessage;
};

class CSingleLogFile : public CLogFile {
 public:
  // append: lines go after what the file holds; else the file starts empty.
  CSingleLogFile(const char* fileName, bool append);
};

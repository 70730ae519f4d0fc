// TDrvTrace: the part of a link's driver trace that every link shares: opening and closing the
// file, time stamps, the cycle counter and hex dumps, all under the trace's lock.

#include "core/drv_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdarg>

TDrvTrace::TDrvTrace(std::string fileName, std::string directory, TickSource ticks, size_t maxDumpBytes)
    : mFileName(std::move(fileName)), mDirectory(std::move(directory)), mTicks(ticks), mMaxDumpBytes(maxDumpBytes) {}

// The call is qualified, so this class's own StopTrace closes the file; during destruction a
// derived override would not run anyway.
TDrvTrace::~TDrvTrace() { TDrvTrace::StopTrace(); }

// A null tick source falls back to GetTickCount, which lets a test supply its own clock.
DWORD TDrvTrace::Now() const { return mTicks ? mTicks() : GetTickCount(); }

std::string TDrvTrace::FileName() const {
  // Joins with a single slash: "logs" or "logs/" with "t.txt" both give "logs/t.txt".
  if (mDirectory.empty()) return mFileName;
  return mDirectory.back() == '/' ? mDirectory + mFileName : mDirectory + "/" + mFileName;
}

bool TDrvTrace::StartTrace() {
  std::lock_guard<std::mutex> guard(mLock);
  // A running trace is closed before reopening, so a second start truncates the file again instead
  // of leaking the handle.
  if (mpFile) std::fclose(mpFile);
  // "e": the servers start other programs, which must not inherit the trace file.
  mpFile = std::fopen(FileName().c_str(), "we");
  // errno is saved at once so that OpenFailure can report it later; a successful open sets it back
  // to 0 and clears an earlier failure.
  mOpenError = mpFile ? 0 : errno;
  // The cycle counter is not reset here, only the time base; time stamps restart from 0.00 after
  // each start.
  mStartTick = Now();
  return mpFile != nullptr;
}

std::string TDrvTrace::OpenFailure() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mOpenError == 0 ? std::string() : FileName() + ": " + std::strerror(mOpenError);
}

void TDrvTrace::StopTrace() {
  std::lock_guard<std::mutex> guard(mLock);
  if (mpFile) std::fclose(mpFile);
  mpFile = nullptr;
}

bool TDrvTrace::TraceActive() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mpFile != nullptr;
}

uint32_t TDrvTrace::CycleCount() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mCycCnt;
}

void TDrvTrace::IncCycCnt() {
  std::lock_guard<std::mutex> guard(mLock);
  if (mpFile) ++mCycCnt;
}

// Formats into a 256-byte stack buffer first and takes a second pass only when the text is longer.
// For example, a 300-character result gives n = 300, a 301-byte string, and then a resize to 300.
// A result of n <= 0 (empty output or an encoding error) appends nothing.
void TDrvTrace::AppendFormat(std::string& line, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  if (static_cast<size_t>(n) < sizeof text) {
    line.append(text, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The argument list was used up by the first vsnprintf, so it has to be started again before the
  // second pass.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  line += big;
}

void TDrvTrace::AppendTimeStamp(std::string& line) const {
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps. For example,
  // elapsed 12345 ms and cycle 7 give "  12.34 7: ".
  const DWORD elapsed = Now() - mStartTick;
  AppendFormat(line, "%4lu.%02lu %lu: ", static_cast<unsigned long>(elapsed / 1000),
               static_cast<unsigned long>((elapsed % 1000) / 10), static_cast<unsigned long>(mCycCnt));
}

void TDrvTrace::AppendBytes(std::string& line, const uint8_t* data, size_t count) const {
  static const char kHex[] = "0123456789abcdef";
  // Longer data is cut off silently at mMaxDumpBytes. No line end is added, so the dump continues
  // whatever the caller writes next.
  count = std::min(count, mMaxDumpBytes);
  for (size_t i = 0; i < count; ++i) {
    line += kHex[data[i] >> 4];
    line += kHex[data[i] & 0x0F];
    line += ' ';
  }
}

void TDrvTrace::Write(const std::string& text) {
  // Line() has already checked that mpFile is open and holds the lock.
  std::fwrite(text.data(), 1, text.size(), mpFile);
  std::fflush(mpFile);  // the file stays readable while the server runs
}

void TDrvTrace::TimeStamp() {
  Line([this](std::string& line) { AppendTimeStamp(line); });
}

void TDrvTrace::PrintBytes(const uint8_t* data, size_t count) {
  if (!data) return;
  Line([this, data, count](std::string& line) { AppendBytes(line, data, count); });
}

void TDrvTrace::TraceStr(const char* text) {
  // A null text still writes a stamped empty line.
  Line([this, text](std::string& line) {
    AppendTimeStamp(line);
    AppendFormat(line, "%s\n", text ? text : "");
  });
}

// The USB server's log: one line per message with optional time stamp and thread id, hex dumps,
// and a lock per log object so that the lines of different threads never mix.

#include "usb/log_file.h"

#include <algorithm>
#include <mutex>

#include "platform/win32.h"

namespace {

// The first pass sizes the text on a copy, because a va_list can be used only once. The buffer is
// one larger for vsnprintf's terminating zero, which resize drops. For example, "%d" with 42 gives
// n 2, a 3-char buffer and "42". An empty or failing format gives an empty string.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// The address bytes as they lie in memory, the first octet in the lowest byte.
uint8_t Octet(uint32_t address, int i) { return static_cast<uint8_t>(address >> (8 * i)); }

// The dump puts kDumpWidth bytes on each line of traceAsciiData.
constexpr char kMiddleDot = static_cast<char>(0xB7);
constexpr size_t kDumpWidth = 16;

}  // namespace

// ---- CLofileBase ---------------------------------------------------------------------------------

bool CLofileBase::doTrace(uint32_t mask) { return (mMode.load() & mask) == mask; }

// The store is atomic by itself. Taking mLock makes it wait for a line being written, so both
// doTrace checks inside one traceLine see the same mode.
void CLofileBase::setNewMode(uint32_t mode) {
  std::lock_guard<TCritSect> hold(mLock);
  mMode.store(mode);
}

const char* CLofileBase::ipString(uint32_t address, uint16_t port) {
  std::snprintf(mAddress, sizeof mAddress, "%i.%i.%i.%i:0x%04x", Octet(address, 0), Octet(address, 1),
                Octet(address, 2), Octet(address, 3), port);
  return mAddress;
}

// mTimeStamp is shared by all threads; traceLine calls this with mLock held.
void CLofileBase::createTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::snprintf(mTimeStamp, sizeof mTimeStamp, "%02i.%02i.%04i %02i:%02i:%02i,%03i ", t.wDay, t.wMonth, t.wYear,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

// The base writes nothing; only doTrace, setNewMode and ipString act.
void CLofileBase::traceError(uint32_t, const char*) {}
void CLofileBase::printf(const char*, ...) {}
void CLofileBase::vprintf(const char*, va_list) {}
void CLofileBase::ipPrintf(uint32_t, const char*, ...) {}
void CLofileBase::traceAsciiData(const uint8_t*, size_t) {}

// ---- CLogFile ------------------------------------------------------------------------------------

CLogFile::~CLogFile() { setStream(nullptr); }

// Any previous stream is closed first; null, as from the destructor, only closes.
void CLogFile::setStream(FILE* stream) {
  std::lock_guard<TCritSect> hold(mLock);
  if (mpStream) std::fclose(mpStream);
  mpStream = stream;
}

void CLogFile::traceLine() {
  // beforeWrite runs before the null check, so a derived log can supply a stream there. Each line
  // is flushed, so it is in the file even if the program ends abruptly.
  beforeWrite();
  if (!mpStream) return;
  if (doTrace(CLogTimeStamp)) {
    createTimestamp();
    std::fprintf(mpStream, "%s ", timestamp());
  }
  if (doTrace(cLogThread)) std::fprintf(mpStream, "Thread %04lx ", static_cast<unsigned long>(GetCurrentThreadId()));
  std::fprintf(mpStream, ": %s\n", mMessage.c_str());
  std::fflush(mpStream);
}

void CLogFile::vprintf(const char* format, va_list args) {
  std::lock_guard<TCritSect> hold(mLock);
  // mMessage is shared by all callers, so the lock is held from formatting until the line is
  // written; printf comes here with the same lock.
  mMessage = FormatV(format, args);
  traceLine();
}

void CLogFile::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void CLogFile::ipPrintf(uint32_t address, const char* format, ...) {
  std::lock_guard<TCritSect> hold(mLock);
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  char head[32];
  std::snprintf(head, sizeof head, "IP %i.%i.%i.%-3i : ", Octet(address, 0), Octet(address, 1), Octet(address, 2),
                Octet(address, 3));
  mMessage = head + text;
  traceLine();
}

void CLogFile::traceError(uint32_t error, const char* text) {
  std::lock_guard<TCritSect> hold(mLock);
  // A null text leaves only " : " before the system text.
  mMessage = std::string(text ? text : "") + " : " + SystemErrorText(error);
  traceLine();
}

void CLogFile::traceAsciiData(const uint8_t* data, size_t count) {
  std::lock_guard<TCritSect> hold(mLock);
  // For example, count 20 gives one line of 16 bytes and one of 4. The second line is padded with
  // 12 three-space blanks so the ASCII column lines up. Count 0 writes no line.
  for (size_t at = 0; at < count; at += kDumpWidth) {
    const size_t n = std::min(kDumpWidth, count - at);
    mMessage = "HEX :";
    char hex[8];
    for (size_t i = 0; i < kDumpWidth; ++i) {
      if (i < n) {
        std::snprintf(hex, sizeof hex, " %02x", data[at + i]);
        mMessage += hex;
      } else {
        mMessage += "   ";
      }
    }
    mMessage += " , ASCII : '";
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = data[at + i];
      // Bytes outside printable ASCII 32..126 show as kMiddleDot.
      mMessage += c >= 32 && c <= 126 ? static_cast<char>(c) : kMiddleDot;
    }
    mMessage += "'";
    traceLine();
  }
}

// ---- CSingleLogFile ------------------------------------------------------------------------------

CSingleLogFile::CSingleLogFile(const char* fileName, bool append) {
  // A null name or a failed fopen leaves the stream null, and lines are then skipped.
  setStream(fileName ? std::fopen(fileName, append ? "a" : "w") : nullptr);
}

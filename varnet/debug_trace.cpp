/*
 * Turns the driver's binary debug records into text files, switching between two files. Start
 * deletes both files, opens the first, takes the start tick count and the tick rate from the
 * record head and writes a header; Add appends each later record and writes an overrun note when
 * its first four bytes are not zero. After the head a record holds events, each led by its own
 * 16-bit length, with a code, two data fields and a tick count in its head and optional extra
 * bytes after it. Once a file holds its maximum of events, WriteEvent continues in the other file
 * under the same header.
 */
#include "varnet/debug_trace.h"

#include <algorithm>
#include <cstdio>

#include "core/dnc_tables.h"
#include "core/drv_trace.h"
#include "platform/byte_order.h"
#include "varnet/pci_requests.h"

namespace {

// Filled once per Start with the local time and the microseconds per tick; the same text heads
// every later file.
constexpr const char* kHeaderFormat =
    "%s Start of debug record.\nTimestamps are in seconds ; time resolution = %.3lf us.\n\n";
constexpr const char* kLinesReached = "%lu Lines reached. Closing debug File. \n.";
constexpr const char* kOverrun = "\n\nBuffer overrun ! There are lost events !!!\n\n";

// Two lowercase hex digits and a blank per byte, e.g. 0x0A and 0xFF give "0a ff ".
void AppendBytes(std::string& text, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) TDrvTrace::AppendFormat(text, "%02x ", data[i]);
}

// A sub-type's name, or the fallback text with its number when its list has none.
std::string SubName(uint8_t type, uint8_t sub, const char* fallback) {
  if (const char* name = dnc::DncSubTypeName(type, sub)) return name;
  std::string text;
  TDrvTrace::AppendFormat(text, "%s%i", fallback, static_cast<int>(sub));
  return text;
}

// The DNC command of event 7: type from Dat2's high byte, request data as the extra bytes.
void AppendDncCommand(std::string& text, uint8_t type, const uint8_t* x, size_t n) {
  const char* typeName = dnc::DncTypeName(type);
  if (typeName == nullptr) {
    TDrvTrace::AppendFormat(text, "DNC-Kommando %i", static_cast<int>(type));
    return;
  }
  // The bus data types are padded to one width.
  TDrvTrace::AppendFormat(text, type >= LeseBusInData ? "%-15s" : "%s ", typeName);
  // The count is the second request byte and the sub-type the first; each case prints its fields
  // only when the request holds every byte they read, otherwise just the type name.
  const auto count = static_cast<unsigned short>(n >= 2 ? x[1] : 0);
  switch (type) {
    case LadeDaten:
    case LeseDaten:
      if (n >= 4)
        TDrvTrace::AppendFormat(text, "%s Anz:%hu Offs:0x%02x", SubName(type, x[0], "Typ=").c_str(), count,
               static_cast<unsigned>(dnc::GetU16(x + 2)));
      break;
    case LadeFunktion:
      if (n >= 6) {
        TDrvTrace::AppendFormat(text, "%s Anz:%hu ", SubName(type, x[0], "Styp=").c_str(), count);
        AppendBytes(text, x + 2, 4);
      }
      break;
    case LeseStatus:
      if (n >= 2) TDrvTrace::AppendFormat(text, "%s Anz:%hu ", SubName(type, x[0], "Styp=").c_str(), count);
      break;
    case DebugFkt:
      // The count can exceed what arrived: a count of 40 in 18 bytes dumps only the 16 bytes after
      // the leading two.
      if (n >= 18) {
        TDrvTrace::AppendFormat(text, "%s Anz:%hu ", SubName(type, x[0], "DBGtyp=").c_str(), count);
        AppendBytes(text, x + 2, std::min<size_t>(count, n - 2));
      }
      break;
    case LadeDumpDaten:
    case LeseDumpDaten:
      if (n >= 6)
        TDrvTrace::AppendFormat(text, "%s Anz:%hu Offs:0x%08x ", SubName(type, x[0], "DMPtyp=").c_str(), count,
               static_cast<unsigned>(dnc::GetU32(x + 2)));
      break;
    case LadeDumpNutDaten:
    case LeseDumpNutDaten:
      if (n >= 8)
        TDrvTrace::AppendFormat(text, "%s Anz:%hu Fkt:0x%08x Res:0x%04x", SubName(type, x[0], "LNtyp=").c_str(), count,
               static_cast<unsigned>(dnc::GetU32(x + 2)), static_cast<unsigned>(dnc::GetU16(x + 6)));
      break;
    default:
      break;
  }
}

// Only the values 0 to 3 have fixed texts; any other gives nullptr and the caller prints the
// number.
const char* ReceiveTimeOutText(uint16_t which) {
  switch (which) {
    case 0: return "Error receiving DNC response : TimeOut ! -> Startpattern and Endpattern are not present. ";
    case 1: return "Error receiving DNC response : TimeOut ! -> Endpattern is not present.";
    case 2: return "Error receiving DNC response : TimeOut ! -> Startpattern is not present.";
    case 3: return "Error receiving DNC response : TimeOut ! -> Startpattern and Endpattern are present.";
    default: return nullptr;
  }
}

}  // namespace

TDebugTrace::TDebugTrace(uint32_t maxEventsPerFile, std::string directory, TraceClock clock)
    : mMaxEvents(maxEventsPerFile),
      mFileNames{directory + kFileName1, directory + kFileName2},
      mClock(clock) {}

TDebugTrace::~TDebugTrace() { Close(); }

void TDebugTrace::Close() {
  if (mpFile) std::fclose(mpFile);
  mpFile = nullptr;
}

bool TDebugTrace::Start(const uint8_t* record, size_t size) {
  // Any earlier recording ends first, even when the new record is then refused as too short.
  Stop();
  if (record == nullptr || size < kDebugRecordHeadSize) return false;
  // Both files are removed so that a second file of an earlier recording does not outlive it.
  std::remove(mFileNames[0].c_str());
  std::remove(mFileNames[1].c_str());
  // "e": the server starts other programs, which must not inherit the file.
  mpFile = std::fopen(mFileNames[0].c_str(), "we");
  if (!mpFile) return false;
  mFileNumber = 1;
  mEventCount = 0;
  // The record head holds the start ticks at offset 4 and the ticks per second at offset 12, both
  // 64-bit.
  mStartTicks = dnc::GetI64(record + 4);
  // e.g. 10,000,000 ticks per second give 0.1 microseconds per tick.
  const int64_t ticksPerSecond = dnc::GetI64(record + 12);
  // A driver that names no rate gives times of 0 rather than infinities.
  mResolution = ticksPerSecond > 0 ? 1000000.0 / static_cast<double>(ticksPerSecond) : 0.0;

  TraceTime now{};
  // A clock that throws leaves a zero time in the header instead of ending the start.
  try {
    now = mClock ? mClock() : LocalTraceTime();
  } catch (...) {
    now = TraceTime{};
  }
  mHeader.clear();
  TDrvTrace::AppendFormat(mHeader, kHeaderFormat, TraceTimeText(now).c_str(), mResolution);
  std::fputs(mHeader.c_str(), mpFile);
  WriteEvents(record, size);
  if (mpFile) std::fflush(mpFile);
  mRecording = true;
  return true;
}

void TDebugTrace::Add(const uint8_t* record, size_t size) {
  if (!mpFile || record == nullptr || size < kDebugRecordHeadSize) return;
  WriteEvents(record, size);
  if (!mpFile) return;  // a switch that could not open the next file
  // A nonzero first word of the record flags lost events; the note follows the events that did
  // arrive.
  if (dnc::GetU32(record) != 0) std::fputs(kOverrun, mpFile);
  std::fflush(mpFile);
}

void TDebugTrace::Stop() {
  Close();
  mRecording = false;
}

void TDebugTrace::WriteEvents(const uint8_t* record, size_t size) {
  size_t at = kDebugRecordHeadSize;
  // Parsing stops at the first event whose length is 0, shorter than an event head or longer than
  // what is left, dropping the rest of the record; it also stops once a file switch failed.
  while (at < size && mpFile) {
    if (size - at < 2) break;
    const uint16_t length = dnc::GetU16(record + at);
    if (length == 0) break;
    if (length < kDebugEventHeadSize || length > size - at) break;
    WriteEvent(record + at, length);
    at += length;
  }
}

void TDebugTrace::WriteEvent(const uint8_t* event, size_t length) {
  // e.g. with a maximum of 1000 the 1001st event writes "1001 Lines reached" into the old file,
  // then the files swap and that event is written after the new file's header, with the count
  // restarting at 0.
  if (++mEventCount > mMaxEvents) {
    std::fprintf(mpFile, kLinesReached, static_cast<unsigned long>(mEventCount));
    Close();
    mFileNumber = mFileNumber == 1 ? 2 : 1;
    mpFile = std::fopen(FileName(mFileNumber).c_str(), "we");
    mEventCount = 0;
    if (!mpFile) return;  // recording goes on without a file; its events are dropped
    std::fputs(mHeader.c_str(), mpFile);
  }
  // Differences of any two tick counts wrap instead of overflowing.
  const auto ticks = static_cast<int64_t>(static_cast<uint64_t>(dnc::GetI64(event + 6)) -
                                          static_cast<uint64_t>(mStartTicks));
  std::fprintf(mpFile, "%8.5lf : ", static_cast<double>(ticks) * mResolution * 0.000001);
  std::fputs(EventText(event, length).c_str(), mpFile);
  std::fputc('\n', mpFile);
}

std::string TDebugTrace::EventText(const uint8_t* event, size_t length) {
  std::string text;
  // The head holds the code at byte 2, Dat1 at 3, the 16-bit Dat2 at 4 and the ticks at 6; the
  // extra bytes after it are dumped in hex after the text.
  if (event == nullptr || length < kDebugEventHeadSize) return text;
  const uint8_t code = event[2];
  const uint8_t dat1 = event[3];
  const uint16_t dat2 = dnc::GetU16(event + 4);
  const uint8_t* extra = event + kDebugEventHeadSize;
  const size_t extraLength = length - kDebugEventHeadSize;  // 0 for a length of 14
  const auto d1 = static_cast<unsigned>(dat1);
  const auto d2 = static_cast<unsigned>(dat2);
  const auto axis = static_cast<unsigned>(dat1 - 2);  // the bus address less 2, as unsigned as it prints
  switch (code) {
    case kEventRecordingStarted: text = "Starting debug recording... "; break;
    case kEventRecordingFinished: text = "debug recording finished. "; break;
    case kEventBusConfig: text = "Starting BUSCONFIG ... "; break;
    case kEventCountUp: TDrvTrace::AppendFormat(text, "Starting count up with %4u Axis ", d2); break;
    case kEventAxisAddress: TDrvTrace::AppendFormat(text, "Axis No %4u gets address %3u. ", d2, d1); break;
    case kEventToggleAxis: TDrvTrace::AppendFormat(text, "Toggle Axis No %4u. ", d2); break;
    case kEventDncCommand:
      // Dat2's low byte is the OK count and its high byte the DNC type, e.g. 0x0305 gives type 3
      // and OkCnt 5.
      TDrvTrace::AppendFormat(text, "DNC-Cmd : Axis=%2u OkCnt=%3u ", axis, d2 & 0xFFu);
      AppendDncCommand(text, static_cast<uint8_t>(dat2 >> 8), extra, extraLength);
      return text;  // its extra bytes are the command, already written
    case kEventRepeat:
      // A nonzero Dat2 marks a chip initialisation rather than a repeat.
      if (dat2 != 0)
        text = "SERCOS CHIP Init ! ";
      else
        TDrvTrace::AppendFormat(text, "Repeat DNC-Cmd : Axis %4u. ", axis);
      break;
    case kEventToggleRun: TDrvTrace::AppendFormat(text, "Toggle Axis : Run No %2u with group %u. ", d1, d2); break;
    case kEventSendTimeOut: TDrvTrace::AppendFormat(text, "Error sending DNC command : TimeOut ! TT_CTRL =0x%04x ", d2); break;
    case kEventReceiveTimeOut:
      if (const char* fixed = ReceiveTimeOutText(dat2))
        text = fixed;
      else
        TDrvTrace::AppendFormat(text, "Error receiving DNC response : TimeOut ! -> Wrong parameter %u. ", d2);
      break;
    case kEventAddressError:
      TDrvTrace::AppendFormat(text, "Error receiving DNC response : Address error -> %u received  but %u expected !", d1, d2);
      break;
    case kEventCommandError:
      TDrvTrace::AppendFormat(text, "Error receiving DNC response : Command error -> %u received  but %u expected ! ", d1, d2);
      break;
    case kEventChecksumError:
      TDrvTrace::AppendFormat(text, "Error receiving DNC response : Checksum error -> %u received  but %u expected ! ", d1, d2);
      break;
    // An unknown code prints its raw numbers; its extra bytes follow as for any other event.
    default: TDrvTrace::AppendFormat(text, " Ev = %u ; Dat1 = %2u ; Dat2 = %4u ", static_cast<unsigned>(code), d1, d2); break;
  }
  AppendBytes(text, extra, extraLength);
  return text;
}

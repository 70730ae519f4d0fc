// The DNC command trace. Texts and numbers follow the fixed trace format (docs/trace-format.md);
// the choices made here, where that format leaves room:
//  - Bus data, for the command types LadeBusInData / LadeBusOutData and the answers of
//    LeseBusInData / LeseBusOutData, each followed by the dump of the 8 data bytes:
//      "State:%04x Err:%02x Res:%02x Resp:%d "        (u16 at 8, u8 at 10, u8 at 11, i32 at 12)
//      "Ctrl:%02x Cmd:%02x Hi:%02x Hsi:%02x Par:%d "  (u8 at 8, 9, 10, 11, i32 at 12)
//  - Dump kind 11 is named "Dmp_STable3" (the name table of dnc_tables).
//  - No dump reads outside the 280-byte record: a count that runs past its end (GetSysBlock
//    answers with an Anz above 270) is cut at the end of the record.
//  - The NAN rule applies to every word-reversed double (curve threshold and factors); the
//    handle values are printed as stored with "%lg".
//  - LeseInfo names and curve unit texts are cut at 8 characters or at their first 0 byte.
//  - The Cmd and the class come from the command as the client sent it; the answer's Type is read
//    with bit 7 masked off.
//  - "zurückgelesen" is written in UTF-8.
//  - A clock that throws gives the time stamp "00.00.0000 00:00:00,00 ".
//  - The three DP-RAM operations flush like Write does.
// Entries of reserved or unknown command codes ("Unbekanntes Kommando : %u !") have no answer
// part; they still end their line, so that every traced command stays one line of the file.
#include "core/dnc_trace_log.h"


#include <cstdarg>
#include <cstring>

#include "platform/byte_order.h"
#include "core/dnc_tables.h"
#include "platform/win32.h"

namespace {

// Classes of successful commands: A = load class (mode bit 1), B = read class (mode bit 2).
constexpr uint8_t A = 1;
constexpr uint8_t B = 2;

// By Cmd; a DNC-Command (5) goes by its Type instead.
constexpr uint8_t kCmdClass[] = {
    0, A, A, B, B, 0, B, A, B, A,  // 0..9
    A, A, B, A, A, A, A, B, 0,     // 10..18
};
// By DNC Type; a DebugFkt (5) goes by its SubType instead.
constexpr uint8_t kTypeClass[] = {
    B, A, B, A, B, 0, A, B, A, B,  // 0..9
    B, A, 0, A,                    // 10..13
};
// By DebugFkt SubType.
constexpr uint8_t kDebugClass[] = {B, A, B, A, B, A, A, B, A};

template <size_t N>
uint8_t ClassAt(const uint8_t (&table)[N], uint8_t code) {
  return code < N ? table[code] : 0;
}

uint8_t ClassOf(const uint8_t* cmd) {
  if (cmd[0] != CMD_DNC_COMMAND) return ClassAt(kCmdClass, cmd[0]);
  if (cmd[6] != DebugFkt) return ClassAt(kTypeClass, cmd[6]);
  return ClassAt(kDebugClass, cmd[8]);
}

// Dump limits.
constexpr size_t kTerminalLimit = 272;
constexpr size_t kListLimit = 128;
constexpr size_t kSysBlockLimit = 256;
constexpr size_t kDumpLimit = 128;
constexpr size_t kNoLimit = 0;

// Curve header: LadeDaten / LeseDaten of kind D_KurvenHeader with Count >= 84 at offset 0.
constexpr uint8_t kCurveHeaderMinCount = 84;
bool IsCurveHeader(const uint8_t* rec) {
  return rec[8] == D_KurvenHeader && rec[9] >= kCurveHeaderMinCount && dnc::GetU16(rec + 10) == 0;
}

const char* SubName(uint8_t type, uint8_t sub) {
  const char* name = dnc::DncSubTypeName(type, sub);
  if (name != nullptr) return name;
  return type == DebugFkt ? "Illegal Cmd !" : "Illegal Type !";
}

// An 8-character text slot of a record, which need not be terminated.
struct Text8 {
  char s[9];
  explicit Text8(const uint8_t* p) {
    std::memcpy(s, p, 8);
    s[8] = '\0';
  }
};

using US = unsigned short;

}  // namespace

TraceTime LocalTraceTime() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return TraceTime{t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds / 10};
}

std::string TraceTimeText(const TraceTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%02i.%02i.%04i %02i:%02i:%02i,%02i", t.day, t.month, t.year, t.hour, t.minute,
                t.second, t.hundredths);
  return text;
}

TDncTraceLog::TDncTraceLog(uint32_t mode, bool& opened, const char* fileName, TraceClock clock)
    : mMode(mode), mClock(clock) {
  const char* name = (fileName != nullptr && fileName[0] != '\0') ? fileName : kDefaultTraceFileName;
  // "e": the servers start other programs, which must not inherit the trace file.
  mpFile = std::fopen(name, "ae");
  opened = mpFile != nullptr;
  if (mpFile == nullptr) return;
  TimeStamp();
  std::fprintf(mpFile, " Trace gestartet : Modus = %04i.\n", static_cast<int>(mMode));
  std::fflush(mpFile);
}

TDncTraceLog::~TDncTraceLog() {
  if (mpFile == nullptr || !mOwnsFile) return;
  TimeStamp();
  std::fputs(" Trace beendet !\n", mpFile);
  std::fclose(mpFile);
  mpFile = nullptr;
}

void TDncTraceLog::TimeStamp() {
  TraceTime t{};
  try {
    t = mClock != nullptr ? mClock() : LocalTraceTime();
  } catch (...) {
    t = TraceTime{};
  }
  std::fprintf(mpFile, "%s ", TraceTimeText(t).c_str());
}

void TDncTraceLog::Dump(const uint8_t* data, size_t count, size_t limit) {
  if (data == nullptr) return;
  if (limit != 0 && limit < count) count = limit;
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[3 * 64];
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    buf[used++] = kHex[data[i] >> 4];
    buf[used++] = kHex[data[i] & 0x0F];
    buf[used++] = ' ';
    if (used == sizeof(buf)) {
      std::fwrite(buf, 1, used, mpFile);
      used = 0;
    }
  }
  if (used != 0) std::fwrite(buf, 1, used, mpFile);
}

void TDncTraceLog::RecordDump(const uint8_t* record, size_t offset, size_t count, size_t limit) {
  if (limit != 0 && limit < count) count = limit;
  if (offset >= kDriverCmdSize) return;
  if (count > kDriverCmdSize - offset) count = kDriverCmdSize - offset;
  Dump(record + offset, count, kNoLimit);
}

void TDncTraceLog::TraceDouble(const uint8_t* wordReversed) {
  const double d = dnc::GetWordReversedDouble(wordReversed);
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  const uint32_t hi = static_cast<uint32_t>(bits >> 32);
  const uint32_t lo = static_cast<uint32_t>(bits);
  const uint32_t exponent = (hi >> 20) & 0x7FF;
  // Besides real NaNs and infinities, values at the very edges of the range are taken for garbage.
  const bool nan = (hi != 0 || lo != 0) &&
                   (exponent == 0x7FF || (exponent == 0x7FE && lo > 0xD7B9609Au) ||
                    (exponent == 0x001 && lo < 0x1111E1E5u));
  if (nan) {
    std::fputs("NAN", mpFile);
  } else {
    std::fprintf(mpFile, "%lf", d);
  }
}

void TDncTraceLog::HandleValue(const uint8_t* record) {
  switch (record[8]) {
    case 1:
      std::fprintf(mpFile, "Wert : %hu", US{record[10]});
      break;
    case 4:
      std::fprintf(mpFile, "Wert : %u", unsigned{dnc::GetU32(record + 10)});
      break;
    case 8: {
      double d;
      std::memcpy(&d, record + 10, sizeof(d));
      std::fprintf(mpFile, "Wert : %lg", d);
      break;
    }
    default:
      std::fputs("illegale Weite !!!", mpFile);
      break;
  }
}

void TDncTraceLog::BusInFields(const uint8_t* record) {
  std::fprintf(mpFile, "State:%04x Err:%02x Res:%02x Resp:%d ", unsigned{dnc::GetU16(record + 8)},
               unsigned{record[10]}, unsigned{record[11]}, int{dnc::GetI32(record + 12)});
  RecordDump(record, 16, 8, kNoLimit);
}

void TDncTraceLog::BusOutFields(const uint8_t* record) {
  std::fprintf(mpFile, "Ctrl:%02x Cmd:%02x Hi:%02x Hsi:%02x Par:%d ", unsigned{record[8]},
               unsigned{record[9]}, unsigned{record[10]}, unsigned{record[11]},
               int{dnc::GetI32(record + 12)});
  RecordDump(record, 16, 8, kNoLimit);
}

void TDncTraceLog::Write(const uint8_t* lastCommand, const TJ5_DRIVER_CMD& answer,
                         uint16_t repeats) {
  if (mpFile == nullptr || lastCommand == nullptr) return;
  const uint8_t* ans = reinterpret_cast<const uint8_t*>(&answer);
  if (ans[1] == ST_OK) {
    const uint8_t cls = ClassOf(lastCommand);
    const bool wanted = ((mMode & TRACE_REPEATS) && repeats > 0) ||
                        ((mMode & TRACE_LOAD_CLASS) && (cls & A)) ||
                        ((mMode & TRACE_READ_CLASS) && (cls & B));
    if (!wanted) return;
  }
  if (mMode & TRACE_TIMESTAMP) TimeStamp();
  WriteEntry(lastCommand, ans, repeats);
  std::fflush(mpFile);
}

void TDncTraceLog::WriteEntry(const uint8_t* lastCommand, const uint8_t* ans, uint16_t repeats) {
  CommandPart(lastCommand);

  char status[48];
  const char* name = dnc::StatusName(ans[1]);
  if (repeats != 0) {
    std::snprintf(status, sizeof(status), "%s->R=%u", name, unsigned{repeats});
  } else {
    std::snprintf(status, sizeof(status), "%s", name);
  }
  AnswerPart(lastCommand[0], ans, status);
}

TDncTraceLog::TDncTraceLog(FILE* borrowed, uint32_t mode) : mpFile(borrowed), mOwnsFile(false), mMode(mode), mClock(nullptr) {}

std::string TDncTraceLog::FormatEntry(const uint8_t* lastCommand, const TJ5_DRIVER_CMD& answer, uint16_t repeats) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr || lastCommand == nullptr) {
    if (f) std::fclose(f);
    std::free(buf);
    return std::string();
  }
  {
    TDncTraceLog entry(f, TRACE_ALL);
    entry.WriteEntry(lastCommand, reinterpret_cast<const uint8_t*>(&answer), repeats);
  }
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

void TDncTraceLog::CommandPart(const uint8_t* cmd) {
  const uint8_t code = cmd[0];
  const char* name = dnc::CmdName(code);
  const US c = cmd[rec::Cnc];
  const US a = cmd[rec::Axis];
  // Command names are padded so that the ": " lines up.
  switch (code) {
    case CMD_SET_BAUDRATE:
    case CMD_SET_TERMBAUD:
      std::fprintf(mpFile, "%-13s: %u ", name, unsigned{dnc::GetU16(cmd + rec::Baud)});
      break;
    case CMD_DNC_COMMAND:  // the DNC block starts with its Control byte
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu ", name, US{cmd[3]}, US{cmd[4]});
      DncCommandPart(cmd);
      break;
    case CMD_GET_HANDLE_VAL:
    case CMD_SET_HANDLE_VAL:
      // HSI shows only the 8-byte flag of the high byte.
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu HI:%hu HSI:%hu Index: %u ", name, c, a,
                   US{cmd[4]}, US(cmd[5] & 0x80), unsigned{dnc::GetU16(cmd + 6)});
      if (code == CMD_SET_HANDLE_VAL) HandleValue(cmd);
      break;
    case CMD_TERMINAL_IN:
      break;  // everything is in the answer
    case CMD_TERMINAL_OUT:
    case CMD_TERM_BIN_OUT: {
      const uint16_t count = dnc::GetU16(cmd + rec::TermCount);
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu Anz.:%u ", name, c, a, unsigned{count});
      RecordDump(cmd, rec::TermData, count, kTerminalLimit);
      break;
    }
    case CMD_INIT_SYS_LOAD: {
      const uint8_t n = cmd[rec::ListLen];
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu Anz-Liste:%hu ", name, c, a, US{n});
      if (n != 0) RecordDump(cmd, rec::List, n, kListLimit);
      break;
    }
    case CMD_START_SYS_LOAD:
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu ", name, c, a);
      break;
    case CMD_EXIT_SYS_LOAD:
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu Reset:%hu ", name, c, a, US{cmd[rec::Reset]});
      break;
    case CMD_SEND_SYS_BLOCK:
    case CMD_GET_SYS_BLOCK: {
      const uint16_t n = dnc::GetU16(cmd + rec::SysCount);
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu Adr:0x%08x Anz:%u ", name, c, a,
                   unsigned{dnc::GetU32(cmd + rec::SysAdr)}, unsigned{n});
      if (code == CMD_SEND_SYS_BLOCK && n != 0) RecordDump(cmd, rec::SysData, n, kSysBlockLimit);
      break;
    }
    case CMD_CLEAR_SYS_BLOCK:
      std::fprintf(mpFile, "%-13s: C:%02hu A:%02hu Adr:0x%08x ", name, c, a,
                   unsigned{dnc::GetU32(cmd + rec::SysAdr)});
      break;
    default:
      std::fprintf(mpFile, "Unbekanntes Kommando : %u !", unsigned{code});
      break;
  }
}

void TDncTraceLog::DncCommandPart(const uint8_t* cmd) {
  const uint8_t type = cmd[6];
  const uint8_t sub = cmd[8];
  const US count = cmd[9];
  const char* typeName = dnc::DncTypeName(type);
  if (typeName == nullptr) {
    std::fputs("???? \n", mpFile);
    return;
  }
  // The four bus types are padded to one width.
  std::fprintf(mpFile, type >= LeseBusInData ? "%-14s " : "%s ", typeName);
  const char* subName = SubName(type, sub);
  switch (type) {
    case LadeDaten:
      if (IsCurveHeader(cmd)) {
        std::fprintf(mpFile, "%s Anz:%hu Offs:0x%02x ;", subName, count,
                     unsigned{dnc::GetU16(cmd + 10)});
        std::fprintf(mpFile,
                     "SRate:%hu TrCond:%hu TrDelay:%u CTyp0:%hu CTyp1:%hu CTyp2:%hu CTyp3:%hu Thrs:",
                     US{cmd[12]}, US{cmd[13]}, unsigned{dnc::GetU16(cmd + 16)}, US{cmd[20]},
                     US{cmd[21]}, US{cmd[22]}, US{cmd[23]});
        TraceDouble(cmd + 88);
      } else {
        std::fprintf(mpFile, "%s Anz:%hu Offs:0x%02x ", subName, count,
                     unsigned{dnc::GetU16(cmd + 10)});
        RecordDump(cmd, 12, count, kNoLimit);
      }
      break;
    case LeseDaten:
      std::fprintf(mpFile, "%s Anz:%hu Offs:0x%02x ", subName, count,
                   unsigned{dnc::GetU16(cmd + 10)});
      break;
    case LadeFunktion:
      std::fprintf(mpFile, "%s Anz:%hu ", subName, count);
      RecordDump(cmd, 10, 4, kNoLimit);
      break;
    case LeseStatus:
      std::fprintf(mpFile, "%s Anz:%hu ", subName, count);
      break;
    case DebugFkt:
      std::fprintf(mpFile, "%s Anz:%hu ", subName, count);
      if (count != 0) RecordDump(cmd, 10, count, kNoLimit);
      break;
    case LadeDumpDaten:
    case LeseDumpDaten:
      std::fprintf(mpFile, "%s Anz:%hu Offs:0x%08x ", subName, count,
                   unsigned{dnc::GetU32(cmd + 10)});
      if (type == LadeDumpDaten && count != 0) {
        RecordDump(cmd, 14, size_t{dnc::DumpElementWidth(sub)} * count, kDumpLimit);
      }
      break;
    case LadeDumpNutDaten:
    case LeseDumpNutDaten:
      std::fprintf(mpFile, "%s Anz:%hu Fkt:0x%08x Res:0x%04x", subName, count,
                   unsigned{dnc::GetU32(cmd + 10)}, unsigned{dnc::GetU16(cmd + 14)});
      if (type == LadeDumpNutDaten && count != 0) RecordDump(cmd, 16, 4u * count, kDumpLimit);
      break;
    case LadeBusInData:
      BusInFields(cmd);
      break;
    case LadeBusOutData:
      BusOutFields(cmd);
      break;
    default:  // LeseInfo, LeseBusInData, LeseBusOutData: the name says it all
      break;
  }
}

void TDncTraceLog::AnswerPart(uint8_t code, const uint8_t* ans, const char* status) {
  const bool ok = ans[1] == ST_OK;
  switch (code) {
    case CMD_SET_BAUDRATE:
    case CMD_SET_TERMBAUD:
    case CMD_SET_HANDLE_VAL:
    case CMD_TERMINAL_OUT:
    case CMD_TERM_BIN_OUT:
    case CMD_INIT_SYS_LOAD:
    case CMD_START_SYS_LOAD:
    case CMD_SEND_SYS_BLOCK:
    case CMD_CLEAR_SYS_BLOCK:
      std::fprintf(mpFile, " Status:%s\n", status);
      break;
    case CMD_DNC_COMMAND:
      std::fprintf(mpFile, " Status:%s ", status);
      if (ok) {
        std::fprintf(mpFile, "A:%02hu ", US{ans[5]});
        DncAnswerPart(ans);
      }
      std::fputc('\n', mpFile);
      break;
    case CMD_GET_HANDLE_VAL:
      std::fprintf(mpFile, " Status:%s ", status);
      if (ok) HandleValue(ans);
      std::fputc('\n', mpFile);
      break;
    case CMD_TERMINAL_IN: {
      std::fprintf(mpFile, "%-13s: Status:%s ", dnc::CmdName(code), status);
      const uint16_t n = dnc::GetU16(ans + rec::TermDone);
      if (n != 0 && ok) {
        std::fprintf(mpFile, "C:%02hu A:%02hu Anz.:%u ", US{ans[rec::Cnc]}, US{ans[rec::Axis]},
                     unsigned{n});
        RecordDump(ans, rec::TermData, n, kTerminalLimit);
      }
      std::fputc('\n', mpFile);
      break;
    }
    case CMD_EXIT_SYS_LOAD:
      std::fprintf(mpFile, " Status:%s ", status);
      if (ok) {
        const uint8_t n = ans[rec::ExitListLen];
        std::fprintf(mpFile, " Anz-Liste:%hu ", US{n});
        if (n != 0) RecordDump(ans, rec::List, n, kNoLimit);
      }
      std::fputc('\n', mpFile);
      break;
    case CMD_GET_SYS_BLOCK: {
      std::fprintf(mpFile, " Status:%s ", status);
      const uint16_t n = dnc::GetU16(ans + rec::SysCount);
      if (ok && n != 0) RecordDump(ans, rec::SysData, n, kNoLimit);
      std::fputc('\n', mpFile);
      break;
    }
    default:  // reserved and unknown codes have no answer part, but their entry is a line too
      std::fputc('\n', mpFile);
      break;
  }
}

void TDncTraceLog::DncAnswerPart(const uint8_t* ans) {
  const uint8_t type = ans[6] & 0x7F;
  const uint8_t sub = ans[8];
  const uint8_t count = ans[9];
  switch (type) {
    case LeseInfo:
      std::fprintf(mpFile, "Typ:0x%02x Mode:%hu Ver:0x%04x Date:0x%04x Name:%s", unsigned{ans[8]},
                   US{ans[9]}, unsigned{dnc::GetU32(ans + 10)}, unsigned{dnc::GetU32(ans + 14)},
                   Text8(ans + 18).s);
      break;
    case LeseDaten:
      if (IsCurveHeader(ans)) {
        std::fprintf(mpFile, "Offs:%u Fact0:", unsigned{dnc::GetU16(ans + 18)});
        TraceDouble(ans + 24);
        std::fputs(" Fact1:", mpFile);
        TraceDouble(ans + 32);
        std::fputs(" Fact2:", mpFile);
        TraceDouble(ans + 40);
        std::fputs(" Fact3:", mpFile);
        TraceDouble(ans + 48);
        std::fprintf(mpFile, " Unit0:%s Unit1:%s Unit2:%s Unit3:%s ", Text8(ans + 56).s,
                     Text8(ans + 64).s, Text8(ans + 72).s, Text8(ans + 80).s);
      } else {
        RecordDump(ans, 12, count, kNoLimit);
      }
      break;
    case LeseStatus:
      RecordDump(ans, 10, 4, kNoLimit);
      break;
    case DebugFkt:
      if (count != 0) RecordDump(ans, 10, count, kNoLimit);
      break;
    case LeseDumpDaten:
      if (count != 0) RecordDump(ans, 14, size_t{dnc::DumpElementWidth(sub)} * count, kDumpLimit);
      break;
    case LeseDumpNutDaten:
      // Final values come as a fixed block behind a 6-byte head.
      if (sub == Nut_FinalVal) {
        RecordDump(ans, 22, 122, kNoLimit);
      } else if (sub == Nut_GetAndDelFinalVal) {
        std::fprintf(mpFile, "Type:0x%02x , ", unsigned{ans[16]});
        RecordDump(ans, 22, 122, kNoLimit);
      } else if (count != 0) {
        RecordDump(ans, 16, 4u * count, kDumpLimit);
      }
      break;
    case LeseBusInData:
      BusInFields(ans);
      break;
    case LeseBusOutData:
      BusOutFields(ans);
      break;
    default:  // load types answer with the status alone
      break;
  }
}

void TDncTraceLog::ChecksumError(uint8_t found, uint8_t expected, const uint8_t* data,
                                 size_t length) {
  if (mpFile == nullptr) return;
  if (mMode & TRACE_TIMESTAMP) TimeStamp();
  std::fprintf(mpFile, "Checksummernfehler !!! Checksumme ist %02x statt %02x. Daten : ",
               unsigned{found}, unsigned{expected});
  Dump(data, length, kNoLimit);
  std::fputc('\n', mpFile);
  std::fflush(mpFile);
}

void TDncTraceLog::DpRamError(const uint8_t* written, const uint8_t* readBack, size_t length) {
  if (mpFile == nullptr) return;
  if (mMode & TRACE_TIMESTAMP) TimeStamp();
  std::fputs("DP-RAM Fehler!!! In das DPRAM geschrieben : ", mpFile);
  Dump(written, length, kNoLimit);
  std::fputs("\n                 Und wieder zur\xC3\xBC" "ckgelesen : ", mpFile);
  Dump(readBack, length, kNoLimit);
  std::fputc('\n', mpFile);
  std::fflush(mpFile);
}

void TDncTraceLog::FreeText(const char* format, ...) {
  if (mpFile == nullptr || format == nullptr) return;
  if (mMode & TRACE_TIMESTAMP) TimeStamp();
  va_list args;
  va_start(args, format);
  std::vfprintf(mpFile, format, args);
  va_end(args);
  std::fputc('\n', mpFile);
  std::fflush(mpFile);
}

// The DNC command trace: whole lines for records of every command and DNC type, the class filter
// of each mode bit, dump limits, status and double display, start and end lines, the DP-RAM error
// lines and a file that cannot be opened. Expected lines are spelled out from the trace format.
#include "core/dnc_trace_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The fields in order are day, month, year, then the time down to hundredths. kStamp renders them
// two-digit padded with a four-digit year and a trailing blank: 7, 3, 2024, 9, 5, 2, 8 gives
// "07.03.2024 09:05:02,08 ".
TraceTime FixedClock() { return TraceTime{7, 3, 2024, 9, 5, 2, 8}; }
const std::string kStamp = "07.03.2024 09:05:02,08 ";

// Lets the tests check what the trace writes when its clock fails; the lines then carry an
// all-zero stamp.
TraceTime ThrowingClock() { throw std::runtime_error("clock failed"); }

// Every entry without a time stamp.
constexpr uint32_t kAllButStamp = TRACE_ALL & ~TRACE_TIMESTAMP;

// A 280-byte record, filled in at record offsets; multi-byte fields little-endian.
struct Rec {
  // Value-initialised to zeros, so every field a test does not set reads as 0 in both command and
  // answer.
  uint8_t b[280]{};

  Rec& U8(size_t off, uint8_t v) {
    b[off] = v;
    return *this;
  }
  // Little-endian: the low byte goes first, so 19200 (0x4B00) is stored as 00 4B.
  Rec& U16(size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  Rec& U32(size_t off, uint32_t v) {
    // Byte i takes bits 8i to 8i+7; 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Rec& Bytes(size_t off, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b[off++] = x;
    return *this;
  }
  Rec& Text(size_t off, const char* s) {
    // No terminating zero is copied. A text as long as its field, such as "AXISCTRLX", runs on
    // into the next bytes, and the trace shows only the field's width of it.
    std::memcpy(b + off, s, std::strlen(s));
    return *this;
  }
  // n bytes counting up from first, wrapping at 256.
  Rec& Fill(size_t off, size_t n, uint8_t first) {
    // Each value wraps through the uint8_t cast, so Fill(off, 16, 0xf0) writes f0 to ff and then
    // 00 to 0f.
    EXPECT_LE(off + n, sizeof(b));
    for (size_t i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(first + i);
    return *this;
  }
  // An 8-byte double given by its bits, stored with the most significant 16-bit word first.
  Rec& Reversed(size_t off, uint64_t bits) {
    // Word w takes bits 48 - 16w upward, the top word first, and each word is stored
    // little-endian. For example, 0x4029000000000000 becomes 29 40 00 00 00 00 00 00.
    for (int w = 0; w < 4; ++w) U16(off + 2 * w, static_cast<uint16_t>(bits >> (48 - 16 * w)));
    return *this;
  }
  TJ5_DRIVER_CMD Cmd() const {
    TJ5_DRIVER_CMD c;
    // A byte copy of the whole 280-byte record into the struct that Write takes as the answer.
    std::memcpy(&c, b, sizeof(c));
    return c;
  }
};

// A plain command for CNC 1, axis 2.
Rec Plain(uint8_t cmd) { return Rec{}.U8(0, cmd).U8(2, 1).U8(3, 2); }
// A DNC-Command for CNC 1, axis 2.
Rec Dnc(uint8_t type, uint8_t sub, uint8_t count) {
  // Unlike Plain, a DNC command has Control at 2, so Cnc goes at 3 and Axis at 4; Type, SubType
  // and Count sit at 6, 8 and 9.
  return Rec{}.U8(0, CMD_DNC_COMMAND).U8(3, 1).U8(4, 2).U8(6, type).U8(8, sub).U8(9, count);
}
// The answer to a command: its status and, for DNC commands, axis 2 as the answering axis.
Rec Ans(Rec r, uint8_t status = ST_OK) {
  // Status is byte 1. For DNC commands, byte 5 is the answering axis, which the trace prints after
  // the status as A:02.
  r.b[1] = status;
  if (r.b[0] == CMD_DNC_COMMAND) r.b[5] = 2;
  return r;
}

// The expected dump of n bytes counting up from first: "%02x " each, wrapping at 256.
std::string Counting(unsigned first, size_t n) {
  // Each value is masked to one byte and written as two lowercase hex digits plus a blank, the
  // trace's dump format: Counting(0xfe, 3) gives "fe ff 00 ".
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = (first + i) & 0xFF;
    s += kDigits[v / 16];
    s += kDigits[v % 16];
    s += ' ';
  }
  return s;
}

std::string ReadFile(const fs::path& p) {
  // Reads the whole file in binary; a file that cannot be opened yields an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory of its own for each test's trace files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place and returns nullptr on failure. mPath then stays empty,
    // and the EXPECT reports it.
    std::string tmpl = (fs::temp_directory_path() / "dnc_trace_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) mPath = tmpl;
    EXPECT_FALSE(mPath.empty());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(mPath, ec);
  }
  const fs::path& Path() const { return mPath; }

 private:
  fs::path mPath;
};

// An open trace in a fresh file with the fixed clock; New() gives what was written since.
class Trace {
 public:
  // mDir is declared before mFile, so it is built first and mFile can use its path. The closing
  // New() consumes the start line, so the first Write sees only its own entry.
  explicit Trace(uint32_t mode) : mFile(mDir.Path() / "trace.txt") {
    bool opened = false;
    mLog = std::make_unique<TDncTraceLog>(mode, opened, mFile.c_str(), FixedClock);
    EXPECT_TRUE(opened);
    New();
  }
  std::string New() {
    std::string all = ReadFile(mFile);
    // New returns only the text appended since the last call; the min guards against a file
    // shorter than what was already seen.
    std::string fresh = all.substr(std::min(mSeen, all.size()));
    mSeen = all.size();
    return fresh;
  }
  std::string Write(const Rec& cmd, const Rec& ans, uint16_t repeats = 0) {
    // The command goes in as raw record bytes and the answer as a struct, matching Write's
    // parameters.
    mLog->Write(cmd.b, ans.Cmd(), repeats);
    return New();
  }
  TDncTraceLog& Log() { return *mLog; }

 private:
  TempDir mDir;
  fs::path mFile;
  std::unique_ptr<TDncTraceLog> mLog;
  size_t mSeen = 0;
};

struct LineCase {
  const char* name;
  Rec cmd;
  Rec ans;
  uint16_t repeats;
  std::string expected;
};

// Writes each case into one trace with every class switched on and compares the new text.
void ExpectLines(const std::vector<LineCase>& cases, uint32_t mode = kAllButStamp) {
  // One trace serves all cases, and Write returns only the text each entry appended. The default
  // mode turns on every class without the time stamp, so lines compare without the time.
  Trace trace(mode);
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace.Write(c.cmd, c.ans, c.repeats), c.expected);
  }
}

// ---- plain commands ----------------------------------------------------------------------------

TEST(TraceLines, PlainCommands) {
  std::vector<LineCase> cases;
  auto add = [&](const char* name, const Rec& cmd, const Rec& ans, uint16_t repeats,
                 std::string expected) { cases.push_back({name, cmd, ans, repeats, expected}); };

  // Baud is a u16 at offset 2, over the Cnc and Axis bytes that Plain set; only the rate appears
  // in the line.
  Rec baud = Plain(CMD_SET_BAUDRATE).U16(2, 19200);
  add("Set Baudrate", baud, Ans(baud), 0, "Set Baudrate : 19200  Status:Ok\n");
  Rec termBaud = Plain(CMD_SET_TERMBAUD).U16(2, 9600);
  add("Set TermBaud", termBaud, Ans(termBaud), 0, "Set TermBaud : 9600  Status:Ok\n");

  // Reserved and unknown codes: no answer part, but still a line of their own.
  add("StartTrace command", Plain(3), Ans(Plain(3)), 0, "Unbekanntes Kommando : 3 !\n");
  add("reserved 4", Plain(4), Ans(Plain(4)), 0, "Unbekanntes Kommando : 4 !\n");
  add("reserved 11", Plain(11), Ans(Plain(11)), 0, "Unbekanntes Kommando : 11 !\n");
  add("reserved 12", Plain(12), Ans(Plain(12)), 0, "Unbekanntes Kommando : 12 !\n");
  // A failed status does not change the unknown-command line: it still carries no answer part.
  add("reserved 0, failed", Plain(0), Ans(Plain(0), ST_UNDEF), 0, "Unbekanntes Kommando : 0 !\n");
  add("unknown 25, failed", Plain(25), Ans(Plain(25), ST_ILL_CMD), 0,
      "Unbekanntes Kommando : 25 !\n");

  // Terminal In: the whole entry comes from the answer.
  Rec termIn = Plain(CMD_TERMINAL_IN).U16(4, 100);
  // The count shown is the answer's u16 at offset 6 with data from 8. The command's own count of
  // 100 at offset 4 appears nowhere.
  add("Terminal In", termIn, Ans(termIn).U16(6, 3).Bytes(8, {0x61, 0x62, 0x63}), 0,
      "Terminal In  : Status:Ok C:01 A:02 Anz.:3 61 62 63 \n");
  // With nothing delivered, the entry ends after the status, without the C:, A: and Anz. part.
  add("Terminal In, nothing delivered", termIn, Ans(termIn), 0, "Terminal In  : Status:Ok \n");
  // A failed answer shows no data, even though the answer carries three bytes.
  add("Terminal In, failed", termIn, Ans(termIn, ST_TIME_OUT).U16(6, 3).Bytes(8, {1, 2, 3}), 0,
      "Terminal In  : Status:TimeOut \n");

  // Count at 4 and bytes from 8. Each byte of "Hallo" is dumped as hex, and two blanks come before
  // Status.
  Rec termOut = Plain(CMD_TERMINAL_OUT).U16(4, 5).Text(8, "Hallo");
  add("Terminal Out", termOut, Ans(termOut), 0,
      "Terminal Out : C:01 A:02 Anz.:5 48 61 6c 6c 6f  Status:Ok\n");
  Rec binOut = Plain(CMD_TERM_BIN_OUT).U16(4, 3).Bytes(8, {0x00, 0xff, 0x10});
  add("Term Bin Out", binOut, Ans(binOut), 0,
      "Term Bin Out : C:01 A:02 Anz.:3 00 ff 10  Status:Ok\n");
  Rec binOutEmpty = Plain(CMD_TERM_BIN_OUT);
  add("Term Bin Out, empty", binOutEmpty, Ans(binOutEmpty), 0,
      "Term Bin Out : C:01 A:02 Anz.:0  Status:Ok\n");

  // The list length is a byte at 4 and the list starts at 6. An axis byte such as 0x85 is dumped
  // as plain hex.
  Rec initList = Plain(CMD_INIT_SYS_LOAD).U8(4, 3).Bytes(6, {0x02, 0x03, 0x85});
  add("InitSysLoad with list", initList, Ans(initList), 0,
      "InitSysLoad  : C:01 A:02 Anz-Liste:3 02 03 85  Status:Ok\n");
  Rec initNoList = Plain(CMD_INIT_SYS_LOAD);
  add("InitSysLoad without list", initNoList, Ans(initNoList), 0,
      "InitSysLoad  : C:01 A:02 Anz-Liste:0  Status:Ok\n");

  Rec start = Plain(CMD_START_SYS_LOAD);
  add("StartSysLoad", start, Ans(start), 0, "StartSysLoad : C:01 A:02  Status:Ok\n");

  Rec exit = Plain(CMD_EXIT_SYS_LOAD).U8(4, 2);
  // The command's byte 4 is shown as Reset. The list comes from the answer, with its length at
  // byte 5, and is printed after the status.
  add("ExitSysLoad with list", exit, Ans(exit).U8(5, 2).Bytes(6, {0x02, 0x83}), 0,
      "ExitSysLoad  : C:01 A:02 Reset:2  Status:Ok  Anz-Liste:2 02 83 \n");
  add("ExitSysLoad without list", Plain(CMD_EXIT_SYS_LOAD), Ans(Plain(CMD_EXIT_SYS_LOAD)), 0,
      "ExitSysLoad  : C:01 A:02 Reset:0  Status:Ok  Anz-Liste:0 \n");
  // On failure the answer's list part is left out.
  add("ExitSysLoad, failed", exit, Ans(exit, ST_ILL_AXIS).U8(5, 2), 0,
      "ExitSysLoad  : C:01 A:02 Reset:2  Status:IllAxis \n");

  // The u32 address at 4 is printed as 0x plus eight hex digits, the u16 count at 8, and the bytes
  // from 10.
  Rec send = Plain(CMD_SEND_SYS_BLOCK).U32(4, 0x00012345).U16(8, 4).Bytes(10, {0xde, 0xad, 0xbe, 0xef});
  add("SendSysBlock", send, Ans(send), 0,
      "SendSysBlock : C:01 A:02 Adr:0x00012345 Anz:4 de ad be ef  Status:Ok\n");
  Rec sendEmpty = Plain(CMD_SEND_SYS_BLOCK).U32(4, 0x00012345);
  add("SendSysBlock, no bytes", sendEmpty, Ans(sendEmpty), 0,
      "SendSysBlock : C:01 A:02 Adr:0x00012345 Anz:0  Status:Ok\n");

  Rec get = Plain(CMD_GET_SYS_BLOCK).U32(4, 0x00010000).U16(8, 3);
  // The data comes from the answer after the status; a failed answer, as in the next case, drops
  // it.
  add("GetSysBlock", get, Ans(get).Bytes(10, {1, 2, 3}), 0,
      "GetSysBlock  : C:01 A:02 Adr:0x00010000 Anz:3  Status:Ok 01 02 03 \n");
  add("GetSysBlock, failed", get, Ans(get, ST_TIME_OUT).Bytes(10, {1, 2, 3}), 0,
      "GetSysBlock  : C:01 A:02 Adr:0x00010000 Anz:3  Status:TimeOut \n");

  // ClearSysBlock belongs to neither class: written here for its repeats.
  Rec clear = Plain(CMD_CLEAR_SYS_BLOCK).U32(4, 0x00020000);
  // Repeats are appended right after the status name as "->R=2".
  add("ClearSysBlock", clear, Ans(clear), 2,
      "ClearSysBlock: C:01 A:02 Adr:0x00020000  Status:Ok->R=2\n");

  ExpectLines(cases);
}

TEST(TraceLines, HandleValues) {
  std::vector<LineCase> cases;
  auto add = [&](const char* name, const Rec& cmd, const Rec& ans, std::string expected) {
    cases.push_back({name, cmd, ans, 0, expected});
  };
  // HandleWord 0x8A12: HI 0x12, HSI only the 8-byte flag of 0x8A.
  Rec get8 = Plain(CMD_GET_HANDLE_VAL).U16(4, 0x8A12).U16(6, 300).U8(8, 8);
  // Unlike the curve header, an 8-byte handle value is a plain little-endian double: bytes 00 ..
  // 04 40 are 0x4004000000000000, which is 2.5. HI is the low byte of HandleWord in decimal (0x12
  // = 18).
  add("get, 8 bytes", get8, Ans(get8).Bytes(10, {0, 0, 0, 0, 0, 0, 0x04, 0x40}),  // 2.5
      "GetHandleVal : C:01 A:02 HI:18 HSI:128 Index: 300  Status:Ok Wert : 2.5\n");
  Rec get1 = Plain(CMD_GET_HANDLE_VAL).U16(4, 0x0A07).U8(8, 1);
  // A 1-byte value is shown unsigned, so 200 stays 200.
  add("get, 1 byte", get1, Ans(get1).U8(10, 200),
      "GetHandleVal : C:01 A:02 HI:7 HSI:0 Index: 0  Status:Ok Wert : 200\n");
  // High byte 0x7F: masked with 0x80, nothing is left.
  Rec get4 = Plain(CMD_GET_HANDLE_VAL).U16(4, 0x7F7C).U16(6, 5).U8(8, 4);
  // A 4-byte value is shown unsigned: 0xDEADBEEF prints as 3735928559.
  add("get, 4 bytes", get4, Ans(get4).U32(10, 0xDEADBEEF),
      "GetHandleVal : C:01 A:02 HI:124 HSI:0 Index: 5  Status:Ok Wert : 3735928559\n");
  Rec get2 = Plain(CMD_GET_HANDLE_VAL).U16(4, 3).U8(8, 2);
  // Width 2 is not one of the accepted widths 1, 4 and 8, so the value is replaced by "illegale
  // Weite !!!".
  add("get, illegal width", get2, Ans(get2),
      "GetHandleVal : C:01 A:02 HI:3 HSI:0 Index: 0  Status:Ok illegale Weite !!!\n");
  // A failed get shows no value, whatever the answer holds.
  add("get, failed", get8, Ans(get8, ST_ILL_AXIS).U8(10, 1),
      "GetHandleVal : C:01 A:02 HI:18 HSI:128 Index: 300  Status:IllAxis \n");

  Rec set8 = Plain(CMD_SET_HANDLE_VAL).U16(4, 5).U16(6, 7).U8(8, 8)
                 .Bytes(10, {0, 0, 0, 0, 0, 0, 0xc0, 0xbf});  // -0.125
  // For a set, the value is taken from the command and printed before the status. Bytes 00 .. c0
  // bf are -0.125.
  add("set, 8 bytes", set8, Ans(set8),
      "SetHandleVal : C:01 A:02 HI:5 HSI:0 Index: 7 Wert : -0.125 Status:Ok\n");
  // HandleWord 0x80FF gives HI 255 from the low byte and HSI 128 from the masked high byte.
  Rec set1 = Plain(CMD_SET_HANDLE_VAL).U16(4, 0x80FF).U8(8, 1).U8(10, 0xFF);
  add("set, 1 byte", set1, Ans(set1),
      "SetHandleVal : C:01 A:02 HI:255 HSI:128 Index: 0 Wert : 255 Status:Ok\n");
  Rec set4 = Plain(CMD_SET_HANDLE_VAL).U16(4, 124).U8(8, 4).U32(10, 100000);
  add("set, 4 bytes", set4, Ans(set4),
      "SetHandleVal : C:01 A:02 HI:124 HSI:0 Index: 0 Wert : 100000 Status:Ok\n");
  Rec set9 = Plain(CMD_SET_HANDLE_VAL).U16(4, 1).U8(8, 9);
  // Width 9 is rejected in the same way, and the IllLen status still follows.
  add("set, illegal width", set9, Ans(set9, ST_ILL_LEN),
      "SetHandleVal : C:01 A:02 HI:1 HSI:0 Index: 0 illegale Weite !!! Status:IllLen\n");
  ExpectLines(cases);
}

// ---- DNC commands ------------------------------------------------------------------------------

TEST(TraceLines, DncTypes) {
  std::vector<LineCase> cases;
  auto add = [&](const char* name, const Rec& cmd, const Rec& ans, uint16_t repeats,
                 std::string expected) { cases.push_back({name, cmd, ans, repeats, expected}); };
  // Every DNC line starts with the padded command name and the command's Cnc and Axis as two-digit
  // numbers.
  const std::string head = "DNC-Command  : C:01 A:02 ";

  Rec info = Dnc(LeseInfo, 0, 0);
  // The answer carries Typ at 8, Mode at 9, Ver and Date as u32 at 10 and 14, and the name at 18.
  // Only eight of the nine name characters are printed.
  add("LeseInfo", info,
      Ans(info).U8(8, 0x21).U8(9, 3).U32(10, 0x0102).U32(14, 0x20240307).Text(18, "AXISCTRLX"), 0,
      head + "LeseInfo  Status:Ok A:02 Typ:0x21 Mode:3 Ver:0x0102 Date:0x20240307 Name:AXISCTRL\n");
  Rec infoFlagged = Dnc(LeseInfo, 0, 0).U8(3, 12).U8(4, 0x83);
  // The numbers are printed in decimal without masking: Cnc 12 shows as 12, and axis 0x83 as 131
  // in both places. A shorter name stops at its zero byte.
  add("LeseInfo, short name, axis flag", infoFlagged, Ans(infoFlagged).U8(5, 0x83).Text(18, "X1"),
      0, "DNC-Command  : C:12 A:131 LeseInfo  Status:Ok A:131 Typ:0x00 Mode:0 Ver:0x0000 "
         "Date:0x0000 Name:X1\n");

  // Offs is a u16 at 10 shown as 0x plus two hex digits, and the loaded bytes come from 12.
  Rec load = Dnc(LadeDaten, D_Param, 3).U16(10, 0x10).Bytes(12, {0x0a, 0x0b, 0x0c});
  add("LadeDaten", load, Ans(load), 0,
      head + "LadeDaten D_Param Anz:3 Offs:0x10 0a 0b 0c  Status:Ok A:02 \n");
  Rec loadBadKind = Dnc(LadeDaten, 11, 1).Bytes(12, {0xff});
  // The data list has 11 names, so sub-type 11 prints "Illegal Type !". The bytes are still
  // dumped.
  add("LadeDaten, kind 11", loadBadKind, Ans(loadBadKind), 0,
      head + "LadeDaten Illegal Type ! Anz:1 Offs:0x00 ff  Status:Ok A:02 \n");

  Rec read = Dnc(LeseDaten, D_Text, 4).U16(10, 0x20);
  // The read data comes from the answer at 12 and follows the status and answering axis.
  add("LeseDaten", read, Ans(read).Bytes(12, {0x41, 0x42, 0x43, 0x44}), 0,
      head + "LeseDaten D_Text Anz:4 Offs:0x20  Status:Ok A:02 41 42 43 44 \n");
  // An answer Type of 0x82 has bit 7 set and is still formatted as LeseDaten.
  add("LeseDaten, answer type with bit 7", read, Ans(read).U8(6, 0x82).Bytes(12, {0x41, 0x42, 0, 0}),
      0, head + "LeseDaten D_Text Anz:4 Offs:0x20  Status:Ok A:02 41 42 00 00 \n");
  add("LeseDaten, failed", read, Ans(read, ST_TIME_OUT).Bytes(12, {0x41}), 0,
      head + "LeseDaten D_Text Anz:4 Offs:0x20  Status:TimeOut \n");

  Rec func = Dnc(LadeFunktion, F_Set_Betriebsart, 1).Bytes(10, {3, 0, 0, 0});
  // LadeFunktion dumps four bytes per count from offset 10, so Anz:1 shows four bytes.
  add("LadeFunktion", func, Ans(func), 0,
      head + "LadeFunktion F_Set_Betriebsart Anz:1 03 00 00 00  Status:Ok A:02 \n");
  Rec funcBad = Dnc(LadeFunktion, 5, 1).Bytes(10, {1, 2, 3, 4});
  // The function list has five names, so sub-type 5 is illegal; the four bytes are still shown.
  add("LadeFunktion, sub-type 5", funcBad, Ans(funcBad), 0,
      head + "LadeFunktion Illegal Type ! Anz:1 01 02 03 04  Status:Ok A:02 \n");

  Rec stat = Dnc(LeseStatus, S_Get_Flash, 1);
  // The status bytes come from the answer at offset 10, four per count, after the answering axis.
  add("LeseStatus", stat, Ans(stat).Bytes(10, {5, 0, 0, 0}), 0,
      head + "LeseStatus S_Get_Flash Anz:1  Status:Ok A:02 05 00 00 00 \n");
  Rec statBad = Dnc(LeseStatus, 3, 1);
  // Even with an illegal sub-type, the answer's four bytes are dumped, here all zero.
  add("LeseStatus, sub-type 3", statBad, Ans(statBad), 0,
      head + "LeseStatus Illegal Type ! Anz:1  Status:Ok A:02 00 00 00 00 \n");

  Rec dbg = Dnc(DebugFkt, Dbg_Cmd_Set_Accus, 2).Bytes(10, {0x11, 0x22});
  // DebugFkt dumps one byte per count from offset 10, in both the command and the answer.
  add("DebugFkt with data", dbg, Ans(dbg).Bytes(10, {0x33, 0x44}), 0,
      head + "DebugFkt Dbg_Cmd_Set_Accus Anz:2 11 22  Status:Ok A:02 33 44 \n");
  Rec dbgEmpty = Dnc(DebugFkt, Dbg_Cmd_Get_Accus, 0).Bytes(10, {0x11});
  // With count 0 nothing is dumped, though byte 10 is set.
  add("DebugFkt without data", dbgEmpty, Ans(dbgEmpty), 0,
      head + "DebugFkt Dbg_Cmd_Get_Accus Anz:0  Status:Ok A:02 \n");
  Rec dbgBad = Dnc(DebugFkt, 12, 0);
  // An unknown DebugFkt sub-type prints "Illegal Cmd !" rather than "Illegal Type !".
  add("DebugFkt, sub-type 12", dbgBad, Ans(dbgBad, ST_ILL_CMD), 0,
      head + "DebugFkt Illegal Cmd ! Anz:0  Status:IllCmd \n");

  Rec dump = Dnc(LadeDumpDaten, Dmp_ITable, 2).U32(10, 0x1000).Fill(14, 8, 1);
  // The byte count is Count times the kind's width: Dmp_ITable has width 4, so 2 * 4 = 8 bytes
  // from offset 14. Offs is a u32 shown with eight hex digits.
  add("LadeDumpDaten, width 4", dump, Ans(dump), 0,
      head + "LadeDumpDaten Dmp_ITable Anz:2 Offs:0x00001000 01 02 03 04 05 06 07 08  Status:Ok A:02 \n");
  Rec dumpS3 = Dnc(LadeDumpDaten, Dmp_STable3, 1).Fill(14, 9, 0xa0);
  // Kind 11 has width 8, so one element shows 8 of the 9 filled bytes.
  add("LadeDumpDaten, kind 11 of width 8", dumpS3, Ans(dumpS3), 0,
      head + "LadeDumpDaten Dmp_STable3 Anz:1 Offs:0x00000000 a0 a1 a2 a3 a4 a5 a6 a7  Status:Ok A:02 \n");
  Rec dumpSys = Dnc(LadeDumpDaten, Dmp_SysBlock, 5).U32(10, 0xFFFF0000).Fill(14, 5, 1);
  // A width-0 kind shows no bytes whatever the count.
  add("LadeDumpDaten, kind of width 0", dumpSys, Ans(dumpSys), 0,
      head + "LadeDumpDaten Dmp_SysBlock Anz:5 Offs:0xffff0000  Status:Ok A:02 \n");
  Rec dumpBad = Dnc(LadeDumpDaten, 20, 2).Bytes(14, {0x55, 0x66, 0x77});
  // An unknown kind counts width 1, so count 2 shows 2 of the 3 bytes.
  add("LadeDumpDaten, kind 20 counts 1", dumpBad, Ans(dumpBad), 0,
      head + "LadeDumpDaten Illegal Type ! Anz:2 Offs:0x00000000 55 66  Status:Ok A:02 \n");

  Rec rdump = Dnc(LeseDumpDaten, Dmp_STable1, 3).U32(10, 0x10);
  // Dmp_STable1 (kind 9) has width 2: 3 * 2 = 6 of the 7 answer bytes.
  add("LeseDumpDaten, width 2", rdump, Ans(rdump).Fill(14, 7, 0xa0), 0,
      head + "LeseDumpDaten Dmp_STable1 Anz:3 Offs:0x00000010  Status:Ok A:02 a0 a1 a2 a3 a4 a5 \n");
  Rec rdumpTerm = Dnc(LeseDumpDaten, Dmp_TermIn, 5);
  add("LeseDumpDaten, kind of width 0", rdumpTerm, Ans(rdumpTerm).Fill(14, 5, 1), 0,
      head + "LeseDumpDaten Dmp_TermIn Anz:5 Offs:0x00000000  Status:Ok A:02 \n");
  Rec rdumpNone = Dnc(LeseDumpDaten, Dmp_Dump, 0);
  // Count 0 shows nothing from the answer, though bytes are filled.
  add("LeseDumpDaten, count 0", rdumpNone, Ans(rdumpNone).Fill(14, 5, 1), 0,
      head + "LeseDumpDaten Dmp_Dump Anz:0 Offs:0x00000000  Status:Ok A:02 \n");

  // No blank after Res: the dump follows at once.
  Rec nut = Dnc(LadeDumpNutDaten, Nut_Tooldata, 1).U32(10, 0x12345678).U16(14, 0x0abc)
                .Bytes(16, {1, 2, 3, 4, 5});
  // Fkt is a u32 at 10, Res a u16 at 14, and the data starts at 16. One count shows four of the
  // five bytes.
  add("LadeDumpNutDaten", nut, Ans(nut), 0,
      head + "LadeDumpNutDaten Nut_Tooldata Anz:1 Fkt:0x12345678 Res:0x0abc01 02 03 04  Status:Ok A:02 \n");
  Rec nutEmpty = Dnc(LadeDumpNutDaten, Nut_Save, 0).Bytes(16, {1});
  // With no bytes, a single blank comes before Status where a dump would leave two.
  add("LadeDumpNutDaten, count 0", nutEmpty, Ans(nutEmpty), 0,
      head + "LadeDumpNutDaten Nut_Save Anz:0 Fkt:0x00000000 Res:0x0000 Status:Ok A:02 \n");
  Rec nutBad = Dnc(LadeDumpNutDaten, 7, 0);
  // The Nut list has seven names, so 7 is the first illegal sub-type.
  add("LadeDumpNutDaten, kind 7", nutBad, Ans(nutBad), 0,
      head + "LadeDumpNutDaten Illegal Type ! Anz:0 Fkt:0x00000000 Res:0x0000 Status:Ok A:02 \n");

  Rec rnut = Dnc(LeseDumpNutDaten, Nut_Parameter, 2).U32(10, 1).Fill(16, 8, 0x99);
  // The answer data starts at 16; count 2 shows 8 of the 9 filled bytes.
  add("LeseDumpNutDaten", rnut, Ans(rnut).Fill(16, 9, 0x30), 0,
      head + "LeseDumpNutDaten Nut_Parameter Anz:2 Fkt:0x00000001 Res:0x0000 Status:Ok A:02 "
             "30 31 32 33 34 35 36 37 \n");
  Rec rnutFinal = Dnc(LeseDumpNutDaten, Nut_FinalVal, 0);
  // Nut_FinalVal dumps 122 bytes starting 6 bytes into the data, at offset 22, whatever the count:
  // 0xf0 at 16 makes the first byte 0xf6.
  add("LeseDumpNutDaten, final values", rnutFinal, Ans(rnutFinal).Fill(16, 130, 0xf0), 0,
      head + "LeseDumpNutDaten Nut_FinalVal Anz:0 Fkt:0x00000000 Res:0x0000 Status:Ok A:02 " +
          Counting(0xf6, 122) + "\n");
  Rec rnutGetDel = Dnc(LeseDumpNutDaten, Nut_GetAndDelFinalVal, 3);
  add("LeseDumpNutDaten, get and delete final values", rnutGetDel,
      Ans(rnutGetDel).U8(16, 0x42).Fill(22, 123, 0x80), 0,
      head + "LeseDumpNutDaten Nut_GetAndDelFinalVal Anz:3 Fkt:0x00000000 Res:0x0000 Status:Ok "
             "A:02 Type:0x42 , " + Counting(0x80, 122) + "\n");

  Rec busIn = Dnc(LeseBusInData, 0, 0);
  // State is a u16 at 8 in four hex digits, Err and Res are bytes at 10 and 11, and Resp is a
  // signed i32 at 12 (0xFFFFFFFE is -2). Eight bytes follow from 16; the ninth is not shown.
  add("LeseBusInData", busIn,
      Ans(busIn).U16(8, 0x1234).U8(10, 5).U8(11, 6).U32(12, 0xFFFFFFFE)
          .Bytes(16, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}),
      0, head + "LeseBusInData   Status:Ok A:02 State:1234 Err:05 Res:06 Resp:-2 "
                "11 22 33 44 55 66 77 88 \n");
  Rec busInLoad = Dnc(LadeBusInData, 0, 0).U16(8, 0x00ff).U8(10, 0x0a).U32(12, 100000).Fill(16, 9, 1);
  // LadeBusInData prints the same fields from the command before the status; Resp 100000 shows in
  // decimal.
  add("LadeBusInData", busInLoad, Ans(busInLoad), 0,
      head + "LadeBusInData  State:00ff Err:0a Res:00 Resp:100000 01 02 03 04 05 06 07 08  "
             "Status:Ok A:02 \n");
  // LeseBusOutData belongs to neither class: written here for its repeats.
  Rec busOut = Dnc(LeseBusOutData, 0, 0);
  add("LeseBusOutData", busOut,
      Ans(busOut).U8(8, 1).U8(9, 2).U8(10, 0x7c).U8(11, 0).U32(12, 0xFFFFFFFF).Fill(16, 8, 0xf0), 1,
      head + "LeseBusOutData  Status:Ok->R=1 A:02 Ctrl:01 Cmd:02 Hi:7c Hsi:00 Par:-1 "
             "f0 f1 f2 f3 f4 f5 f6 f7 \n");
  Rec busOutLoad = Dnc(LadeBusOutData, 0, 0).U8(8, 0x81).U8(9, 0x10).U8(10, 0x22).U8(11, 0x80)
                       .U32(12, 0xFFFFFED4).Fill(16, 8, 0);
  add("LadeBusOutData", busOutLoad, Ans(busOutLoad), 0,
      head + "LadeBusOutData Ctrl:81 Cmd:10 Hi:22 Hsi:80 Par:-300 00 01 02 03 04 05 06 07  "
             "Status:Ok A:02 \n");
  // A failed load still shows all the command's fields; only the answering axis is dropped.
  add("LadeBusOutData, failed", busOutLoad, Ans(busOutLoad, ST_FIELDBUS_ERROR), 0,
      head + "LadeBusOutData Ctrl:81 Cmd:10 Hi:22 Hsi:80 Par:-300 00 01 02 03 04 05 06 07  "
             "Status:FieldbusError \n");

  Rec unknown = Dnc(14, 0, 0);
  add("type 14, failed", unknown, Ans(unknown, ST_ILL_CMD), 0, head + "???? \n Status:IllCmd \n");
  add("type 14 with repeats", unknown, Ans(unknown), 1, head + "???? \n Status:Ok->R=1 A:02 \n");

  ExpectLines(cases);
}

TEST(TraceLines, CurveHeader) {
  std::vector<LineCase> cases;
  auto add = [&](const char* name, const Rec& cmd, const Rec& ans, std::string expected) {
    cases.push_back({name, cmd, ans, 0, expected});
  };
  const std::string head = "DNC-Command  : C:01 A:02 ";

  Rec load = Dnc(LadeDaten, D_KurvenHeader, 84).U8(12, 5).U8(13, 2).U16(16, 1000)
                 .Bytes(20, {1, 2, 3, 4}).Reversed(88, 0x4029000000000000);  // 12.5
  add("load", load, Ans(load),
      head + "LadeDaten D_KurvenHeader Anz:84 Offs:0x00 ;SRate:5 TrCond:2 TrDelay:1000 CTyp0:1 "
             "CTyp1:2 CTyp2:3 CTyp3:4 Thrs:12.500000 Status:Ok A:02 \n");
  // Count 100 is decoded as a header too. A quiet-NaN pattern for Thrs prints "NAN".
  Rec loadNan = Dnc(LadeDaten, D_KurvenHeader, 100).Reversed(88, 0x7FF8000000000000);
  add("load, threshold not a number", loadNan, Ans(loadNan),
      head + "LadeDaten D_KurvenHeader Anz:100 Offs:0x00 ;SRate:0 TrCond:0 TrDelay:0 CTyp0:0 "
             "CTyp1:0 CTyp2:0 CTyp3:0 Thrs:NAN Status:Ok A:02 \n");
  // Too short, or not at offset 0: an ordinary data load.
  Rec loadShort = Dnc(LadeDaten, D_KurvenHeader, 4).Bytes(12, {1, 2, 3, 4});
  add("load, count 4", loadShort, Ans(loadShort),
      head + "LadeDaten D_KurvenHeader Anz:4 Offs:0x00 01 02 03 04  Status:Ok A:02 \n");
  // At offset 0x54 the same count of 84 is dumped as plain bytes.
  Rec loadOffs = Dnc(LadeDaten, D_KurvenHeader, 84).U16(10, 0x54).Fill(12, 84, 0);
  add("load, offset 0x54", loadOffs, Ans(loadOffs),
      head + "LadeDaten D_KurvenHeader Anz:84 Offs:0x54 " + Counting(0, 84) + " Status:Ok A:02 \n");

  Rec read = Dnc(LeseDaten, D_KurvenHeader, 84);
  add("read", read,
      Ans(read).U16(18, 256).Reversed(24, 0x3FF8000000000000)  // 1.5
          .Reversed(32, 0x7FF0000000000000)                     // infinity
          .Bytes(40, {0xe0, 0x7f, 0x00, 0x00, 0xb9, 0xd7, 0x9b, 0x60})  // 0x7FE00000D7B9609B
          .Text(56, "mm").Text(64, "U/min").Text(72, "Nm").Text(80, "12345678Z"),
      head + "LeseDaten D_KurvenHeader Anz:84 Offs:0x00  Status:Ok A:02 Offs:256 Fact0:1.500000 "
             "Fact1:NAN Fact2:NAN Fact3:0.000000 Unit0:mm Unit1:U/min Unit2:Nm Unit3:12345678 \n");
  Rec readShort = Dnc(LeseDaten, D_KurvenHeader, 2);
  // With count 2 the answer is dumped as plain bytes from offset 12.
  add("read, count 2", readShort, Ans(readShort).Bytes(12, {0xab, 0xcd}),
      head + "LeseDaten D_KurvenHeader Anz:2 Offs:0x00  Status:Ok A:02 ab cd \n");
  ExpectLines(cases);
}

// Each factor is shown with %lf unless its bits fall under the NAN rule.
TEST(TraceLines, FactorNanRule) {
  struct Factor {
    uint64_t bits;
    std::string shown;
  };
  double big;
  // The bound itself still prints as a number. snprintf with %lf builds the expected text, which
  // for a value this large runs to hundreds of digits, hence the 400-byte buffer.
  const uint64_t bigBits = 0x7FE00000D7B9609Aull;  // exactly the bound: still a number
  std::memcpy(&big, &bigBits, sizeof(big));
  char bigText[400];
  std::snprintf(bigText, sizeof(bigText), "%lf", big);

  // As the cases lay out, exponent all ones, magnitudes above 0x7FE00000D7B9609A, and normal
  // magnitudes below 0x001000001111E1E5 print NAN. Zero, negative zero and denormals print as
  // numbers.
  const std::vector<Factor> factors = {
      {0x0000000000000000ull, "0.000000"},   // both halves 0
      {0x8000000000000000ull, "-0.000000"},
      {0x0000000000000001ull, "0.000000"},   // denormal
      {0x3FF8000000000000ull, "1.500000"},
      {0xC002000000000000ull, "-2.250000"},
      {0x7FF0000000000000ull, "NAN"},        // exponent all ones
      {0xFFF8000000000000ull, "NAN"},
      {0x7FF0000000000001ull, "NAN"},
      {0x7FE00000D7B9609Bull, "NAN"},        // 0x7FE, low word above the bound
      {0xFFEFFFFFFFFFFFFFull, "NAN"},
      {bigBits, bigText},
      {0x001000001111E1E4ull, "NAN"},        // 0x001, low word below the bound
      {0x8010000000000000ull, "NAN"},
      {0x001000001111E1E5ull, "0.000000"},   // exactly the bound: a number
  };
  Trace trace(kAllButStamp);
  // Only Fact0 at 24 is varied; the other factors stay zero and the units empty.
  const Rec cmd = Dnc(LeseDaten, D_KurvenHeader, 84);
  for (const Factor& f : factors) {
    SCOPED_TRACE(f.bits);
    EXPECT_EQ(trace.Write(cmd, Ans(cmd).Reversed(24, f.bits)),
              "DNC-Command  : C:01 A:02 LeseDaten D_KurvenHeader Anz:84 Offs:0x00  Status:Ok A:02 "
              "Offs:0 Fact0:" + f.shown +
                  " Fact1:0.000000 Fact2:0.000000 Fact3:0.000000 Unit0: Unit1: Unit2: Unit3: \n");
  }
}

TEST(TraceLines, StatusNamesAndRepeats) {
  const Rec baud = Plain(CMD_SET_BAUDRATE).U16(2, 19200);
  ExpectLines({
      {"Ok with repeats", baud, Ans(baud), 2, "Set Baudrate : 19200  Status:Ok->R=2\n"},
      {"IllCnc", baud, Ans(baud, ST_ILL_CNC), 0, "Set Baudrate : 19200  Status:IllCnc\n"},
      {"IllBaud with repeats", baud, Ans(baud, ST_ILL_BAUD), 3,
       "Set Baudrate : 19200  Status:IllBaud->R=3\n"},
      {"ServerClosed", baud, Ans(baud, ST_SERVER_CLOSED), 0,
       "Set Baudrate : 19200  Status:ServerClosed\n"},
      {"11 has no name", baud, Ans(baud, 11), 0, "Set Baudrate : 19200  Status:???\n"},
      {"255 with repeats", baud, Ans(baud, 255), 65535,
       "Set Baudrate : 19200  Status:??" "?->R=65535\n"},
  });
}

// Dumps stop at their limits, and never run past the end of the record.
TEST(TraceLines, DumpLimits) {
  std::vector<LineCase> cases;
  auto add = [&](const char* name, const Rec& cmd, const Rec& ans, std::string expected) {
    cases.push_back({name, cmd, ans, 0, expected});
  };
  const std::string head = "DNC-Command  : C:01 A:02 ";

  // The count of 300 is shown, but the dump stops at 272 bytes, the end of the record (8 + 272 =
  // 280).
  Rec out300 = Plain(CMD_TERMINAL_OUT).U16(4, 300).Fill(8, 272, 0);
  add("Terminal Out of 300", out300, Ans(out300),
      "Terminal Out : C:01 A:02 Anz.:300 " + Counting(0, 272) + " Status:Ok\n");
  Rec bin272 = Plain(CMD_TERM_BIN_OUT).U16(4, 272).Fill(8, 272, 7);
  // Exactly 272 bytes fit and are all shown.
  add("Term Bin Out of 272", bin272, Ans(bin272),
      "Term Bin Out : C:01 A:02 Anz.:272 " + Counting(7, 272) + " Status:Ok\n");
  Rec in300 = Plain(CMD_TERMINAL_IN);
  // The answer's count of 300 at offset 6 is capped the same way, at 272 bytes.
  add("Terminal In of 300", in300, Ans(in300).U16(6, 300).Fill(8, 272, 0x30),
      "Terminal In  : Status:Ok C:01 A:02 Anz.:300 " + Counting(0x30, 272) + "\n");

  Rec init200 = Plain(CMD_INIT_SYS_LOAD).U8(4, 200).Fill(6, 200, 0x10);
  // The command's axis list is capped at 128 entries.
  add("InitSysLoad list of 200", init200, Ans(init200),
      "InitSysLoad  : C:01 A:02 Anz-Liste:200 " + Counting(0x10, 128) + " Status:Ok\n");
  Rec init255 = Plain(CMD_INIT_SYS_LOAD).U8(4, 255).Fill(6, 255, 0);
  add("InitSysLoad list of 255", init255, Ans(init255),
      "InitSysLoad  : C:01 A:02 Anz-Liste:255 " + Counting(0, 128) + " Status:Ok\n");
  // The answer's list has no limit.
  Rec exit255 = Plain(CMD_EXIT_SYS_LOAD);
  // All 255 entries are shown, ending at offset 6 + 255 = 261.
  add("ExitSysLoad list of 255", exit255, Ans(exit255).U8(5, 255).Fill(6, 255, 0),
      "ExitSysLoad  : C:01 A:02 Reset:0  Status:Ok  Anz-Liste:255 " + Counting(0, 255) + "\n");

  Rec send270 = Plain(CMD_SEND_SYS_BLOCK).U16(8, 270).Fill(10, 270, 0x20);
  // The sent block is capped at 256 bytes, even though all 270 fit in the record.
  add("SendSysBlock of 270", send270, Ans(send270),
      "SendSysBlock : C:01 A:02 Adr:0x00000000 Anz:270 " + Counting(0x20, 256) + " Status:Ok\n");
  Rec send1000 = Plain(CMD_SEND_SYS_BLOCK).U16(8, 1000).Fill(10, 270, 0x20);
  // A count of 1000 hits the same 256-byte cap.
  add("SendSysBlock of 1000", send1000, Ans(send1000),
      "SendSysBlock : C:01 A:02 Adr:0x00000000 Anz:1000 " + Counting(0x20, 256) + " Status:Ok\n");
  // The answer dump has no limit of its own: it ends with the record.
  Rec getHuge = Plain(CMD_GET_SYS_BLOCK).U32(4, 0x00010000).U16(8, 0xFFFF);
  add("GetSysBlock of 65535", getHuge, Ans(getHuge).Fill(10, 270, 0x40),
      "GetSysBlock  : C:01 A:02 Adr:0x00010000 Anz:65535  Status:Ok " + Counting(0x40, 270) + "\n");

  Rec dump = Dnc(LadeDumpDaten, Dmp_Table3, 20).Fill(14, 160, 0);  // 20 x 8 bytes
  // The dump is capped at 128 bytes: 20 elements of width 8 would be 160.
  add("LadeDumpDaten of 160 bytes", dump, Ans(dump),
      head + "LadeDumpDaten Dmp_Table3 Anz:20 Offs:0x00000000 " + Counting(0, 128) + " Status:Ok A:02 \n");
  Rec dumpMax = Dnc(LadeDumpDaten, Dmp_RTable, 255).Fill(14, 266, 0);  // 255 x 8 bytes
  // 255 * 8 = 2040 bytes would pass the record; only 266 bytes lie between offset 14 and the end,
  // and the 128-byte cap applies first.
  add("LadeDumpDaten of 2040 bytes", dumpMax, Ans(dumpMax),
      head + "LadeDumpDaten Dmp_RTable Anz:255 Offs:0x00000000 " + Counting(0, 128) + " Status:Ok A:02 \n");
  Rec rdump = Dnc(LeseDumpDaten, Dmp_Table0, 40);  // 40 x 4 bytes
  // The answer dump has the same 128-byte cap: 40 * 4 = 160 becomes 128.
  add("LeseDumpDaten of 160 bytes", rdump, Ans(rdump).Fill(14, 160, 0x60),
      head + "LeseDumpDaten Dmp_Table0 Anz:40 Offs:0x00000000  Status:Ok A:02 " + Counting(0x60, 128) + "\n");
  Rec nut = Dnc(LadeDumpNutDaten, Nut_Parameter, 40).Fill(16, 160, 0);
  // The Nut load is capped at 128 too; here no blank follows Res.
  add("LadeDumpNutDaten of 160 bytes", nut, Ans(nut),
      head + "LadeDumpNutDaten Nut_Parameter Anz:40 Fkt:0x00000000 Res:0x0000" + Counting(0, 128) +
          " Status:Ok A:02 \n");
  Rec rnut = Dnc(LeseDumpNutDaten, Nut_UnitData, 255);
  // 264 bytes fill from 16 to the end of the record, but only 128 are dumped.
  add("LeseDumpNutDaten of 1020 bytes", rnut, Ans(rnut).Fill(16, 264, 0x70),
      head + "LeseDumpNutDaten Nut_UnitData Anz:255 Fkt:0x00000000 Res:0x0000 Status:Ok A:02 " +
          Counting(0x70, 128) + "\n");
  // Counted byte dumps without a limit fit the record: 255 bytes from offset 12 or 10.
  Rec load255 = Dnc(LadeDaten, D_Code, 255).U16(10, 0x100).Fill(12, 255, 0);
  add("LadeDaten of 255", load255, Ans(load255),
      head + "LadeDaten D_Code Anz:255 Offs:0x100 " + Counting(0, 255) + " Status:Ok A:02 \n");
  Rec dbg255 = Dnc(DebugFkt, Dbg_Cmd_Exec_Cmd, 255).Fill(10, 255, 1);
  // 255 bytes from offset 10 end at 265, inside the record in both directions.
  add("DebugFkt of 255", dbg255, Ans(dbg255).Fill(10, 255, 2),
      head + "DebugFkt Dbg_Cmd_Exec_Cmd Anz:255 " + Counting(1, 255) + " Status:Ok A:02 " +
          Counting(2, 255) + "\n");
  ExpectLines(cases);
}

// ---- the class filter --------------------------------------------------------------------------

struct ClassRow {
  // load marks entries written with TRACE_LOAD_CLASS, read those written with TRACE_READ_CLASS; a
  // row with both false belongs to neither class.
  const char* name;
  Rec cmd;
  bool load;  // class A
  bool read;  // class B
};

std::vector<ClassRow> ClassRows() {
  // Codes 3, 4 and 12 read as class B and 11 as class A, though the trace prints them all as
  // unknown commands. The DebugFkt rows show that its class follows the sub-type.
  return {
      {"Cmd 0", Plain(0), false, false},
      {"Set Baudrate", Plain(1), true, false},
      {"Set TermBaud", Plain(2), true, false},
      {"StartTrace command", Plain(3), false, true},
      {"Cmd 4", Plain(4), false, true},
      {"GetHandleVal", Plain(6), false, true},
      {"SetHandleVal", Plain(7), true, false},
      {"Terminal In", Plain(8), false, true},
      {"Terminal Out", Plain(9), true, false},
      {"Term Bin Out", Plain(10), true, false},
      {"Cmd 11", Plain(11), true, false},
      {"Cmd 12", Plain(12), false, true},
      {"InitSysLoad", Plain(13), true, false},
      {"StartSysLoad", Plain(14), true, false},
      {"ExitSysLoad", Plain(15), true, false},
      {"SendSysBlock", Plain(16), true, false},
      {"GetSysBlock", Plain(17), false, true},
      {"ClearSysBlock", Plain(18), false, false},
      {"Cmd 19", Plain(19), false, false},
      {"Cmd 255", Plain(255), false, false},
      {"LeseInfo", Dnc(0, 0, 0), false, true},
      {"LadeDaten", Dnc(1, 0, 0), true, false},
      {"LeseDaten", Dnc(2, 0, 0), false, true},
      {"LadeFunktion", Dnc(3, 0, 0), true, false},
      {"LeseStatus", Dnc(4, 0, 0), false, true},
      {"LadeDumpDaten", Dnc(6, 0, 0), true, false},
      {"LeseDumpDaten", Dnc(7, 0, 0), false, true},
      {"LadeDumpNutDaten", Dnc(8, 0, 0), true, false},
      {"LeseDumpNutDaten", Dnc(9, 0, 0), false, true},
      {"LeseBusInData", Dnc(10, 0, 0), false, true},
      {"LadeBusInData", Dnc(11, 0, 0), true, false},
      {"LeseBusOutData", Dnc(12, 0, 0), false, false},
      {"LadeBusOutData", Dnc(13, 0, 0), true, false},
      {"type 14", Dnc(14, 0, 0), false, false},
      {"Dbg_Cmd_Get_Accus", Dnc(5, 0, 0), false, true},
      {"Dbg_Cmd_Set_Accus", Dnc(5, 1, 0), true, false},
      {"Dbg_Cmd_Get_Status", Dnc(5, 2, 0), false, true},
      {"Dbg_Cmd_Set_Ctrl", Dnc(5, 3, 0), true, false},
      {"Dbg_Cmd_Get_Cmd", Dnc(5, 4, 0), false, true},
      {"Dbg_Cmd_Exec_Cmd", Dnc(5, 5, 0), true, false},
      {"Dbg_Cmd_Stop", Dnc(5, 6, 0), true, false},
      {"Dbg_Cmd_GetHandle", Dnc(5, 7, 0), false, true},
      {"Dbg_Cmd_SetHandle", Dnc(5, 8, 0), true, false},
      {"DebugFkt 9", Dnc(5, 9, 0), false, false},
      {"DebugFkt 12", Dnc(5, 12, 0), false, false},
  };
}

// Successful commands are written by class and mode bit; the class of the answer's Type with
// bit 7 set is that of the command.
TEST(TraceFilter, SuccessfulCommandsByModeBit) {
  struct ModeCase {
    uint32_t mode;
    uint16_t repeats;
    bool (*wanted)(const ClassRow&);
  };
  // TRACE_REPEATS writes every row, even one in no class, once repeats are non-zero. The
  // time-stamp bit alone and the meaningless bits write no successful entry.
  const std::vector<ModeCase> modes = {
      {TRACE_LOAD_CLASS, 0, [](const ClassRow& r) { return r.load; }},
      {TRACE_LOAD_CLASS, 1, [](const ClassRow& r) { return r.load; }},
      {TRACE_READ_CLASS, 0, [](const ClassRow& r) { return r.read; }},
      {TRACE_LOAD_CLASS | TRACE_READ_CLASS, 0, [](const ClassRow& r) { return r.load || r.read; }},
      {TRACE_REPEATS, 0, [](const ClassRow&) { return false; }},
      {TRACE_REPEATS, 1, [](const ClassRow&) { return true; }},
      {TRACE_REPEATS | TRACE_READ_CLASS, 0, [](const ClassRow& r) { return r.read; }},
      {TRACE_TIMESTAMP, 5, [](const ClassRow&) { return false; }},
      {0, 1, [](const ClassRow&) { return false; }},
      {0xFFF0, 1, [](const ClassRow&) { return false; }},  // bits without a meaning
  };
  for (const ModeCase& m : modes) {
    Trace trace(m.mode);
    for (const ClassRow& row : ClassRows()) {
      SCOPED_TRACE(testing::Message() << "mode " << m.mode << " repeats " << m.repeats << " "
                                      << row.name);
      Rec ans = Ans(row.cmd);
      if (row.cmd.b[0] == CMD_DNC_COMMAND) ans.b[6] |= 0x80;
      // Only whether anything was written is checked, not the text.
      EXPECT_EQ(!trace.Write(row.cmd, ans, m.repeats).empty(), m.wanted(row));
    }
  }
}

TEST(TraceFilter, FailedCommandsAlwaysWritten) {
  // A failed status passes the filter in every mode, even 0, for every row.
  for (uint32_t mode : {0u, uint32_t{TRACE_TIMESTAMP}, uint32_t{TRACE_LOAD_CLASS}}) {
    Trace trace(mode);
    for (const ClassRow& row : ClassRows()) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " " << row.name);
      EXPECT_FALSE(trace.Write(row.cmd, Ans(row.cmd, ST_TIME_OUT)).empty());
    }
  }
}

// Mode 2: a successful SetHandleVal is written, a successful GetHandleVal is not, a failed one is.
TEST(TraceFilter, LoadClassHandleCommands) {
  const Rec set = Plain(CMD_SET_HANDLE_VAL).U16(4, 1).U8(8, 1).U8(10, 9);
  const Rec get = Plain(CMD_GET_HANDLE_VAL).U16(4, 1).U8(8, 1);
  // A filtered-out entry appends nothing at all, not even an empty line.
  ExpectLines(
      {
          {"set", set, Ans(set), 0, "SetHandleVal : C:01 A:02 HI:1 HSI:0 Index: 0 Wert : 9 Status:Ok\n"},
          {"get", get, Ans(get).U8(10, 9), 0, ""},
          {"get, failed", get, Ans(get, ST_ILL_AXIS), 0,
           "GetHandleVal : C:01 A:02 HI:1 HSI:0 Index: 0  Status:IllAxis \n"},
      },
      TRACE_LOAD_CLASS);
}

// ---- time stamps, start and end lines ----------------------------------------------------------

TEST(TraceStamp, EntriesStartWithTheTimeWhenBit0IsSet) {
  const Rec baud = Plain(CMD_SET_BAUDRATE).U16(2, 19200);
  const Rec get = Plain(CMD_GET_HANDLE_VAL).U8(8, 1);
  // The stamp precedes only entries that are written, and only with TRACE_TIMESTAMP set.
  ExpectLines(
      {
          {"class A", baud, Ans(baud), 0, kStamp + "Set Baudrate : 19200  Status:Ok\n"},
          {"filtered out", get, Ans(get), 0, ""},
          {"failed", get, Ans(get, ST_UNDEF), 0,
           kStamp + "GetHandleVal : C:01 A:02 HI:0 HSI:0 Index: 0  Status:Undef \n"},
      },
      TRACE_TIMESTAMP | TRACE_LOAD_CLASS);
}

TEST(TraceStamp, StartAndEndLines) {
  struct ModeLine {
    uint32_t mode;
    const char* shown;
  };
  // The mode is printed in decimal with at least four digits: 0x1F shows as 0031, TRACE_ALL as
  // 65535, and 123456 in full. Start and end lines always carry a stamp and begin with an extra
  // blank.
  for (const ModeLine& m : std::vector<ModeLine>{
           {0, "0000"}, {2, "0002"}, {0x1F, "0031"}, {TRACE_ALL, "65535"}, {123456, "123456"}}) {
    SCOPED_TRACE(m.shown);
    TempDir dir;
    const fs::path file = dir.Path() / "trace.txt";
    {
      // The earlier text survives, so the trace appends to an existing file.
      std::ofstream(file) << "vorher\n";
      bool opened = false;
      TDncTraceLog log(m.mode, opened, file.c_str(), FixedClock);
      EXPECT_TRUE(opened);
      EXPECT_TRUE(log.IsOpen());
      EXPECT_EQ(log.Mode(), m.mode);
      EXPECT_EQ(ReadFile(file),
                "vorher\n" + kStamp + " Trace gestartet : Modus = " + m.shown + ".\n");
    }
    // The end line is written when the log is destroyed, at the end of the inner scope.
    EXPECT_EQ(ReadFile(file), "vorher\n" + kStamp + " Trace gestartet : Modus = " + m.shown +
                                  ".\n" + kStamp + " Trace beendet !\n");
  }
}

TEST(TraceStamp, LocalClock) {
  TempDir dir;
  const fs::path file = dir.Path() / "trace.txt";
  {
    bool opened = false;
    // Without a clock argument the local time is used. Its values are not fixed, so the regex
    // checks only the stamp's shape and mode 0001.
    TDncTraceLog log(TRACE_TIMESTAMP, opened, file.c_str());
    ASSERT_TRUE(opened);
  }
  std::istringstream lines(ReadFile(file));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d,\d\d  Trace gestartet : Modus = 0001\.)")))
      << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d,\d\d  Trace beendet !)")))
      << line;

  // Only ranges are checked, because the actual time differs on every run.
  const TraceTime t = LocalTraceTime();
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.hundredths, 0);
  EXPECT_LE(t.hundredths, 99);
}

TEST(TraceStamp, ClockThatThrows) {
  TempDir dir;
  const fs::path file = dir.Path() / "trace.txt";
  {
    bool opened = false;
    // The clock's exception does not escape the constructor, FreeText or the destructor. Each
    // stamp falls back to all zeros, and every line is still written.
    TDncTraceLog log(TRACE_TIMESTAMP, opened, file.c_str(), ThrowingClock);
    ASSERT_TRUE(opened);
    log.FreeText("weiter");
  }
  EXPECT_EQ(ReadFile(file),
            "00.00.0000 00:00:00,00  Trace gestartet : Modus = 0001.\n"
            "00.00.0000 00:00:00,00 weiter\n"
            "00.00.0000 00:00:00,00  Trace beendet !\n");
}

// ---- the file ----------------------------------------------------------------------------------

TEST(TraceFile, DefaultNameInTheCurrentDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  // A null name and an empty name both open TRACELOG.TXT in the current directory, and the second
  // log appends. The previous directory is restored before the file is read.
  fs::current_path(dir.Path());
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    bool opened = false;
    TDncTraceLog log(TRACE_LOAD_CLASS, opened, name, FixedClock);
    EXPECT_TRUE(opened);
  }
  fs::current_path(previous);
  const std::string once = kStamp + " Trace gestartet : Modus = 0002.\n" + kStamp + " Trace beendet !\n";
  EXPECT_EQ(ReadFile(dir.Path() / "TRACELOG.TXT"), once + once);
}

TEST(TraceFile, UnopenableFileMakesEveryWriteANoOp) {
  TempDir dir;
  const fs::path missingDir = dir.Path() / "missing";
  const fs::path file = missingDir / "trace.txt";
  {
    // opened starts true, so the test sees the constructor set it false. The log keeps its mode,
    // and every later call writes nothing and creates no directory.
    bool opened = true;
    TDncTraceLog log(TRACE_ALL, opened, file.c_str(), FixedClock);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(log.Mode(), TRACE_ALL);
    const Rec baud = Plain(CMD_SET_BAUDRATE);
    log.Write(baud.b, Ans(baud, ST_TIME_OUT).Cmd(), 3);
    const uint8_t bytes[] = {1, 2, 3};
    log.ChecksumError(1, 2, bytes, sizeof(bytes));
    log.DpRamError(bytes, bytes, sizeof(bytes));
    log.FreeText("%s", "nichts");
  }
  EXPECT_FALSE(fs::exists(missingDir));
}

TEST(TraceFile, WriteWithoutCommandWritesNothing) {
  Trace trace(TRACE_ALL);
  // A null command writes nothing, even for a failed answer in TRACE_ALL.
  trace.Log().Write(nullptr, Ans(Plain(CMD_SET_BAUDRATE), ST_TIME_OUT).Cmd(), 0);
  EXPECT_EQ(trace.New(), "");
}

// ---- the DP-RAM server's link errors -----------------------------------------------------------

TEST(TraceLinkErrors, Lines) {
  const uint8_t data[] = {0x01, 0x02, 0xff};
  const uint8_t written[] = {0x01, 0x02};
  const uint8_t readBack[] = {0x01, 0x03};
  uint8_t many[300];
  for (size_t i = 0; i < sizeof(many); ++i) many[i] = static_cast<uint8_t>(i);
  // The second line is indented 17 blanks to line up under the first. The literal is split after
  // the UTF-8 bytes of "ü" so that the following 'c' is not read as a hex digit.
  const std::string dpRam =
      "DP-RAM Fehler!!! In das DPRAM geschrieben : 01 02 \n"
      "                 Und wieder zur\xC3\xBC" "ckgelesen : 01 03 \n";

  for (uint32_t mode : {0u, uint32_t{TRACE_TIMESTAMP}}) {
    SCOPED_TRACE(mode);
    // Only the first line of an entry gets the stamp; the DP-RAM entry's second line never does.
    const std::string stamp = mode ? kStamp : "";
    Trace trace(mode);
    trace.Log().ChecksumError(0x3c, 0xa5, data, sizeof(data));
    EXPECT_EQ(trace.New(), stamp + "Checksummernfehler !!! Checksumme ist 3c statt a5. Daten : 01 02 ff \n");
    // The checksum dump has no cap: all 300 bytes are shown.
    trace.Log().ChecksumError(0, 1, many, sizeof(many));
    EXPECT_EQ(trace.New(), stamp + "Checksummernfehler !!! Checksumme ist 00 statt 01. Daten : " +
                               Counting(0, 300) + "\n");
    // Null data with length 0 gives an empty dump after "Daten : ".
    trace.Log().ChecksumError(0x10, 0x0f, nullptr, 0);
    EXPECT_EQ(trace.New(), stamp + "Checksummernfehler !!! Checksumme ist 10 statt 0f. Daten : \n");
    trace.Log().DpRamError(written, readBack, sizeof(written));
    EXPECT_EQ(trace.New(), stamp + dpRam);
    trace.Log().DpRamError(many, many, sizeof(many));
    EXPECT_EQ(trace.New(), stamp + "DP-RAM Fehler!!! In das DPRAM geschrieben : " + Counting(0, 300) +
                               "\n                 Und wieder zur\xC3\xBC" "ckgelesen : " +
                               Counting(0, 300) + "\n");
    // FreeText formats printf-style and appends the line break itself.
    trace.Log().FreeText("Karte %d: %s", 2, "bereit");
    EXPECT_EQ(trace.New(), stamp + "Karte 2: bereit\n");
  }
}

}  // namespace

// The text of one entry for tools, without time stamp and without the class filter.
TEST(TraceFormatEntry, GivesTheEntryAsTheTraceWouldWriteIt) {
  TJ5_DRIVER_CMD cmd{};
  cmd.Cmd = CMD_DNC_COMMAND;
  cmd.Dnc.Cnc = 1;
  cmd.Dnc.Axis = 9;
  cmd.Dnc.Type = LeseInfo;
  TJ5_DRIVER_CMD answer = cmd;
  answer.Status = ST_ILL_AXIS;
  // FormatEntry takes the command as raw bytes, so the struct is passed through a byte pointer.
  // The failed LeseInfo ends right after its status.
  EXPECT_EQ(TDncTraceLog::FormatEntry(reinterpret_cast<const uint8_t*>(&cmd), answer, 0),
            "DNC-Command  : C:01 A:09 LeseInfo  Status:IllAxis \n");
  // A successful read of an operating mode (class B only) is shown too, with its repeats.
  TJ5_DRIVER_CMD mode{};
  mode.Cmd = CMD_DNC_COMMAND;
  mode.Dnc.Cnc = 2;
  mode.Dnc.Axis = 3;
  mode.Dnc.Type = LeseStatus;
  mode.Dnc.SubType = S_Get_Betriebsart;
  mode.Dnc.Count = 1;
  TJ5_DRIVER_CMD modeAnswer = mode;
  modeAnswer.Status = ST_OK;
  modeAnswer.Dnc.AnswerAxis = 3;
  modeAnswer.Dnc.Data[0] = 1;
  // The four answer bytes come from Data, and the repeats are appended to the status even though
  // FormatEntry has no mode.
  EXPECT_EQ(TDncTraceLog::FormatEntry(reinterpret_cast<const uint8_t*>(&mode), modeAnswer, 1),
            "DNC-Command  : C:02 A:03 LeseStatus S_Get_Betriebsart Anz:1  Status:Ok->R=1 A:03 01 00 00 00 \n");
}

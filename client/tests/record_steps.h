// Client records for the end-to-end tests of every server program: records built field by field
// at their record offsets, the steps of a test (a command and what its answer must hold) and
// their run through the client library. What a link puts into the answers is each test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/dnc_client.hpp"
#include "core/dnc_record.h"

namespace dnc_steps {

using Bytes = std::vector<uint8_t>;

struct At {
  size_t offset;
  Bytes bytes;
};

inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes Fill(size_t n, uint8_t b) { return Bytes(n, b); }
inline Bytes Counting(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Part(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + n));
}

// A record with the command code, status 0xEE (the server must overwrite it), the given fields
// and every other byte `fill`.
inline dnc::Record Make(uint8_t cmd, const std::vector<At>& fields, uint8_t fill = 0) {
  dnc::Record r;
  r.fill(fill);
  r[0] = cmd;
  r[1] = 0xEE;
  for (const At& f : fields) std::copy(f.bytes.begin(), f.bytes.end(), r.begin() + static_cast<ptrdiff_t>(f.offset));
  return r;
}

// A DNC-Command: Control 0, CNC, axis, type, sub-type and count. AnswerAxis (record 5) and the
// byte the transport owns (record 7) start as 0xEE, so that the answer shows who wrote them.
inline dnc::Record Dnc(uint8_t cnc, uint8_t axis, uint8_t type, uint8_t sub, uint8_t count,
                const std::vector<At>& data = {}, uint8_t fill = 0) {
  dnc::Record r = Make(CMD_DNC_COMMAND, data, fill);
  const uint8_t head[] = {0, cnc, axis, 0xEE, type, 0xEE, sub, count};
  std::memcpy(&r[2], head, sizeof head);
  return r;
}

inline dnc::Record ModeRead(uint8_t cnc, uint8_t axis) { return Dnc(cnc, axis, LeseStatus, S_Get_Betriebsart, 1); }

// GetHandleVal / SetHandleVal: handle word at 4, index at 6, width at 8, value from 10 on.
inline dnc::Record Handle(uint8_t cmd, uint8_t cnc, uint8_t axis, uint16_t handle, uint16_t index, uint8_t width,
                   const Bytes& value) {
  return Make(cmd, {{2, {cnc, axis}}, {4, U16(handle)}, {6, U16(index)}, {8, {width, 0}}, {10, value}});
}

// The head of an answered DNC-Command: Control, CNC, the address byte the link echoes, the
// answering axis byte, the type and the byte the transport owns (a sequence number).
inline At Head(uint8_t cnc, uint8_t echo, uint8_t axis, uint8_t type, uint8_t sequence) {
  return {2, {0, cnc, echo, axis, type, sequence}};
}
// The same without the sequence number, for commands after composite ones.
inline At Head(uint8_t cnc, uint8_t echo, uint8_t axis, uint8_t type) { return {2, {0, cnc, echo, axis, type}}; }

// One command and what its answer must hold.
struct Step {
  const char* what;
  dnc::Record request;
  uint8_t status;
  std::vector<At> answer;
  bool untouched = false;  // every byte but the status as the client wrote it
};

inline std::string Hex(const Bytes& b) {
  std::ostringstream s;
  for (uint8_t v : b) {
    char x[4];
    std::snprintf(x, sizeof x, "%02x ", v);
    s << x;
  }
  return s.str();
}

// Submits each step's record and checks its answer.
inline void RunSteps(dnc::Client& client, const std::vector<Step>& steps, uint32_t submitMs) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    dnc::Record r = s.request;
    ASSERT_EQ(client.Submit(r, submitMs), DNC_CLIENT_OK);
    EXPECT_EQ(r[1], s.status);
    for (const At& a : s.answer) {
      const Bytes got(r.begin() + static_cast<ptrdiff_t>(a.offset),
                      r.begin() + static_cast<ptrdiff_t>(a.offset + a.bytes.size()));
      EXPECT_EQ(Hex(got), Hex(a.bytes)) << "record offset " << a.offset;
    }
    if (s.untouched) {
      dnc::Record expected = s.request;
      expected[1] = s.status;
      EXPECT_EQ(Hex(Bytes(r.begin(), r.end())), Hex(Bytes(expected.begin(), expected.end())));
    }
  }
}

// ---- the system loader ---------------------------------------------------------------------------

// 270 bytes that differ from their neighbours and from erased flash.
inline Bytes SystemCode() {
  Bytes b(270);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

inline dnc::Record SysBlock(uint8_t cmd, uint8_t axis, uint32_t address, uint16_t count, const Bytes& data = {}) {
  return Make(cmd, {{2, {1, axis}}, {4, U32(address)}, {8, U16(count)}, {10, data}});
}

// A system load to the axes 1, 2 and 3 of CNC 1 as a list, over any link: chunks of 128, 128 and
// 14 bytes to every axis, flash erased in 128-byte sectors (reading 0xFF). modeAnswer(axis, data)
// tells what a mode read of the axis holds, with the six answer bytes `data` at record 8.
inline std::vector<Step> SystemLoadSteps(const std::function<std::vector<At>(uint8_t axis, const Bytes& data)>& modeAnswer) {
  const Bytes code = SystemCode();
  const Bytes afterClear = Cat({Part(code, 0, 128), Fill(128, 0xFF), Part(code, 256, 14)});
  const Bytes loader = {0, 1, 3, 0, 0, 0}, remote = {0, 1, 1, 0, 0, 0};
  return {
      {"InitSysLoad of CNC 1 with the list 1, 2, 3", Make(CMD_INIT_SYS_LOAD, {{2, {1, 0, 3}}, {6, {1, 2, 3}}}), ST_OK, {}, true},
      {"1:3 is in the system-loader mode", ModeRead(1, 3), ST_OK, modeAnswer(3, loader)},
      {"StartSysLoad", Make(CMD_START_SYS_LOAD, {{2, {1, 0}}}), ST_OK, {}, true},
      {"SendSysBlock of 270 bytes at 0x20000", SysBlock(CMD_SEND_SYS_BLOCK, 0, 0x20000, 270, code), ST_OK, {}, true},
      {"GetSysBlock of them from 1:3", SysBlock(CMD_GET_SYS_BLOCK, 3, 0x20000, 270), ST_OK, {{10, code}}},
      {"GetSysBlock of them from 1:1", SysBlock(CMD_GET_SYS_BLOCK, 1, 0x20000, 270), ST_OK, {{10, code}}},
      {"GetSysBlock behind the block from 1:2", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x2010E, 16), ST_OK, {{10, Fill(16, 0xFF)}}},
      {"ClearSysBlock at 0x20080", Make(CMD_CLEAR_SYS_BLOCK, {{2, {1, 0}}, {4, U32(0x20080)}}), ST_OK, {}, true},
      {"GetSysBlock from 1:2 after the clear", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20000, 270), ST_OK, {{10, afterClear}}},
      {"SendSysBlock of 271 bytes does not fit the record", SysBlock(CMD_SEND_SYS_BLOCK, 0, 0x20000, 271), ST_ILL_LEN, {}, true},
      {"ExitSysLoad, Reset 0: the list, no axis failed", Make(CMD_EXIT_SYS_LOAD, {{2, {1, 0, 0}}}), ST_OK, {{4, {0, 3, 1, 2, 3}}}},
      {"1:1 is back in remote mode", ModeRead(1, 1), ST_OK, modeAnswer(1, remote)},
      {"1:3 is back in remote mode", ModeRead(1, 3), ST_OK, modeAnswer(3, remote)},
  };
}

// What a simulated axis answers to each DNC type, in one order that builds on itself: the requests, the
// answer data and which bytes behind them must stay as the client filled them.
struct TypeCase {
  const char* what;
  dnc::Record request;
  Bytes data;              // answer data from record 8 on
  size_t requestLength;    // request data of the type, from record 8 on
};
inline std::vector<TypeCase> EveryDncType() {
  return {
      {"LeseInfo of axis 3", Dnc(1, 3, LeseInfo, 0, 0, {}, 0x55), Cat({{1, 1}, U32(0x00010000), U32(0), Text("SIM AXIS")}), 0},
      {"LadeDaten D_Param, 4 bytes at 0x0102 of axis 2",
       Dnc(1, 2, LadeDaten, D_Param, 4, {{10, U16(0x0102)}, {12, {0xDE, 0xAD, 0xBE, 0xEF}}}), {}, 132},
      {"LeseDaten D_Param, 6 bytes at 0x0100 of axis 2", Dnc(1, 2, LeseDaten, D_Param, 6, {{10, U16(0x0100)}}, 0x55),
       Cat({{D_Param, 6}, U16(0x0100), {0, 0, 0xDE, 0xAD, 0xBE, 0xEF}, Fill(122, 0)}), 4},
      {"LadeFunktion F_Set_OSC_Mode 5 to axis 3", Dnc(1, 3, LadeFunktion, F_Set_OSC_Mode, 1, {{10, U32(5)}}), {}, 6},
      {"LeseStatus S_Get_OSC_Mode of axis 3", Dnc(1, 3, LeseStatus, S_Get_OSC_Mode, 1, {}, 0x55),
       {S_Get_OSC_Mode, 1, 5, 0, 0, 0}, 2},
      {"DebugFkt Dbg_Cmd_Set_Accus to axis 3", Dnc(1, 3, DebugFkt, Dbg_Cmd_Set_Accus, 16, {{10, Counting(0x10, 16)}}),
       Cat({{Dbg_Cmd_Set_Accus, 16}, Counting(0x10, 16)}), 18},
      {"DebugFkt Dbg_Cmd_Get_Accus of axis 3", Dnc(1, 3, DebugFkt, Dbg_Cmd_Get_Accus, 16, {}, 0x55),
       Cat({{Dbg_Cmd_Get_Accus, 16}, Counting(0x10, 16)}), 18},
      {"LadeDumpDaten Dmp_URam, 8 bytes at 0x12340 of axis 1",
       Dnc(1, 1, LadeDumpDaten, Dmp_URam, 8, {{10, U32(0x12340)}, {14, Text("DUMPDATA")}}), {}, 134},
      {"LeseDumpDaten Dmp_URam, 10 bytes at 0x1233F of axis 1",
       Dnc(1, 1, LeseDumpDaten, Dmp_URam, 10, {{10, U32(0x1233F)}}, 0x55),
       Cat({{Dmp_URam, 10}, U32(0x1233F), {0}, Text("DUMPDATA"), {0}, Fill(118, 0)}), 6},
      {"LadeDumpNutDaten Nut_Tooldata, 2 words to axis 1",
       Dnc(1, 1, LadeDumpNutDaten, Nut_Tooldata, 2, {{10, U32(0x0102)}, {14, U16(0x0304)}, {16, Counting(0xA0, 8)}}),
       Cat({{Nut_Tooldata, 2}, U32(0x0102), U16(0x0304)}), 136},
      {"LeseDumpNutDaten Nut_Tooldata of axis 1",
       Dnc(1, 1, LeseDumpNutDaten, Nut_Tooldata, 0, {{10, U32(0)}, {14, U16(0)}}, 0x55),
       Cat({{Nut_Tooldata, 2}, U32(0x0102), U16(0x0304), Counting(0xA0, 8), Fill(120, 0)}), 8},
      {"LeseBusOutData of axis 1 before any load", Dnc(1, 1, LeseBusOutData, 0, 0, {}, 0x55), Fill(16, 0), 0},
      {"LadeBusOutData to axis 1", Dnc(1, 1, LadeBusOutData, 0xC0, 0xC1, {{10, Counting(0xC2, 14)}}), {}, 16},
      {"LadeBusInData to axis 2", Dnc(1, 2, LadeBusInData, 0xB0, 0xB1, {{10, Counting(0xB2, 14)}}), {}, 16},
      {"LeseBusInData of axis 2", Dnc(1, 2, LeseBusInData, 0, 0, {}, 0x55), Counting(0xB0, 16), 0},
      {"LeseBusOutData of axis 1 after the load", Dnc(1, 1, LeseBusOutData, 0, 0, {}, 0x55), Counting(0xC0, 16), 0},
  };
}

}  // namespace dnc_steps

// Layout of the command record and command list, the byte forms of the statistics and of
// word-reversed doubles, and the vocabulary tables. Expected values are written out by hand.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "core/dnc_record.h"
#include "core/dnc_tables.h"

namespace dnc {
namespace {

// Pairs a measured offset or size with its hand-written value; the field text is streamed into the
// failure message, so a mismatch names the field that moved.
struct Offset {
  const char* field;
  size_t actual;
  size_t expected;
};

// Each case is checked with EXPECT rather than ASSERT, so one run reports every shifted field
// instead of stopping at the first.
void ExpectOffsets(const std::vector<Offset>& cases) {
  for (const Offset& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.field;
  }
}

// ---- record layout -----------------------------------------------------------------------------

TEST(RecordLayout, Sizes) {
  // Both parameter blocks are 278 bytes, the record size minus the Cmd and Status header bytes at
  // offsets 0 and 1. Dnc.Data is 270 = 280 - 10 because it starts at offset 10.
  EXPECT_EQ(sizeof(TJ5_DRIVER_CMD), 280u);
  EXPECT_EQ(sizeof(TJ5_DRV_DNC_PARAMS), 278u);
  EXPECT_EQ(sizeof(TJ5_DRV_HANDLE_PARAMS), 278u);
  EXPECT_EQ(sizeof(TJ5_DRIVER_CMD::Dnc.Data), 270u);
  EXPECT_EQ(sizeof(TJ5_DRIVER_CMD::Handle.HandleWord), 2u);
  EXPECT_EQ(sizeof(TJ5_DRIVER_CMD::Handle.Index), 2u);
  EXPECT_EQ(sizeof(TJ5_DRIVER_CMD::Handle.Value), 8u);
  // The data areas run to the end of the record.
  EXPECT_EQ(kTerminalDataMax, 272u);
  // TermData 8 + 272 = 280 and SysData 10 + 270 = 280, so a dump capped at these maxima ends
  // exactly at the end of the record and cannot read past it.
  EXPECT_EQ(rec::TermData + kTerminalDataMax, 280u);
  EXPECT_EQ(kSysBlockDataMax, 270u);
  EXPECT_EQ(rec::SysData + kSysBlockDataMax, 280u);
}

TEST(RecordLayout, HeaderAndDncBlockOffsets) {
  // Params and Dnc.Control both sit at offset 2: the DNC block overlays the parameter area, and
  // its fields follow one byte each up to Data at 10.
  ExpectOffsets({
      {"Cmd", offsetof(TJ5_DRIVER_CMD, Cmd), 0},
      {"Status", offsetof(TJ5_DRIVER_CMD, Status), 1},
      {"Params", offsetof(TJ5_DRIVER_CMD, Params), 2},
      {"Dnc.Control", offsetof(TJ5_DRIVER_CMD, Dnc.Control), 2},
      {"Dnc.Cnc", offsetof(TJ5_DRIVER_CMD, Dnc.Cnc), 3},
      {"Dnc.Axis", offsetof(TJ5_DRIVER_CMD, Dnc.Axis), 4},
      {"Dnc.AnswerAxis", offsetof(TJ5_DRIVER_CMD, Dnc.AnswerAxis), 5},
      {"Dnc.Type", offsetof(TJ5_DRIVER_CMD, Dnc.Type), 6},
      {"Dnc byte 5", offsetof(TJ5_DRIVER_CMD, Dnc.Reserved5), 7},
      {"Dnc.SubType", offsetof(TJ5_DRIVER_CMD, Dnc.SubType), 8},
      {"Dnc.Count", offsetof(TJ5_DRIVER_CMD, Dnc.Count), 9},
      {"Dnc.Data", offsetof(TJ5_DRIVER_CMD, Dnc.Data), 10},
  });
}

TEST(RecordLayout, DncDataFieldOffsets) {
  // The constants are relative to Dnc.Data, so the test adds its start of 10 and compares record
  // offsets. For example, kDncDataBytes16 must be 2, because 10 + 2 = 12.
  const size_t data = offsetof(TJ5_DRIVER_CMD, Dnc.Data);
  ExpectOffsets({
      // Lade/LeseDaten u16 Offs, dump u32 Offs, Nut u32 Fkt, answer byte of LeseStatus.
      {"Offs", data + kDncDataOffs, 10},
      {"Lade/LeseDaten bytes", data + kDncDataBytes16, 12},
      {"dump bytes / Nut Res", data + kDncDataBytes32, 14},
      {"Nut bytes", data + kDncNutData, 16},
  });
}

TEST(RecordLayout, HandleBlockOffsets) {
  // HandleWord and Index take two bytes each and Value takes eight, so Width and Control sit at 8
  // and 9, between Index and Value.
  ExpectOffsets({
      {"Handle.Cnc", offsetof(TJ5_DRIVER_CMD, Handle.Cnc), 2},
      {"Handle.Axis", offsetof(TJ5_DRIVER_CMD, Handle.Axis), 3},
      {"Handle.HandleWord", offsetof(TJ5_DRIVER_CMD, Handle.HandleWord), 4},
      {"Handle.Index", offsetof(TJ5_DRIVER_CMD, Handle.Index), 6},
      {"Handle.Width", offsetof(TJ5_DRIVER_CMD, Handle.Width), 8},
      {"Handle.Control", offsetof(TJ5_DRIVER_CMD, Handle.Control), 9},
      {"Handle.Value", offsetof(TJ5_DRIVER_CMD, Handle.Value), 10},
  });
  // The flag is the top bit of the 16-bit HandleWord. The trace shows it as HSI:128 when the high
  // byte is masked with 0x80.
  EXPECT_EQ(kHandleWord8ByteFlag, 1u << 15);
}

TEST(RecordLayout, PlainParameterBlockOffsets) {
  // Several offsets coincide, such as Baud and Cnc at 2, or TermCount, ListLen, Reset and SysAdr
  // at 4. Each command reads the same parameter bytes under its own layout.
  ExpectOffsets({
      {"Baud", rec::Baud, 2},
      {"Cnc", rec::Cnc, 2},
      {"Axis", rec::Axis, 3},
      {"terminal count", rec::TermCount, 4},
      {"terminal done", rec::TermDone, 6},
      {"terminal data", rec::TermData, 8},
      {"Anz-Liste", rec::ListLen, 4},
      {"Reset", rec::Reset, 4},
      {"answer list length", rec::ExitListLen, 5},
      {"axis list", rec::List, 6},
      {"Adr", rec::SysAdr, 4},
      {"Anz", rec::SysCount, 8},
      {"system block data", rec::SysData, 10},
  });
}

TEST(CommandListLayout, SlotsAndSize) {
  // The consecutive slot offsets give a 2-byte state, a 4-byte pid and a 4-byte event before the
  // record. 10 + 280 = 290 is the slot size.
  ExpectOffsets({
      {"list header", kListHeaderSize, 2},
      {"slot size", kSlotSize, 290},
      {"slot state", kSlotState, 0},
      {"client pid", kSlotClientPid, 2},
      {"client event", kSlotClientEvent, 6},
      {"record", kSlotRecord, 10},
      {"record end", kSlotRecord + kDriverCmdSize, 290},
  });
  // CmdListSize(n) is the 2-byte list header plus 290 bytes per slot: 0 gives 2, 1 gives 292, and
  // 3 gives 2 + 870 = 872.
  EXPECT_EQ(CmdListSize(0), 2u);
  EXPECT_EQ(CmdListSize(1), 292u);
  EXPECT_EQ(CmdListSize(3), 872u);
  EXPECT_EQ(CmdListSize(65535), 19005152u);  // 65535 * 290 + 2, no wrap in u32

  // The buffer holds the header and three slots. SlotPtr(list, i) lies 2 + 290 * i bytes in, so
  // slot 2 is at 2 + 580 = 582.
  uint8_t list[2 + 3 * 290] = {};
  EXPECT_EQ(SlotPtr(list, 0) - list, 2);
  EXPECT_EQ(SlotPtr(list, 2) - list, 582);

  // The slot states run 0 to 3 in order: free, submitted, in progress, answered.
  EXPECT_EQ(CMD_FREE_SLOT, 0);
  EXPECT_EQ(CMD_SUBMITTED, 1);
  EXPECT_EQ(CMD_IN_PROGRESS, 2);
  EXPECT_EQ(CMD_ANSWERED, 3);
}

// ---- byte forms --------------------------------------------------------------------------------

TEST(StatPars, EncodesThreeLittleEndianCountersInOrder) {
  // Each counter gives distinct bytes. 0x04030201 must come out as 01 02 03 04, 0x100 checks that
  // the second byte lands in place, and 0xDEADBEEF checks the high bytes of the last counter.
  const KD_DNC_STAT_PARS s{0x04030201u, 0x00000100u, 0xDEADBEEFu};
  const uint8_t expected[kStatParsSize] = {0x01, 0x02, 0x03, 0x04, 0x00, 0x01,
                                           0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
  uint8_t out[kStatParsSize];
  // Prefilling with 0x55 makes any byte that EncodeStatPars leaves unwritten show up, instead of
  // matching a zero by chance.
  std::fill(out, out + kStatParsSize, 0x55);
  EncodeStatPars(s, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + kStatParsSize),
            std::vector<uint8_t>(expected, expected + kStatParsSize));

  // Decoding the hand-written bytes checks the reverse direction independently of the encoder.
  const KD_DNC_STAT_PARS d = DecodeStatPars(expected);
  EXPECT_EQ(d.Commands, 0x04030201u);
  EXPECT_EQ(d.Repeats, 256u);
  EXPECT_EQ(d.Errors, 0xDEADBEEFu);
}

TEST(ByteOrder, LittleEndianFields) {
  // GetU16 reads only the first two bytes, giving 0xFFFE. GetU32 reads all four, and GetI32 reads
  // the same bits as two's complement, giving -2.
  const uint8_t b[4] = {0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(GetU16(b), 0xFFFEu);
  EXPECT_EQ(GetU32(b), 0xFFFFFFFEu);
  EXPECT_EQ(GetI32(b), -2);

  uint8_t out[4] = {};
  PutU32(out, 0x12345678u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  // PutU16 overwrites only bytes 0 and 1, so bytes 2 and 3 still hold 34 12 from the PutU32 before
  // it.
  PutU16(out, 0xABCD);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xCD, 0xAB, 0x34, 0x12}));
}

TEST(ByteOrder, WordReversedDouble) {
  // Each IEEE-754 pattern's 16-bit words, most significant first, each word little-endian.
  struct Case {
    double value;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      // 0x3FF0'0000'0000'0000
      {1.0, {0xF0, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // 0xC000'0000'0000'0000
      {-2.0, {0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // 0x4009'21FB'5444'2D18: four distinct words, so any misplaced word shows
      {3.141592653589793, {0x09, 0x40, 0xFB, 0x21, 0x44, 0x54, 0x18, 0x2D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    uint8_t buf[8];
    PutWordReversedDouble(buf, c.value);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), c.bytes);
    // EXPECT_EQ compares doubles exactly; reading back the same bit pattern must give the
    // identical value.
    EXPECT_EQ(GetWordReversedDouble(c.bytes.data()), c.value);
  }

  // ReverseWords16 swaps the order of the four 16-bit words but keeps the byte order inside each
  // word: (1,2)(3,4)(5,6)(7,8) becomes (7,8)(5,6)(3,4)(1,2).
  uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ReverseWords16(words);
  EXPECT_EQ(std::vector<uint8_t>(words, words + 8), (std::vector<uint8_t>{7, 8, 5, 6, 3, 4, 1, 2}));
}

// ---- vocabulary tables -------------------------------------------------------------------------

TEST(TelegramLengths, ByType) {
  struct Case {
    uint8_t type;
    uint8_t request;
    uint8_t answer;
  };
  // The table covers types 0 to 13. A length of 0 means an empty telegram, which differs from
  // nullopt for an unknown type; LeseInfo, for example, sends 0 bytes and gets 18.
  const Case cases[] = {
      {0, 0, 18},  {1, 132, 0}, {2, 4, 132},  {3, 6, 0},   {4, 2, 6},
      {5, 18, 18}, {6, 134, 0}, {7, 6, 134},  {8, 136, 8}, {9, 8, 136},
      {10, 0, 16}, {11, 16, 0}, {12, 0, 16},  {13, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    EXPECT_EQ(DncRequestLength(c.type), std::optional<uint8_t>(c.request));
    EXPECT_EQ(DncAnswerLength(c.type), std::optional<uint8_t>(c.answer));
  }
  // 14 is the first type past the table. 0x81 shows that a set bit 7 is not stripped before the
  // lookup.
  for (uint8_t type : {uint8_t{14}, uint8_t{0x81}, uint8_t{255}}) {
    EXPECT_EQ(DncRequestLength(type), std::nullopt) << int(type);
    EXPECT_EQ(DncAnswerLength(type), std::nullopt) << int(type);
  }
}

TEST(DumpElementWidth, ByKind) {
  // Kinds 13 to 15 have width 0, so their dumps show no bytes. Kinds past the table, such as 16
  // and 255, count as width 1 rather than 0.
  const uint8_t widths[16] = {1, 1, 1, 4, 4, 4, 4, 8, 1, 2, 4, 8, 8, 0, 0, 0};
  for (uint8_t kind = 0; kind < 16; ++kind) {
    EXPECT_EQ(DumpElementWidth(kind), widths[kind]) << int(kind);
  }
  EXPECT_EQ(DumpElementWidth(16), 1);
  EXPECT_EQ(DumpElementWidth(255), 1);
}

TEST(VocabularyNames, CommandCodes) {
  // Codes 0, 4, 11 and 12 have no name and must give nullptr. Code 3 is named even though the
  // trace writes it as an unknown command.
  const char* const expected[19] = {
      nullptr,        "Set Baudrate", "Set TermBaud", "StartTrace command", nullptr,
      "DNC-Command",  "GetHandleVal", "SetHandleVal", "Terminal In",        "Terminal Out",
      "Term Bin Out", nullptr,        nullptr,        "InitSysLoad",        "StartSysLoad",
      "ExitSysLoad",  "SendSysBlock", "GetSysBlock",  "ClearSysBlock",
  };
  for (int cmd = 0; cmd < 19; ++cmd) {
    EXPECT_STREQ(CmdName(static_cast<uint8_t>(cmd)), expected[cmd]) << cmd;
  }
  // 19 is the first code past the table, and 255 the top of the byte range.
  EXPECT_EQ(CmdName(19), nullptr);
  EXPECT_EQ(CmdName(255), nullptr);
}

TEST(VocabularyNames, DncTypes) {
  const char* const expected[14] = {
      "LeseInfo",         "LadeDaten",        "LeseDaten",     "LadeFunktion",
      "LeseStatus",       "DebugFkt",         "LadeDumpDaten", "LeseDumpDaten",
      "LadeDumpNutDaten", "LeseDumpNutDaten", "LeseBusInData", "LadeBusInData",
      "LeseBusOutData",   "LadeBusOutData",
  };
  for (int type = 0; type < 14; ++type) {
    EXPECT_STREQ(DncTypeName(static_cast<uint8_t>(type)), expected[type]) << type;
  }
  EXPECT_EQ(DncTypeName(14), nullptr);
  EXPECT_EQ(DncTypeName(255), nullptr);
}

TEST(VocabularyNames, SubTypesByType) {
  const std::vector<const char*> data = {
      "D_Header", "D_Param",        "D_Text",        "D_Jump",    "D_Code",      "D_Tables",
      "D_Kurve",  "D_KurvenHeader", "D_ReglerParam", "D_EE_Data", "D_EE_U_Data"};
  const std::vector<const char*> functions = {"F_Set_Betriebsart", "F_Set_OSC_Mode", "F_Set_Flash",
                                              "F_Set_Terminal_Mode", "F_Set_BurnUser"};
  const std::vector<const char*> status = {"S_Get_Betriebsart", "S_Get_OSC_Mode", "S_Get_Flash"};
  const std::vector<const char*> debug = {
      "Dbg_Cmd_Get_Accus", "Dbg_Cmd_Set_Accus", "Dbg_Cmd_Get_Status",
      "Dbg_Cmd_Set_Ctrl",  "Dbg_Cmd_Get_Cmd",   "Dbg_Cmd_Exec_Cmd",
      "Dbg_Cmd_Stop",      "Dbg_Cmd_GetHandle", "Dbg_Cmd_SetHandle"};
  const std::vector<const char*> dumps = {
      "Dmp_StatRam", "Dmp_Dump",    "Dmp_URam",    "Dmp_ITable",   "Dmp_Table0",    "Dmp_Table1",
      "Dmp_Table2",  "Dmp_Table3",  "Dmp_STable0", "Dmp_STable1",  "Dmp_STable2",   "Dmp_STable3",
      "Dmp_RTable",  "Dmp_SysBlock", "Dmp_BusConfig", "Dmp_TermIn"};
  const std::vector<const char*> nut = {"Nut_Parameter", "Nut_Tooldata", "Nut_FinalVal",
                                        "Nut_UnitData",  "Nut_Save",     "Nut_GetAndDelFinalVal",
                                        "Nut_SptVal"};
  const std::vector<const char*> none;

  // Types 1 and 2 share the data list, 6 and 7 the dump list, and 8 and 9 the Nut list. Types 0
  // and 10 to 15 have no sub-types, so any sub-type value gives nullptr.
  const std::vector<const char*>* by_type[16] = {
      &none,  &data, &data, &functions, &status, &debug, &dumps, &dumps,
      &nut,   &nut,  &none, &none,      &none,   &none,  &none,  &none,
  };
  // For an empty list the first value past the list is 0, so these types must reject even sub-type
  // 0.
  for (int type = 0; type < 16; ++type) {
    const std::vector<const char*>& names = *by_type[type];
    for (size_t sub = 0; sub < names.size(); ++sub) {
      EXPECT_STREQ(DncSubTypeName(static_cast<uint8_t>(type), static_cast<uint8_t>(sub)), names[sub])
          << "type " << type << " sub " << sub;
    }
    // First value past the list, and the top of the byte range.
    EXPECT_EQ(DncSubTypeName(static_cast<uint8_t>(type), static_cast<uint8_t>(names.size())), nullptr)
        << "type " << type;
    EXPECT_EQ(DncSubTypeName(static_cast<uint8_t>(type), 255), nullptr) << "type " << type;
  }
  // Type 255 lies outside the table and has no sub-types at all.
  EXPECT_EQ(DncSubTypeName(255, 0), nullptr);
}

TEST(VocabularyNames, StatusCodes) {
  const char* const expected[11] = {"Ok",      "IllCmd",    "IllCnc",       "IllAxis",
                                    "TimeOut", "IllLen",    "IllBaud",      "Undef",
                                    "DeviceNok", "ServerClosed", "FieldbusError"};
  for (int st = 0; st < 11; ++st) {
    EXPECT_STREQ(StatusName(static_cast<uint8_t>(st)), expected[st]) << st;
  }
  for (uint8_t st : {uint8_t{11}, uint8_t{0x80}, uint8_t{255}}) {
    EXPECT_STREQ(StatusName(st), "???") << int(st);
  }
}

// ---- name lookups ------------------------------------------------------------------------------

TEST(NameLookup, RoundTripsEveryDefinedCode) {
  // All 256 codes are walked, but only codes with a name are looked up, so gaps such as command 4
  // need not round-trip. Sub-types are tried for every type, 65536 pairs.
  for (int v = 0; v < 256; ++v) {
    const uint8_t code = static_cast<uint8_t>(v);
    if (const char* name = CmdName(code)) {
      EXPECT_EQ(CmdCodeByName(name), code) << name;
    }
    if (const char* name = DncTypeName(code)) {
      EXPECT_EQ(DncTypeByName(name), code) << name;
    }
    if (code <= kLastStatusCode) {
      EXPECT_EQ(StatusByName(StatusName(code)), code);
    }
    for (int sub = 0; sub < 256; ++sub) {
      if (const char* name = DncSubTypeName(code, static_cast<uint8_t>(sub))) {
        EXPECT_EQ(DncSubTypeByName(code, name), sub) << name;
      }
    }
  }
}

TEST(NameLookup, IgnoresCase) {
  // The match ignores case over the whole name, including the blank in "Set Baudrate" and the
  // hyphen in "DNC-Command".
  EXPECT_EQ(CmdCodeByName("set baudrate"), 1);
  EXPECT_EQ(CmdCodeByName("DNC-COMMAND"), 5);
  EXPECT_EQ(CmdCodeByName("term bin OUT"), 10);
  EXPECT_EQ(DncTypeByName("lesestatus"), 4);
  EXPECT_EQ(DncTypeByName("LADEBUSOUTDATA"), 13);
  EXPECT_EQ(DncSubTypeByName(LeseDumpDaten, "dmp_termin"), 15);
  EXPECT_EQ(DncSubTypeByName(LeseDumpDaten, "DMP_STABLE3"), 11);
  EXPECT_EQ(StatusByName("ok"), 0);
  EXPECT_EQ(StatusByName("FIELDBUSERROR"), 10);
}

TEST(NameLookup, RejectsUnknownAndPartialNames) {
  // Only whole names match. An empty name, a prefix such as "Set" or "Terminal", and added leading
  // or trailing blanks are all rejected.
  for (const char* name : {"", "Set", "Set Baudrate ", " Set Baudrate", "reserved", "Terminal"}) {
    EXPECT_EQ(CmdCodeByName(name), std::nullopt) << '"' << name << '"';
  }
  EXPECT_EQ(DncTypeByName("Lese"), std::nullopt);
  EXPECT_EQ(DncTypeByName("LeseInfoX"), std::nullopt);
  EXPECT_EQ(StatusByName("???"), std::nullopt);
  EXPECT_EQ(StatusByName("Illegal"), std::nullopt);
  // A sub-type name belongs to its own types only.
  EXPECT_EQ(DncSubTypeByName(LeseStatus, "F_Set_Flash"), std::nullopt);
  // LeseInfo has no sub-types, so even a valid data name is refused.
  EXPECT_EQ(DncSubTypeByName(LeseInfo, "D_Header"), std::nullopt);
  EXPECT_EQ(DncSubTypeByName(LeseBusInData, "Dmp_Dump"), std::nullopt);
  // LadeDumpNutDaten draws on the Nut list, so a dump name is not accepted for it.
  EXPECT_EQ(DncSubTypeByName(LadeDumpNutDaten, "Dmp_Dump"), std::nullopt);
}

// ---- operating modes and flash states ----------------------------------------------------------

TEST(OperatingMode, ValidRange) {
  // 0 to 4 are the valid modes; 5 is the first invalid one, and 0x80 and 255 are checked at the
  // top of the range.
  for (uint8_t mode : {0, 1, 2, 3, 4}) EXPECT_TRUE(IsValidBetriebsart(mode)) << int(mode);
  for (uint8_t mode : {5, 6, 0x80, 255}) EXPECT_FALSE(IsValidBetriebsart(mode)) << int(mode);
}

TEST(FlashStateTest, Classification) {
  struct Case {
    uint8_t state;
    FlashState expected;
  };
  // The cases map 3 to Busy and 4 to 7 to Failed. Every other value tested, including 8, 9 and
  // 255, counts as Finished.
  const Case cases[] = {
      {0, FlashState::Finished}, {1, FlashState::Finished}, {2, FlashState::Finished},
      {3, FlashState::Busy},     {4, FlashState::Failed},   {5, FlashState::Failed},
      {6, FlashState::Failed},   {7, FlashState::Failed},   {8, FlashState::Finished},
      {9, FlashState::Finished}, {255, FlashState::Finished},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFlash(c.state), c.expected) << int(c.state);
  }
}

}  // namespace
}  // namespace dnc

// The 280-byte command record that clients hand to every server, its parameter blocks, and the
// numeric vocabulary (command codes, DNC types and sub-types, status codes, operating modes).
// All structs here consist of single bytes only, so their layout is the wire layout; multi-byte
// fields are read and written with the helpers of byte_order.h at the named offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

// ---- sizes -------------------------------------------------------------------------------------
constexpr size_t kDriverCmdSize = 280;   // TJ5_DRIVER_CMD
constexpr size_t kDncParamsSize = 278;   // TJ5_DRV_DNC_PARAMS (record offset 2..279)
constexpr size_t kDncDataSize = 270;     // TJ5_DRV_DNC_PARAMS.Data (record offset 10..279)
constexpr size_t kTerminalDataMax = 272; // terminal bytes at record offset 8..279
constexpr size_t kSysBlockDataMax = 270; // system block bytes at record offset 10..279

// ---- command codes (TJ5_DRIVER_CMD.Cmd) --------------------------------------------------------
enum TJ5_CMD_CODE : uint8_t {
  CMD_RESERVED_0 = 0,
  CMD_SET_BAUDRATE = 1,
  CMD_SET_TERMBAUD = 2,
  CMD_START_TRACE = 3,
  CMD_RESERVED_4 = 4,
  CMD_DNC_COMMAND = 5,
  CMD_GET_HANDLE_VAL = 6,
  CMD_SET_HANDLE_VAL = 7,
  CMD_TERMINAL_IN = 8,
  CMD_TERMINAL_OUT = 9,
  CMD_TERM_BIN_OUT = 10,
  CMD_RESERVED_11 = 11,
  CMD_RESERVED_12 = 12,
  CMD_INIT_SYS_LOAD = 13,
  CMD_START_SYS_LOAD = 14,
  CMD_EXIT_SYS_LOAD = 15,
  CMD_SEND_SYS_BLOCK = 16,
  CMD_GET_SYS_BLOCK = 17,
  CMD_CLEAR_SYS_BLOCK = 18,
};
constexpr uint8_t kLastCmdCode = 18;

// ---- status codes ------------------------------------------------------------------------------
enum TJ5_STATUS : uint8_t {
  ST_OK = 0,
  ST_ILL_CMD = 1,
  ST_ILL_CNC = 2,
  ST_ILL_AXIS = 3,
  ST_TIME_OUT = 4,
  ST_ILL_LEN = 5,
  ST_ILL_BAUD = 6,
  ST_UNDEF = 7,
  ST_DEVICE_NOK = 8,
  ST_SERVER_CLOSED = 9,
  ST_FIELDBUS_ERROR = 10,
};
constexpr uint8_t kLastStatusCode = 10;

// ---- DNC command types (TJ5_DRV_DNC_PARAMS.Type) -----------------------------------------------
enum TJ5_DNC_TYPE : uint8_t {
  LeseInfo = 0,
  LadeDaten = 1,
  LeseDaten = 2,
  LadeFunktion = 3,
  LeseStatus = 4,
  DebugFkt = 5,
  LadeDumpDaten = 6,
  LeseDumpDaten = 7,
  LadeDumpNutDaten = 8,
  LeseDumpNutDaten = 9,
  LeseBusInData = 10,
  LadeBusInData = 11,
  LeseBusOutData = 12,
  LadeBusOutData = 13,
};
constexpr uint8_t kLastDncType = 13;

// Data kinds of LadeDaten / LeseDaten.
enum TJ5_DATA_KIND : uint8_t {
  D_Header = 0, D_Param = 1, D_Text = 2, D_Jump = 3, D_Code = 4, D_Tables = 5, D_Kurve = 6,
  D_KurvenHeader = 7, D_ReglerParam = 8, D_EE_Data = 9, D_EE_U_Data = 10,
};
// Sub-types of LadeFunktion.
enum TJ5_FUNCTION : uint8_t {
  F_Set_Betriebsart = 0, F_Set_OSC_Mode = 1, F_Set_Flash = 2, F_Set_Terminal_Mode = 3,
  F_Set_BurnUser = 4,
};
// Sub-types of LeseStatus.
enum TJ5_STATUS_REQ : uint8_t { S_Get_Betriebsart = 0, S_Get_OSC_Mode = 1, S_Get_Flash = 2 };
// Sub-types of DebugFkt.
enum TJ5_DEBUG_FKT : uint8_t {
  Dbg_Cmd_Get_Accus = 0, Dbg_Cmd_Set_Accus = 1, Dbg_Cmd_Get_Status = 2, Dbg_Cmd_Set_Ctrl = 3,
  Dbg_Cmd_Get_Cmd = 4, Dbg_Cmd_Exec_Cmd = 5, Dbg_Cmd_Stop = 6, Dbg_Cmd_GetHandle = 7,
  Dbg_Cmd_SetHandle = 8,
};
// Dump kinds of LadeDumpDaten / LeseDumpDaten.
enum TJ5_DUMP_KIND : uint8_t {
  Dmp_StatRam = 0, Dmp_Dump = 1, Dmp_URam = 2, Dmp_ITable = 3, Dmp_Table0 = 4, Dmp_Table1 = 5,
  Dmp_Table2 = 6, Dmp_Table3 = 7, Dmp_STable0 = 8, Dmp_STable1 = 9, Dmp_STable2 = 10,
  Dmp_STable3 = 11,  // the S-table that follows Dmp_STable2
  Dmp_RTable = 12, Dmp_SysBlock = 13, Dmp_BusConfig = 14, Dmp_TermIn = 15,
};
// Sub-types of LadeDumpNutDaten / LeseDumpNutDaten.
enum TJ5_NUT_KIND : uint8_t {
  Nut_Parameter = 0, Nut_Tooldata = 1, Nut_FinalVal = 2, Nut_UnitData = 3, Nut_Save = 4,
  Nut_GetAndDelFinalVal = 5, Nut_SptVal = 6,
};

// ---- operating modes ---------------------------------------------------------------------------
using TJ5_BETRIEBSARTEN = uint8_t;
constexpr TJ5_BETRIEBSARTEN BA_MODE_0 = 0;        // left by ExitSysLoad with Reset = 2
constexpr TJ5_BETRIEBSARTEN BA_REMOTE = 1;        // remote mode, after a system load
constexpr TJ5_BETRIEBSARTEN BA_SYSTEM_LOADER = 3; // system-loader mode
constexpr TJ5_BETRIEBSARTEN kLastBetriebsart = 4; // a read value above this is a failed read

// Flash states read with LeseStatus / S_Get_Flash.
constexpr uint8_t kFlashBusy = 3;
constexpr uint8_t kFlashErrorFirst = 4;
constexpr uint8_t kFlashErrorLast = 7;

// ---- parameter blocks --------------------------------------------------------------------------
// The DNC telegram block. Record offset = block offset + 2.
struct TJ5_DRV_DNC_PARAMS {
  uint8_t Control;     // transport control byte
  uint8_t Cnc;         // CNC number
  uint8_t Axis;        // axis number, bit 7 a flag
  uint8_t AnswerAxis;  // axis that answered
  uint8_t Type;        // TJ5_DNC_TYPE
  uint8_t Reserved5;   // left to the transport
  uint8_t SubType;
  uint8_t Count;
  uint8_t Data[kDncDataSize];
};
static_assert(sizeof(TJ5_DRV_DNC_PARAMS) == kDncParamsSize);
static_assert(offsetof(TJ5_DRV_DNC_PARAMS, Data) == 8);

// Offsets inside TJ5_DRV_DNC_PARAMS.Data (= record offset - 10).
constexpr size_t kDncDataOffs = 0;   // u16 offset (Lade/LeseDaten), u32 offset (dumps), byte 0 of answers
constexpr size_t kDncDataBytes16 = 2;  // data bytes of Lade/LeseDaten
constexpr size_t kDncDataBytes32 = 4;  // data bytes of dumps; Nut: u16 result
constexpr size_t kDncNutData = 6;      // Nut data bytes

// The handle block of GetHandleVal / SetHandleVal. Record offset = block offset + 2.
struct TJ5_DRV_HANDLE_PARAMS {
  uint8_t Cnc;
  uint8_t Axis;
  uint8_t HandleWord[2];  // u16: low byte HI, high byte HSI, bit 15 = 8-byte value on the link
  uint8_t Index[2];       // u16
  uint8_t Width;          // 1, 4 or 8
  uint8_t Control;        // copied into TJ5_DRV_DNC_PARAMS.Control
  uint8_t Value[8];
  uint8_t Rest[kDncParamsSize - 16];
};
static_assert(sizeof(TJ5_DRV_HANDLE_PARAMS) == kDncParamsSize);
constexpr uint16_t kHandleWord8ByteFlag = 0x8000;

// The command record.
struct TJ5_DRIVER_CMD {
  uint8_t Cmd;
  uint8_t Status;
  union {
    uint8_t Params[kDncParamsSize];
    TJ5_DRV_DNC_PARAMS Dnc;
    TJ5_DRV_HANDLE_PARAMS Handle;
  };
};
static_assert(sizeof(TJ5_DRIVER_CMD) == kDriverCmdSize);
static_assert(offsetof(TJ5_DRIVER_CMD, Params) == 2);

// Record offsets of the plain (non-DNC) parameter blocks.
namespace rec {
constexpr size_t Baud = 2;            // u16, Set Baudrate / Set TermBaud
constexpr size_t Cnc = 2;             // u8
constexpr size_t Axis = 3;            // u8
constexpr size_t TermCount = 4;       // u16 bytes to send / wanted
constexpr size_t TermDone = 6;        // u16 bytes sent / delivered
constexpr size_t TermData = 8;        // terminal bytes
constexpr size_t ListLen = 4;         // u8 InitSysLoad axis list length
constexpr size_t Reset = 4;           // u8 ExitSysLoad reset
constexpr size_t ExitListLen = 5;     // u8 ExitSysLoad answer: list length
constexpr size_t List = 6;            // axis list entries
constexpr size_t SysAdr = 4;          // u32 system block address
constexpr size_t SysCount = 8;        // u16 system block byte count
constexpr size_t SysData = 10;        // system block bytes
}  // namespace rec

// Statistics of a transport.
struct KD_DNC_STAT_PARS {
  uint32_t Commands = 0;
  uint32_t Repeats = 0;
  uint32_t Errors = 0;
};
constexpr size_t kStatParsSize = 12;
// Byte-exact form: three little-endian u32 in the order Commands, Repeats, Errors.
void EncodeStatPars(const KD_DNC_STAT_PARS& s, uint8_t out[kStatParsSize]);
KD_DNC_STAT_PARS DecodeStatPars(const uint8_t in[kStatParsSize]);

// ---- the shared command list -------------------------------------------------------------------
constexpr size_t kSlotSize = 290;
constexpr size_t kListHeaderSize = 2;
constexpr size_t kSlotState = 0;       // u8
constexpr size_t kSlotClientPid = 2;   // u32
constexpr size_t kSlotClientEvent = 6; // u32
constexpr size_t kSlotRecord = 10;     // 280 bytes
enum TJ5_SLOT_STATE : uint8_t {
  CMD_FREE_SLOT = 0,
  CMD_SUBMITTED = 1,
  CMD_IN_PROGRESS = 2,
  CMD_ANSWERED = 3,
  // Set by our client library when it gives up on a command the server is executing; the
  // server frees such a slot when its answer is ready, as for any state other than 2.
  CMD_ABANDONED = 4,
};
inline constexpr uint32_t CmdListSize(uint16_t slots) {
  return static_cast<uint32_t>(slots) * kSlotSize + kListHeaderSize;
}
inline uint8_t* SlotPtr(uint8_t* list, uint16_t i) { return list + kListHeaderSize + size_t(i) * kSlotSize; }

// The tables of the command vocabulary (command, DNC type, sub-type and status names, telegram
// lengths, dump widths) and the look-ups by code and by name that the trace and the tools use.
#include "core/dnc_tables.h"

#include <array>
#include <span>

namespace dnc {
namespace {

// Reserved codes stay null: they have no trace text.
constexpr std::array<const char*, kLastCmdCode + 1> kCmdNames = {
    nullptr,        "Set Baudrate", "Set TermBaud", "StartTrace command", nullptr,
    "DNC-Command",  "GetHandleVal", "SetHandleVal", "Terminal In",        "Terminal Out",
    "Term Bin Out", nullptr,        nullptr,        "InitSysLoad",        "StartSysLoad",
    "ExitSysLoad",  "SendSysBlock", "GetSysBlock",  "ClearSysBlock",
};

constexpr std::array<const char*, kLastDncType + 1> kTypeNames = {
    "LeseInfo",         "LadeDaten",        "LeseDaten",      "LadeFunktion",
    "LeseStatus",       "DebugFkt",         "LadeDumpDaten",  "LeseDumpDaten",
    "LadeDumpNutDaten", "LeseDumpNutDaten", "LeseBusInData",  "LadeBusInData",
    "LeseBusOutData",   "LadeBusOutData",
};

// Each sub-type table is sized by its last enumerator plus one, so the index equals the code. If
// an enumerator range grows without a new name, std::array fills the extra slots with nullptr, and
// the look-ups treat them as unnamed.
constexpr std::array<const char*, D_EE_U_Data + 1> kDataKindNames = {
    "D_Header", "D_Param",        "D_Text",        "D_Jump",    "D_Code",      "D_Tables",
    "D_Kurve",  "D_KurvenHeader", "D_ReglerParam", "D_EE_Data", "D_EE_U_Data",
};

constexpr std::array<const char*, F_Set_BurnUser + 1> kFunctionNames = {
    "F_Set_Betriebsart", "F_Set_OSC_Mode", "F_Set_Flash", "F_Set_Terminal_Mode", "F_Set_BurnUser",
};

constexpr std::array<const char*, S_Get_Flash + 1> kStatusReqNames = {
    "S_Get_Betriebsart", "S_Get_OSC_Mode", "S_Get_Flash",
};

constexpr std::array<const char*, Dbg_Cmd_SetHandle + 1> kDebugNames = {
    "Dbg_Cmd_Get_Accus", "Dbg_Cmd_Set_Accus", "Dbg_Cmd_Get_Status",
    "Dbg_Cmd_Set_Ctrl",  "Dbg_Cmd_Get_Cmd",   "Dbg_Cmd_Exec_Cmd",
    "Dbg_Cmd_Stop",      "Dbg_Cmd_GetHandle", "Dbg_Cmd_SetHandle",
};

constexpr std::array<const char*, Dmp_TermIn + 1> kDumpNames = {
    "Dmp_StatRam", "Dmp_Dump",    "Dmp_URam",     "Dmp_ITable",    "Dmp_Table0",  "Dmp_Table1",
    "Dmp_Table2",  "Dmp_Table3",  "Dmp_STable0",  "Dmp_STable1",   "Dmp_STable2", "Dmp_STable3",
    "Dmp_RTable",  "Dmp_SysBlock", "Dmp_BusConfig", "Dmp_TermIn",
};

constexpr std::array<const char*, Nut_SptVal + 1> kNutNames = {
    "Nut_Parameter", "Nut_Tooldata",          "Nut_FinalVal", "Nut_UnitData",
    "Nut_Save",      "Nut_GetAndDelFinalVal", "Nut_SptVal",
};

constexpr std::array<const char*, kLastStatusCode + 1> kStatusNames = {
    "Ok",      "IllCmd", "IllCnc",    "IllAxis",      "TimeOut",       "IllLen",
    "IllBaud", "Undef",  "DeviceNok", "ServerClosed", "FieldbusError",
};
constexpr const char* kUnknownStatus = "???";

// Byte counts of the data part of a telegram, counted from the SubType byte. The request count is
// what is sent and the answer count is what comes back.
struct TelegramLength {
  uint8_t request;
  uint8_t answer;
};
// Data bytes from SubType on, per DNC type.
constexpr std::array<TelegramLength, kLastDncType + 1> kTelegramLengths = {{
    {0, 18},    // LeseInfo
    {132, 0},   // LadeDaten
    {4, 132},   // LeseDaten
    {6, 0},     // LadeFunktion
    {2, 6},     // LeseStatus
    {18, 18},   // DebugFkt
    {134, 0},   // LadeDumpDaten
    {6, 134},   // LeseDumpDaten
    {136, 8},   // LadeDumpNutDaten
    {8, 136},   // LeseDumpNutDaten
    {0, 16},    // LeseBusInData
    {16, 0},    // LadeBusInData
    {0, 16},    // LeseBusOutData
    {16, 0},    // LadeBusOutData
}};

// Width 0: the trace gives these kinds (system block, bus configuration, terminal) no counted dump.
constexpr std::array<uint8_t, Dmp_TermIn + 1> kDumpWidths = {
    1, 1, 1, 4, 4, 4, 4, 8, 1, 2, 4, 8, 8, 0, 0, 0,
};

using NameList = std::span<const char* const>;

// Chooses the sub-type list for a DNC type; load and read variants share one list. LeseInfo, the
// four bus types and unknown types get an empty span, so NameAt yields nullptr and FindName yields
// nullopt for any sub-type.
NameList SubTypeNames(uint8_t type) {
  switch (type) {
    case LadeDaten:
    case LeseDaten:
      return kDataKindNames;
    case LadeFunktion:
      return kFunctionNames;
    case LeseStatus:
      return kStatusReqNames;
    case DebugFkt:
      return kDebugNames;
    case LadeDumpDaten:
    case LeseDumpDaten:
      return kDumpNames;
    case LadeDumpNutDaten:
    case LeseDumpNutDaten:
      return kNutNames;
    default:
      return {};
  }
}

// Bounds check only: an index inside the list can still return nullptr where a table leaves a
// reserved slot empty.
const char* NameAt(NameList names, uint8_t i) { return i < names.size() ? names[i] : nullptr; }

// Only 'A' to 'Z' are folded, so the result does not depend on the locale and bytes above 127
// compare unchanged.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first, so a prefix never matches; "dnc" does not find "DNC-Command".
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Returns the index of the first match, which is the code itself. Null slots are skipped, so a
// reserved code cannot be found by name. For example, "dnc-command" gives 5.
std::optional<uint8_t> FindName(NameList names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != nullptr && EqualsNoCase(names[i], name)) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

const char* CmdName(uint8_t cmd) { return NameAt(kCmdNames, cmd); }

const char* DncTypeName(uint8_t type) { return NameAt(kTypeNames, type); }

const char* DncSubTypeName(uint8_t type, uint8_t sub) { return NameAt(SubTypeNames(type), sub); }

const char* StatusName(uint8_t status) {
  const char* name = NameAt(kStatusNames, status);
  return name != nullptr ? name : kUnknownStatus;
}

// Type 7 (LeseDumpDaten) gives 6 here and 134 from DncAnswerLength. Type 14 is past the table and
// gives nullopt.
std::optional<uint8_t> DncRequestLength(uint8_t type) {
  if (type >= kTelegramLengths.size()) return std::nullopt;
  return kTelegramLengths[type].request;
}

std::optional<uint8_t> DncAnswerLength(uint8_t type) {
  if (type >= kTelegramLengths.size()) return std::nullopt;
  return kTelegramLengths[type].answer;
}

// Kinds past the table count 1 byte. Kinds 13 to 15 give 0, which makes a counted dump of them
// empty. For example, kind 3 with Count 10 gives 40 bytes.
uint8_t DumpElementWidth(uint8_t kind) { return kind < kDumpWidths.size() ? kDumpWidths[kind] : 1; }

std::optional<uint8_t> CmdCodeByName(std::string_view name) { return FindName(kCmdNames, name); }

std::optional<uint8_t> DncTypeByName(std::string_view name) { return FindName(kTypeNames, name); }

std::optional<uint8_t> DncSubTypeByName(uint8_t type, std::string_view name) {
  return FindName(SubTypeNames(type), name);
}

std::optional<uint8_t> StatusByName(std::string_view name) { return FindName(kStatusNames, name); }

// Relies on the operating-mode codes running without gaps from 0 to kLastBetriebsart.
bool IsValidBetriebsart(uint8_t mode) { return mode <= kLastBetriebsart; }

// The busy value is tested before the error range. Any other value, including one outside that
// range, counts as Finished.
FlashState ClassifyFlash(uint8_t state) {
  if (state == kFlashBusy) return FlashState::Busy;
  if (state >= kFlashErrorFirst && state <= kFlashErrorLast) return FlashState::Failed;
  return FlashState::Finished;
}

}  // namespace dnc

// Names and lengths of the command vocabulary: command codes, DNC types and sub-types, status
// codes, telegram data lengths and dump element widths. The trace log and the command-line tools
// read them from here so that a name or a length is spelled in exactly one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/dnc_record.h"

namespace dnc {

// Trace text of a command code; nullptr for the reserved codes 0, 4, 11, 12 and codes above 18.
const char* CmdName(uint8_t cmd);

// Name of a DNC command type ("LeseInfo" .. "LadeBusOutData"); nullptr above 13.
const char* DncTypeName(uint8_t type);

// Name of a sub-type within a type (D_, F_, S_, Dbg_, Dmp_ or Nut_ kinds); nullptr when the type
// has no sub-types or the sub-type is outside its list.
const char* DncSubTypeName(uint8_t type, uint8_t sub);

// Status name; "???" for any value without one, so the result is never null.
const char* StatusName(uint8_t status);

// Telegram data lengths, counted from SubType; nullopt for types above 13.
std::optional<uint8_t> DncRequestLength(uint8_t type);
std::optional<uint8_t> DncAnswerLength(uint8_t type);

// Bytes per Count unit of a dump kind (LadeDumpDaten / LeseDumpDaten); kinds 16 and above count 1.
uint8_t DumpElementWidth(uint8_t kind);

// Reverse lookups for tools that accept names; ASCII case-insensitive, whole name only.
std::optional<uint8_t> CmdCodeByName(std::string_view name);
std::optional<uint8_t> DncTypeByName(std::string_view name);
std::optional<uint8_t> DncSubTypeByName(uint8_t type, std::string_view name);
std::optional<uint8_t> StatusByName(std::string_view name);

// Operating modes 0..4 are valid; a read value above 4 counts as a failed read.
bool IsValidBetriebsart(uint8_t mode);

// Flash state read with LeseStatus / S_Get_Flash.
enum class FlashState { Busy, Failed, Finished };
FlashState ClassifyFlash(uint8_t state);

}  // namespace dnc

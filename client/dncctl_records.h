// The command records dncctl sends and the fields it reads from their answers. Offsets come from
// the record layout in core/dnc_record.h; nothing here talks to a server, so the tests can check
// every byte of a record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/dnc_client.hpp"
#include "core/dnc_record.h"

namespace dncctl {

using dnc::Record;

struct Target {
  uint8_t cnc = 1;
  uint8_t axis = 1;
};

// System-block bytes per record. The record holds 270; 256 keeps blocks on power-of-two
// addresses and is what the trace shows of a SendSysBlock in full.
constexpr size_t kSysPiece = 256;

inline uint8_t Status(const Record& r) { return r[1]; }

// ---- DNC-Command (5) ---------------------------------------------------------------------------
Record InfoRecord(Target t);                     // LeseInfo
Record ModeGetRecord(Target t);                  // LeseStatus / S_Get_Betriebsart, Count 1
Record ModeSetRecord(Target t, uint8_t mode);    // LadeFunktion / F_Set_Betriebsart, Count 1

struct InfoAnswer {
  uint8_t typ;
  uint8_t mode;
  uint32_t ver;
  uint32_t date;
  std::string name;  // up to 8 characters, cut at the first 0 byte
};
InfoAnswer DecodeInfo(const Record& answer);
uint8_t DecodeMode(const Record& answer);

// ---- GetHandleVal (6) / SetHandleVal (7) -------------------------------------------------------
struct HandleRef {
  uint8_t hi = 0;
  uint8_t hsi = 0;  // 0..127: bit 15 of the handle word belongs to the server
  uint16_t index = 0;
  uint8_t width = 4;  // 1, 4 or 8
};
using HandleValue = std::array<uint8_t, 8>;  // Width bytes used, as the record carries them

bool IsHandleWidth(uint64_t width);
// The value word for the width: 0..255, 0..0xFFFFFFFF, or a double; nullopt if it does not fit.
std::optional<HandleValue> ParseHandleValue(std::string_view text, uint8_t width);
// Decimal for widths 1 and 4; for 8 the shortest text that reads back as the same double.
std::string FormatHandleValue(const HandleValue& value, uint8_t width);
// As FormatHandleValue, but null for a double that JSON cannot carry (NaN, infinity).
std::string HandleValueJson(const HandleValue& value, uint8_t width);

Record HandleGetRecord(Target t, const HandleRef& h);
Record HandleSetRecord(Target t, const HandleRef& h, const HandleValue& value);
HandleValue DecodeHandleValue(const Record& answer);

// ---- Terminal In (8) / Terminal Out (9) --------------------------------------------------------
// One record per 272 bytes of text; an empty text still makes one record (count 0).
std::vector<Record> TermOutRecords(Target t, std::string_view text);
uint16_t TermOutSent(const Record& answer);
Record TermInRecord(Target t, uint16_t wanted = kTerminalDataMax);
// The delivered bytes; a count beyond the record's 272 bytes is cut there.
std::string TermInBytes(const Record& answer);

// ---- system loader (13 to 17) ------------------------------------------------------------
Record InitSysLoadRecord(Target t, std::span<const uint8_t> axes);  // at most 255 axes
Record StartSysLoadRecord(Target t);
Record ExitSysLoadRecord(Target t, bool reset);                      // Reset 2 with reset, else 0
// The kept axis list of an ExitSysLoad answer, entries as answered (bit 7 = failed).
std::vector<uint8_t> ExitSysLoadList(const Record& answer);
// Axis numbers (bit 7 removed) of the entries marked failed.
std::vector<uint8_t> FailedAxes(std::span<const uint8_t> list);

Record SendSysBlockRecord(Target t, uint32_t address, std::span<const uint8_t> bytes);  // ≤ kSysPiece
Record GetSysBlockRecord(Target t, uint32_t address, uint16_t count);                  // ≤ kSysPiece
// The bytes an answered GetSysBlock carries.
std::span<const uint8_t> SysBlockBytes(const Record& answer);

// ---- StartTrace command (3) --------------------------------------------------------------------
Record StartTraceRecord();

// Pieces of at most `piece` bytes covering 0..total.
struct Piece {
  uint64_t offset;
  size_t length;
};
std::vector<Piece> Pieces(uint64_t total, size_t piece);

}  // namespace dncctl

// Building dncctl's command records in the packed driver-command struct and reading the fields of
// their answers (info, mode, handle values, dump blocks); no server is involved here.
#include "client/dncctl_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "client/dncctl_args.h"
#include "platform/byte_order.h"

namespace dncctl {
namespace {

// Records are composed in the packed struct, whose fields carry the offsets, and handed over as
// bytes; the struct consists of single bytes only, so the copy is the wire image.
Record ToRecord(const TJ5_DRIVER_CMD& c) {
  Record r;
  // Copies a whole record's size in both directions; a value-initialized struct gives zeros in
  // every field not set.
  std::memcpy(r.data(), &c, r.size());
  return r;
}

TJ5_DRIVER_CMD FromRecord(const Record& r) {
  TJ5_DRIVER_CMD c;
  std::memcpy(&c, r.data(), r.size());
  return c;
}

// A DNC-Command as the core itself builds them: Control 0, the rest of the block zero.
TJ5_DRIVER_CMD DncCommand(Target t, uint8_t type, uint8_t subType, uint8_t count) {
  // The braces zero the whole struct, so every byte not set below goes out as 0.
  TJ5_DRIVER_CMD c{};
  c.Cmd = CMD_DNC_COMMAND;
  c.Dnc.Cnc = t.cnc;
  c.Dnc.Axis = t.axis;
  c.Dnc.Type = type;
  c.Dnc.SubType = subType;
  c.Dnc.Count = count;
  return c;
}

// A command of the plain parameter blocks: Cnc and Axis in front.
Record PlainCommand(uint8_t code, Target t) {
  // Zeroed record; byte 0 carries the command code, the other fields sit at the offsets from
  // core/dnc_record.h.
  Record r{};
  r[0] = code;
  r[rec::Cnc] = t.cnc;
  r[rec::Axis] = t.axis;
  return r;
}

// LeseInfo answer, offsets inside Data: u32 Ver, u32 Date, 8 name characters.
constexpr size_t kInfoVer = 0;
constexpr size_t kInfoDate = 4;
constexpr size_t kInfoName = 8;
constexpr size_t kInfoNameLength = 8;

}  // namespace

// Count 0: the request carries no data, the answer fills Data.
Record InfoRecord(Target t) { return ToRecord(DncCommand(t, LeseInfo, 0, 0)); }

Record ModeGetRecord(Target t) { return ToRecord(DncCommand(t, LeseStatus, S_Get_Betriebsart, 1)); }

Record ModeSetRecord(Target t, uint8_t mode) {
  TJ5_DRIVER_CMD c = DncCommand(t, LadeFunktion, F_Set_Betriebsart, 1);
  // The mode to set is the single data byte that Count 1 announces.
  c.Dnc.Data[0] = mode;
  return ToRecord(c);
}

InfoAnswer DecodeInfo(const Record& answer) {
  const TJ5_DRIVER_CMD c = FromRecord(answer);
  const char* name = reinterpret_cast<const char*>(c.Dnc.Data + kInfoName);
  // In the answer SubType carries the type and Count the mode. The name is cut at its first 0
  // byte, but at most 8 bytes are read, so "ABC" followed by zeros gives "ABC" and eight letters
  // with no 0 give all eight.
  return InfoAnswer{c.Dnc.SubType, c.Dnc.Count, dnc::GetU32(c.Dnc.Data + kInfoVer),
                    dnc::GetU32(c.Dnc.Data + kInfoDate), std::string(name, strnlen(name, kInfoNameLength))};
}

uint8_t DecodeMode(const Record& answer) { return FromRecord(answer).Dnc.Data[0]; }

bool IsHandleWidth(uint64_t width) { return width == 1 || width == 4 || width == 8; }

std::optional<HandleValue> ParseHandleValue(std::string_view text, uint8_t width) {
  HandleValue v{};
  if (width == 8) {
    // Width 8 carries a double whose bytes are copied as the host holds them.
    const auto d = ParseDouble(text);
    if (!d) return std::nullopt;
    std::memcpy(v.data(), &*d, 8);  // little-endian host, as platform/byte_order.h assumes
    return v;
  }
  // Widths 1 and 4 are both stored as a 32-bit word; only the limit given to ParseNumber differs,
  // so "300" does not fit width 1.
  const auto n = ParseNumber(text, width == 1 ? 0xFFu : 0xFFFFFFFFu);
  if (!n) return std::nullopt;
  dnc::PutU32(v.data(), static_cast<uint32_t>(*n));  // width 1 uses the low byte only
  return v;
}

std::string FormatHandleValue(const HandleValue& value, uint8_t width) {
  if (width == 1) return std::to_string(value[0]);
  if (width == 4) return std::to_string(dnc::GetU32(value.data()));
  // Any width other than 1 or 4 is read as a double; std::to_chars without a precision writes the
  // shortest text that reads back as the same value.
  double d;
  std::memcpy(&d, value.data(), 8);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::string HandleValueJson(const HandleValue& value, uint8_t width) {
  if (width == 8) {
    double d;
    std::memcpy(&d, value.data(), 8);
    // JSON has no literal for NaN or infinity, so those become null; every other value uses the
    // same text as FormatHandleValue.
    if (!std::isfinite(d)) return "null";
  }
  return FormatHandleValue(value, width);
}

namespace {
TJ5_DRIVER_CMD HandleCommand(uint8_t code, Target t, const HandleRef& h) {
  TJ5_DRIVER_CMD c{};
  c.Cmd = code;
  c.Handle.Cnc = t.cnc;
  c.Handle.Axis = t.axis;
  // hi is the low byte of the handle word and hsi the high byte: hi 0x12 and hsi 0x03 give 0x0312.
  // An hsi above 127 would set bit 15, which the header leaves to the server.
  dnc::PutU16(c.Handle.HandleWord, static_cast<uint16_t>(h.hi | (h.hsi << 8)));
  dnc::PutU16(c.Handle.Index, h.index);
  c.Handle.Width = h.width;
  return c;
}
}  // namespace

Record HandleGetRecord(Target t, const HandleRef& h) { return ToRecord(HandleCommand(CMD_GET_HANDLE_VAL, t, h)); }

Record HandleSetRecord(Target t, const HandleRef& h, const HandleValue& value) {
  TJ5_DRIVER_CMD c = HandleCommand(CMD_SET_HANDLE_VAL, t, h);
  // Only the width's bytes are copied; the rest of Value stays zero from HandleCommand.
  std::memcpy(c.Handle.Value, value.data(), std::min<size_t>(h.width, value.size()));
  return ToRecord(c);
}

HandleValue DecodeHandleValue(const Record& answer) {
  const TJ5_DRIVER_CMD c = FromRecord(answer);
  HandleValue v{};
  // The width is taken from the answer, not from the request, and capped at the 8 bytes a
  // HandleValue holds.
  std::memcpy(v.data(), c.Handle.Value, std::min<size_t>(c.Handle.Width, v.size()));
  return v;
}

std::vector<Record> TermOutRecords(Target t, std::string_view text) {
  std::vector<Record> out;
  size_t done = 0;
  // A do-while, so an empty text still makes one record with count 0. With 272 bytes per record,
  // 600 bytes give records of 272, 272 and 56.
  do {
    const size_t n = std::min(text.size() - done, kTerminalDataMax);
    Record r = PlainCommand(CMD_TERMINAL_OUT, t);
    dnc::PutU16(&r[rec::TermCount], static_cast<uint16_t>(n));
    std::memcpy(&r[rec::TermData], text.data() + done, n);
    out.push_back(r);
    done += n;
  } while (done < text.size());
  return out;
}

uint16_t TermOutSent(const Record& answer) { return dnc::GetU16(&answer[rec::TermDone]); }

Record TermInRecord(Target t, uint16_t wanted) {
  Record r = PlainCommand(CMD_TERMINAL_IN, t);
  dnc::PutU16(&r[rec::TermCount], wanted);
  return r;
}

std::string TermInBytes(const Record& answer) {
  // The count comes from the answer; capping it at the record's data size keeps the copy inside
  // the record.
  const size_t n = std::min<size_t>(dnc::GetU16(&answer[rec::TermDone]), kTerminalDataMax);
  return std::string(reinterpret_cast<const char*>(&answer[rec::TermData]), n);
}

Record InitSysLoadRecord(Target t, std::span<const uint8_t> axes) {
  Record r = PlainCommand(CMD_INIT_SYS_LOAD, t);
  // ListLen is a single byte, so axes past the 255th are dropped.
  const size_t n = std::min<size_t>(axes.size(), 255);
  r[rec::ListLen] = static_cast<uint8_t>(n);
  std::copy_n(axes.begin(), n, r.begin() + rec::List);
  return r;
}

Record StartSysLoadRecord(Target t) { return PlainCommand(CMD_START_SYS_LOAD, t); }

Record ExitSysLoadRecord(Target t, bool reset) {
  Record r = PlainCommand(CMD_EXIT_SYS_LOAD, t);
  r[rec::Reset] = reset ? 2 : 0;
  return r;
}

std::vector<uint8_t> ExitSysLoadList(const Record& answer) {
  // The answered length is capped by the bytes left behind rec::List, so a large length cannot
  // read past the record.
  const size_t n = std::min<size_t>(answer[rec::ExitListLen], answer.size() - rec::List);
  return std::vector<uint8_t>(answer.begin() + rec::List, answer.begin() + rec::List + n);
}

std::vector<uint8_t> FailedAxes(std::span<const uint8_t> list) {
  std::vector<uint8_t> failed;
  for (uint8_t entry : list) {
    // Bit 7 marks a failed entry: 0x83 gives axis 3, while 0x03 is not listed.
    if (entry & 0x80) failed.push_back(entry & 0x7F);
  }
  return failed;
}

Record SendSysBlockRecord(Target t, uint32_t address, std::span<const uint8_t> bytes) {
  Record r = PlainCommand(CMD_SEND_SYS_BLOCK, t);
  // Bytes past kSysPiece are not sent; callers cut the image into pieces first, as Pieces does.
  const size_t n = std::min(bytes.size(), kSysPiece);
  dnc::PutU32(&r[rec::SysAdr], address);
  dnc::PutU16(&r[rec::SysCount], static_cast<uint16_t>(n));
  std::copy_n(bytes.begin(), n, r.begin() + rec::SysData);
  return r;
}

Record GetSysBlockRecord(Target t, uint32_t address, uint16_t count) {
  Record r = PlainCommand(CMD_GET_SYS_BLOCK, t);
  dnc::PutU32(&r[rec::SysAdr], address);
  dnc::PutU16(&r[rec::SysCount], std::min<uint16_t>(count, kSysPiece));
  return r;
}

std::span<const uint8_t> SysBlockBytes(const Record& answer) {
  // The returned span points into answer, so the caller has to copy the bytes before that record
  // goes away.
  const size_t n = std::min<size_t>(dnc::GetU16(&answer[rec::SysCount]), kSysBlockDataMax);
  return std::span<const uint8_t>(answer.data() + rec::SysData, n);
}

// Only the command code is set; the trace start carries no Cnc or Axis.
Record StartTraceRecord() {
  Record r{};
  r[0] = CMD_START_TRACE;
  return r;
}

std::vector<Piece> Pieces(uint64_t total, size_t piece) {
  std::vector<Piece> out;
  // For total 600 and piece 256: {0,256}, {256,256}, {512,88}; a total of 0 gives no pieces.
  for (uint64_t at = 0; at < total; at += piece) {
    out.push_back({at, static_cast<size_t>(std::min<uint64_t>(piece, total - at))});
  }
  return out;
}

}  // namespace dncctl

// Byte layouts of the serial-port records and the device-control text parser.
//
// DCB (28 bytes): 0 DCBlength u32, 4 BaudRate u32, 8 flags u32 (bit 0 fBinary, 1 fParity,
// 2 fOutxCtsFlow, 3 fOutxDsrFlow, 4-5 fDtrControl, 6 fDsrSensitivity, 7 fTXContinueOnXoff, 8 fOutX,
// 9 fInX, 10 fErrorChar, 11 fNull, 12-13 fRtsControl, 14 fAbortOnError), 12 reserved u16,
// 14 XonLim u16, 16 XoffLim u16, 18 ByteSize, 19 Parity, 20 StopBits, 21 XonChar, 22 XoffChar,
// 23 ErrorChar, 24 EofChar, 25 EvtChar, 26 reserved u16.

#include "kd32/comm_records.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_order.h"
#include "platform/ascii_text.h"

namespace kd32 {

using dnc::GetU16;
using dnc::GetU32;
using dnc::PutU16;
using dnc::PutU32;

namespace {

// Tests one bit of a packed flag word, counting from bit 0; for example, flags 0x0104 gives true
// for bits 2 and 8 and false for every other bit.
bool Bit(uint32_t flags, int bit) { return ((flags >> bit) & 1u) != 0; }

}  // namespace

// Reads the 28-byte record at the offsets listed above, so p must have all 28 bytes readable.
// DCBlength at offset 0 and the reserved words are not read. The two-bit DTR and RTS fields are
// masked to 0..3, so a flag word with bits 4 and 5 set gives fDtrControl 3.
TDcb DecodeDcb(const uint8_t* p) {
  TDcb d;
  d.BaudRate = GetU32(p + 4);
  const uint32_t f = GetU32(p + 8);
  d.fBinary = Bit(f, 0);
  d.fParity = Bit(f, 1);
  d.fOutxCtsFlow = Bit(f, 2);
  d.fOutxDsrFlow = Bit(f, 3);
  d.fDtrControl = static_cast<uint8_t>((f >> 4) & 3u);
  d.fDsrSensitivity = Bit(f, 6);
  d.fTXContinueOnXoff = Bit(f, 7);
  d.fOutX = Bit(f, 8);
  d.fInX = Bit(f, 9);
  d.fErrorChar = Bit(f, 10);
  d.fNull = Bit(f, 11);
  d.fRtsControl = static_cast<uint8_t>((f >> 12) & 3u);
  d.fAbortOnError = Bit(f, 14);
  d.XonLim = GetU16(p + 14);
  d.XoffLim = GetU16(p + 16);
  d.ByteSize = p[18];
  d.Parity = p[19];
  d.StopBits = p[20];
  d.XonChar = static_cast<char>(p[21]);
  d.XoffChar = static_cast<char>(p[22]);
  d.ErrorChar = static_cast<char>(p[23]);
  d.EofChar = static_cast<char>(p[24]);
  d.EvtChar = static_cast<char>(p[25]);
  return d;
}

// Zeroes the whole record first, so the reserved words and flag bits 15 to 31 always come out as
// 0, and DCBlength is always written as 28, whatever the caller had there.
void EncodeDcb(const TDcb& d, uint8_t* p) {
  std::memset(p, 0, kDcbSize);
  PutU32(p, kDcbSize);
  PutU32(p + 4, d.BaudRate);
  uint32_t f = 0;
  f |= static_cast<uint32_t>(d.fBinary) << 0;
  f |= static_cast<uint32_t>(d.fParity) << 1;
  f |= static_cast<uint32_t>(d.fOutxCtsFlow) << 2;
  f |= static_cast<uint32_t>(d.fOutxDsrFlow) << 3;
  // The mask keeps an out-of-range control value from reaching the next field. For example,
  // fDtrControl 2 sets only bit 5 (0x20), while a value of 6 would also be cut to 2.
  f |= static_cast<uint32_t>(d.fDtrControl & 3u) << 4;
  f |= static_cast<uint32_t>(d.fDsrSensitivity) << 6;
  f |= static_cast<uint32_t>(d.fTXContinueOnXoff) << 7;
  f |= static_cast<uint32_t>(d.fOutX) << 8;
  f |= static_cast<uint32_t>(d.fInX) << 9;
  f |= static_cast<uint32_t>(d.fErrorChar) << 10;
  f |= static_cast<uint32_t>(d.fNull) << 11;
  f |= static_cast<uint32_t>(d.fRtsControl & 3u) << 12;
  f |= static_cast<uint32_t>(d.fAbortOnError) << 14;
  PutU32(p + 8, f);
  PutU16(p + 14, d.XonLim);
  PutU16(p + 16, d.XoffLim);
  p[18] = d.ByteSize;
  p[19] = d.Parity;
  p[20] = d.StopBits;
  p[21] = static_cast<uint8_t>(d.XonChar);
  p[22] = static_cast<uint8_t>(d.XoffChar);
  p[23] = static_cast<uint8_t>(d.ErrorChar);
  p[24] = static_cast<uint8_t>(d.EofChar);
  p[25] = static_cast<uint8_t>(d.EvtChar);
}

// COMMTIMEOUTS (20 bytes): five u32 in the order of the struct.
TCommTimeouts DecodeCommTimeouts(const uint8_t* p) {
  // The brace list follows the struct's field order, so the five words map to ReadInterval,
  // ReadTotalMultiplier, ReadTotalConstant, WriteTotalMultiplier and WriteTotalConstant in that
  // order.
  return {GetU32(p), GetU32(p + 4), GetU32(p + 8), GetU32(p + 12), GetU32(p + 16)};
}

// All 20 bytes are written field by field, so no clearing step is needed here.
void EncodeCommTimeouts(const TCommTimeouts& t, uint8_t* p) {
  PutU32(p, t.ReadIntervalTimeout);
  PutU32(p + 4, t.ReadTotalTimeoutMultiplier);
  PutU32(p + 8, t.ReadTotalTimeoutConstant);
  PutU32(p + 12, t.WriteTotalTimeoutMultiplier);
  PutU32(p + 16, t.WriteTotalTimeoutConstant);
}

// COMSTAT (12 bytes): 0 flags u32 (bit 0 fCtsHold, 1 fDsrHold, 2 fRlsdHold, 3 fXoffHold,
// 4 fXoffSent, 5 fEof, 6 fTxim), 4 cbInQue u32, 8 cbOutQue u32.
void EncodeComStat(const TComStat& s, uint8_t* p) {
  // Every one of the 12 bytes is written, and flag bits 7 to 31 stay 0. For example, fCtsHold with
  // fEof gives a flag word of 0x21.
  uint32_t f = 0;
  f |= static_cast<uint32_t>(s.fCtsHold) << 0;
  f |= static_cast<uint32_t>(s.fDsrHold) << 1;
  f |= static_cast<uint32_t>(s.fRlsdHold) << 2;
  f |= static_cast<uint32_t>(s.fXoffHold) << 3;
  f |= static_cast<uint32_t>(s.fXoffSent) << 4;
  f |= static_cast<uint32_t>(s.fEof) << 5;
  f |= static_cast<uint32_t>(s.fTxim) << 6;
  PutU32(p, f);
  PutU32(p + 4, s.cbInQue);
  PutU32(p + 8, s.cbOutQue);
}

// COMMPROP (64 bytes): 0 wPacketLength u16, 2 wPacketVersion u16, 4 dwServiceMask, 8 reserved,
// 12 dwMaxTxQueue, 16 dwMaxRxQueue, 20 dwMaxBaud, 24 dwProvSubType, 28 dwProvCapabilities,
// 32 dwSettableParams, 36 dwSettableBaud, 40 wSettableData u16, 42 wSettableStopParity u16,
// 44 dwCurrentTxQueue, 48 dwCurrentRxQueue, 52 dwProvSpec1, 56 dwProvSpec2, 60 wcProvChar u16,
// 62 padding.
void EncodeCommProp(const TCommProp& c, uint8_t* p) {
  // The clearing step leaves the reserved word at 8, dwProvSpec1, dwProvSpec2, wcProvChar and the
  // padding as zero, since the struct has no fields for them.
  std::memset(p, 0, kCommPropSize);
  PutU16(p, c.wPacketLength);
  PutU16(p + 2, c.wPacketVersion);
  PutU32(p + 4, c.dwServiceMask);
  PutU32(p + 12, c.dwMaxTxQueue);
  PutU32(p + 16, c.dwMaxRxQueue);
  PutU32(p + 20, c.dwMaxBaud);
  PutU32(p + 24, c.dwProvSubType);
  PutU32(p + 28, c.dwProvCapabilities);
  PutU32(p + 32, c.dwSettableParams);
  PutU32(p + 36, c.dwSettableBaud);
  PutU16(p + 40, c.wSettableData);
  PutU16(p + 42, c.wSettableStopParity);
  PutU32(p + 44, c.dwCurrentTxQueue);
  PutU32(p + 48, c.dwCurrentRxQueue);
}

// COMMCONFIG (52 bytes): 0 dwSize, 4 wVersion u16, 6 reserved u16, 8 DCB (28 bytes),
// 36 dwProviderSubType, 40 dwProviderOffset, 44 dwProviderSize, 48 wcProviderData u16, 50 padding.
TCommConfig DecodeCommConfig(const uint8_t* p) {
  // The embedded DCB is decoded from offset 8 by the same routine as a lone DCB. The reserved word
  // and the provider data at 48 are not read.
  TCommConfig c;
  c.dwSize = GetU32(p);
  c.wVersion = GetU16(p + 4);
  c.dcb = DecodeDcb(p + 8);
  c.dwProviderSubType = GetU32(p + 36);
  c.dwProviderOffset = GetU32(p + 40);
  c.dwProviderSize = GetU32(p + 44);
  return c;
}

void EncodeCommConfig(const TCommConfig& c, uint8_t* p) {
  // The record is cleared first so that the reserved word at 6, the provider data and the padding
  // come out as zero. dwSize and wVersion are copied from the struct as given, not forced.
  std::memset(p, 0, kCommConfigSize);
  PutU32(p, c.dwSize);
  PutU16(p + 4, c.wVersion);
  EncodeDcb(c.dcb, p + 8);
  PutU32(p + 36, c.dwProviderSubType);
  PutU32(p + 40, c.dwProviderOffset);
  PutU32(p + 44, c.dwProviderSize);
}

// ---- the device-control text -----------------------------------------------------------------

namespace {

// Strips only spaces and tabs from both ends. A text of blanks alone becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts decimal digits only, with no sign or blanks, and at most nine of them. That keeps the
// value below 10^9, so the multiply cannot wrap a 32-bit DWORD. *out is written only on success.
bool ParseNumber(std::string_view s, DWORD* out) {
  if (s.empty() || s.size() > 9) return false;
  DWORD v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<DWORD>(c - '0');
  }
  *out = v;
  return true;
}

// One letter, matched without regard to case, so both "E" and "e" give EVENPARITY. "no" or an
// empty field fails.
bool ParseParity(std::string_view s, uint8_t* out) {
  if (s.size() != 1) return false;
  switch (LowerAscii(s[0])) {
    case 'n': *out = NOPARITY; return true;
    case 'o': *out = ODDPARITY; return true;
    case 'e': *out = EVENPARITY; return true;
    case 'm': *out = MARKPARITY; return true;
    case 's': *out = SPACEPARITY; return true;
    default: return false;
  }
}

// Only 5 to 8 data bits are taken. For example, "7" is accepted and "9" or "08x" fails.
bool ParseData(std::string_view s, uint8_t* out) {
  DWORD v = 0;
  if (!ParseNumber(s, &v) || v < 5 || v > 8) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// Exact text only: "1", "1.5" or "2". Forms such as "01" or "1.0" fail.
bool ParseStop(std::string_view s, uint8_t* out) {
  if (s == "1") *out = ONESTOPBIT;
  else if (s == "1.5") *out = ONE5STOPBITS;
  else if (s == "2") *out = TWOSTOPBITS;
  else return false;
  return true;
}

// Takes "on" or "off" in any case; anything else fails and leaves *out as it was.
bool ParseOnOff(std::string_view s, bool* out) {
  if (EqualNoCase(s, "on")) *out = true;
  else if (EqualNoCase(s, "off")) *out = false;
  else return false;
  return true;
}

// The older form's baud field also takes the two leading digits of a rate.
bool ParseOldBaud(std::string_view s, DWORD* out) {
  // These are checked before the number parse, so "12" means 1200 baud, not 12, and "19" means
  // 19200.
  static constexpr struct { const char* text; DWORD baud; } kShort[] = {
      {"11", 110}, {"15", 150}, {"30", 300}, {"60", 600}, {"12", 1200},
      {"24", 2400}, {"48", 4800}, {"96", 9600}, {"19", 19200}};
  for (const auto& k : kShort) {
    if (s == k.text) {
      *out = k.baud;
      return true;
    }
  }
  // Any other field must be a plain positive number: "110" gives 110, while "0" and an empty field
  // fail.
  return ParseNumber(s, out) && *out > 0;
}

// Always returns at least one part, each one trimmed. "1200, ,8" gives "1200", "" and "8", and an
// empty text gives a single empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.push_back(Trim(s.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Worked example: "96,e,7" gives 9600 baud, EVENPARITY, ByteSize 7, ONESTOPBIT (the rate is not
// 110) and no handshake. More than five fields fail. Fields that are left out become empty after
// the resize.
bool ApplyOldForm(std::string_view s, TDcb& d) {
  std::vector<std::string_view> f = Split(s, ',');
  if (f.size() > 5) return false;
  f.resize(5);
  if (!ParseOldBaud(f[0], &d.BaudRate)) return false;
  // An empty parity or data field keeps whatever value the caller's DCB already held.
  if (!f[1].empty() && !ParseParity(f[1], &d.Parity)) return false;
  if (!f[2].empty() && !ParseData(f[2], &d.ByteSize)) return false;
  if (!f[3].empty()) {
    if (!ParseStop(f[3], &d.StopBits)) return false;
  } else {
    // Without a stop field, 110 baud gets two stop bits and every other rate gets one.
    d.StopBits = d.BaudRate == 110 ? TWOSTOPBITS : ONESTOPBIT;
  }
  // The retry field chooses the handshake; without it there is none.
  const char retry = f[4].size() == 1 ? LowerAscii(f[4][0]) : (f[4].empty() ? '\0' : '?');
  // An empty retry field maps to the null character and is accepted. A field longer than one
  // character maps to '?', which is rejected here along with any letter other than x or p.
  if (retry != '\0' && retry != 'x' && retry != 'p') return false;
  // These four fields are set on every successful parse, so even "9600,n,8,1" turns XON/XOFF and
  // CTS/DSR flow off and sets DTR and RTS to plain enable.
  d.fInX = d.fOutX = retry == 'x';
  d.fOutxCtsFlow = d.fOutxDsrFlow = retry == 'p';
  d.fDtrControl = retry == 'p' ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
  d.fRtsControl = retry == 'p' ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  return true;
}

// Unknown keys fail. Each parser writes straight into d, so a failed value can leave d
// part-changed; BuildDcb only copies d back on success.
bool ApplyKeyword(std::string_view key, std::string_view value, TDcb& d) {
  bool on = false;
  // A baud of 0 is stored into the copy and then rejected.
  if (EqualNoCase(key, "baud")) return ParseNumber(value, &d.BaudRate) && d.BaudRate > 0;
  if (EqualNoCase(key, "parity")) return ParseParity(value, &d.Parity);
  if (EqualNoCase(key, "data")) return ParseData(value, &d.ByteSize);
  if (EqualNoCase(key, "stop")) return ParseStop(value, &d.StopBits);
  if (EqualNoCase(key, "to")) return ParseOnOff(value, &on);  // time-outs are a separate call
  if (EqualNoCase(key, "xon")) {
    if (!ParseOnOff(value, &on)) return false;
    d.fInX = d.fOutX = on;
    return true;
  }
  if (EqualNoCase(key, "odsr")) return ParseOnOff(value, &d.fOutxDsrFlow);
  if (EqualNoCase(key, "octs")) return ParseOnOff(value, &d.fOutxCtsFlow);
  if (EqualNoCase(key, "idsr")) return ParseOnOff(value, &d.fDsrSensitivity);
  if (EqualNoCase(key, "dtr")) {
    if (EqualNoCase(value, "hs")) d.fDtrControl = DTR_CONTROL_HANDSHAKE;
    else if (ParseOnOff(value, &on)) d.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    else return false;
    return true;
  }
  if (EqualNoCase(key, "rts")) {
    if (EqualNoCase(value, "hs")) d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (EqualNoCase(value, "tg")) d.fRtsControl = RTS_CONTROL_TOGGLE;
    else if (ParseOnOff(value, &on)) d.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    else return false;
    return true;
  }
  return false;
}

// Words are split on spaces and tabs. The key is the text before the first '=' in a word and the
// value is everything after it, so "baud=" has an empty value and fails. A word without '=' fails
// the whole text, and a text with no words returns false.
bool ApplyKeywordForm(std::string_view s, TDcb& d) {
  bool any = false;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    size_t end = s.find_first_of(" \t", i);
    std::string_view word = s.substr(i, end == std::string_view::npos ? end : end - i);
    i = end == std::string_view::npos ? s.size() : end;
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos || !ApplyKeyword(word.substr(0, eq), word.substr(eq + 1), d)) {
      return false;
    }
    any = true;
  }
  return any;
}

}  // namespace

// Worked example: "COM2: baud=4800 xon=on" skips the device name, sets BaudRate 4800 with fInX and
// fOutX on, keeps every other field, and sets fBinary.
bool BuildDcb(const char* text, TDcb* dcb) {
  if (text == nullptr || dcb == nullptr) return false;
  std::string_view s = Trim(text);
  // An optional device name in front: "COM1:" or "COM1 :".
  if (StartsWithNoCase(s, "com")) {
    // Everything up to the first colon is dropped unchecked. A text that starts with "com" but has
    // no colon fails.
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    s = Trim(s.substr(colon + 1));
  }
  // All parsing works on a copy, so a failure part-way through never changes the caller's record.
  TDcb d = *dcb;
  // Any '=' anywhere in the text selects the keyword form; otherwise the comma form is used.
  const bool ok = s.find('=') != std::string_view::npos ? ApplyKeywordForm(s, d) : ApplyOldForm(s, d);
  if (!ok) return false;
  d.fBinary = true;
  *dcb = d;
  return true;
}

}  // namespace kd32

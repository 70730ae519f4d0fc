// The RS-485 driver's configuration record: byte layout and the check of what a server sets.

#include "rs485/driver_config.h"

#include "platform/byte_order.h"
#include "platform/serial_port.h"

using namespace drvcfg;

// Writes every field at its drvcfg offset, the reported ones included; out must hold
// kDriverConfigSize bytes, since the last field ends at 37 + 4 = 41.
void EncodeDriverConfig(const TDriverConfig& c, uint8_t* out) {
  dnc::PutU32(out + TermBaud, c.TermBaud);
  dnc::PutU32(out + DncBaud, c.DncBaud);
  dnc::PutU16(out + DataBits, c.DataBits);
  dnc::PutU16(out + StopBits, c.StopBits);
  dnc::PutU16(out + Rs485Mode, c.Rs485Mode);
  out[AckAnswers] = c.AckAnswers;
  dnc::PutU16(out + Repeats, c.Repeats);
  dnc::PutU32(out + CharTimeOut, c.CharTimeOutMs);
  dnc::PutU32(out + AnswerTimeOut, c.AnswerTimeOutMs);
  dnc::PutU32(out + AckTimeOut, c.AckTimeOutMs);
  out[LineMode] = c.LineMode;
  out[TerminalAddress] = c.TerminalAddress;
  dnc::PutU16(out + Version, c.Version);
  dnc::PutU32(out + TerminalWaiting, c.TerminalWaiting);
  dnc::PutU32(out + TraceEntries, c.TraceEntries);
}

// Reads the same offsets back, so in must hold 41 bytes; no value is checked here, each is taken
// as it stands.
TDriverConfig DecodeDriverConfig(const uint8_t* in) {
  TDriverConfig c;
  c.TermBaud = dnc::GetU32(in + TermBaud);
  c.DncBaud = dnc::GetU32(in + DncBaud);
  c.DataBits = dnc::GetU16(in + DataBits);
  c.StopBits = dnc::GetU16(in + StopBits);
  c.Rs485Mode = dnc::GetU16(in + Rs485Mode);
  c.AckAnswers = in[AckAnswers];
  c.Repeats = dnc::GetU16(in + Repeats);
  c.CharTimeOutMs = dnc::GetU32(in + CharTimeOut);
  c.AnswerTimeOutMs = dnc::GetU32(in + AnswerTimeOut);
  c.AckTimeOutMs = dnc::GetU32(in + AckTimeOut);
  c.LineMode = in[LineMode];
  c.TerminalAddress = in[TerminalAddress];
  c.Version = dnc::GetU16(in + Version);
  c.TerminalWaiting = dnc::GetU32(in + TerminalWaiting);
  c.TraceEntries = dnc::GetU32(in + TraceEntries);
  return c;
}

// Only the settable fields are checked, and AckTimeOutMs may be 0. The last test works in 64 bits
// and caps all attempts of a block together: the defaults, 4 repeats at 1000 ms, give (4 + 1) *
// 1000 = 5000, which is within 9000, while 16 repeats at 1000 ms give 17000 and fail.
bool ValidDriverConfig(const TDriverConfig& c) {
  return ValidBaudRate(c.TermBaud) && ValidBaudRate(c.DncBaud) && c.DataBits >= 5 && c.DataBits <= 8 &&
         (c.StopBits == 1 || c.StopBits == 2) && c.Rs485Mode <= 1 && c.AckAnswers <= 1 && c.Repeats <= kMaxRepeats &&
         c.CharTimeOutMs >= 1 && c.CharTimeOutMs <= kMaxTimeOutMs && c.AnswerTimeOutMs >= 1 &&
         c.AnswerTimeOutMs <= kMaxTimeOutMs && c.AckTimeOutMs <= kMaxTimeOutMs &&
         (uint64_t{c.Repeats} + 1) * c.AnswerTimeOutMs <= kMaxExchangeMs;
}

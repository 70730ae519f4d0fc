// TDriverConfig: the RS-485 driver's 41-byte configuration record, as the control codes get and
// set it, encoded and decoded field by field (docs/rs485-line-protocol.md, "Configuration").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t kDriverConfigSize = 41;

namespace drvcfg {
constexpr size_t TermBaud = 0, DncBaud = 4, DataBits = 8, StopBits = 10, Rs485Mode = 12, AckAnswers = 14,
                 Repeats = 15, CharTimeOut = 17, AnswerTimeOut = 21, AckTimeOut = 25, LineMode = 29,
                 TerminalAddress = 30, Version = 31, TerminalWaiting = 33, TraceEntries = 37;
}

constexpr uint16_t kLineProtocolVersion = 1;
constexpr uint16_t kMaxRepeats = 16;
constexpr uint32_t kMaxTimeOutMs = 9000;
// Every attempt of one block together stays below the time a server waits for a device request.
constexpr uint32_t kMaxExchangeMs = 9000;

struct TDriverConfig {
  // Set by the server.
  uint32_t TermBaud = 9600;
  uint32_t DncBaud = 19200;
  uint16_t DataBits = 8;         // terminal mode; DNC frames are always 8 bits
  uint16_t StopBits = 1;
  uint16_t Rs485Mode = 1;        // 1: the port's RS-485 mode (RTS while sending), where it has one
  uint8_t AckAnswers = 1;        // 1: the driver acknowledges every answer it takes
  uint16_t Repeats = 4;          // a failed block is sent again this often (driver flag 0)
  uint32_t CharTimeOutMs = 10;   // longest pause inside a frame
  uint32_t AnswerTimeOutMs = 1000;  // from the end of the request to the end of its answer
  uint32_t AckTimeOutMs = 0;     // from the end of the request to its acknowledgement; 0: the answer's
  // Reported by the driver, ignored when set.
  uint8_t LineMode = 0;          // 0 idle, 1 terminal, 2 DNC
  uint8_t TerminalAddress = 0;   // bus address of the module whose terminal has the line, 0 none
  uint16_t Version = kLineProtocolVersion;
  uint32_t TerminalWaiting = 0;  // terminal bytes received and not yet read
  uint32_t TraceEntries = 0;     // entries in the trace recording
};

void EncodeDriverConfig(const TDriverConfig& c, uint8_t* out);
// The fields the server sets; the reported ones as they are in the record.
TDriverConfig DecodeDriverConfig(const uint8_t* in);
// Whether the driver can work with the settable fields: speeds termios knows, 5..8 data bits,
// 1 or 2 stop bits, flags 0 or 1, repeats and time-outs within their limits, a non-zero answer
// and character time-out, and all attempts of a block within kMaxExchangeMs.
bool ValidDriverConfig(const TDriverConfig& c);

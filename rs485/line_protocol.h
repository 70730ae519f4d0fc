// TLineProtocol: the driver's end of the RS-485 line (docs/rs485-line-protocol.md). It keeps the
// line's mode (idle, terminal, DNC) and its speeds, runs one DNC block exchange at a time with
// acknowledgement, sequence number, its own repeats and statistics, carries the terminal stream
// of the module addressed last, and records what happens in the driver trace.
//
// It reaches the line only through TLinePort, so that tests drive it with bytes and a clock of
// their own. Every wait is a read against a deadline: nothing sleeps for a fixed time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/win32.h"
#include "rs485/driver_config.h"
#include "rs485/line_frame.h"
#include "rs485/trace_recorder.h"

class TLinePort {
 public:
  virtual ~TLinePort() = default;
  // All bytes, returning once they have left; false when the line failed.
  virtual bool Write(const uint8_t* data, size_t count) = 0;
  // What arrives until deadline (Now() units): the count, 0 at the deadline, -1 when the line failed.
  virtual long Read(uint8_t* data, size_t capacity, int64_t deadline) = 0;
  virtual bool SetLine(uint32_t baud, unsigned dataBits, unsigned stopBits) = 0;
  // The port's RS-485 mode: 1 switched, 0 the port has none, -1 the port refused.
  virtual int SetRs485(bool on) = 0;
  // Nanoseconds of a monotonic clock.
  virtual int64_t Now() = 0;
};

struct TLineStatistics {
  uint32_t commands = 0;  // blocks asked for
  uint32_t repeats = 0;   // attempts beyond the first
  uint32_t errors = 0;    // blocks that ended without an answer
};

// Transmit states of the sent characters, as the trace shows them (TxSwitch).
enum class TTxState : uint8_t { Terminal = 0, FrameStart = 1, FrameBody = 2, FrameEnd = 3 };

// Terminal bytes kept for the reader; beyond this the newest are lost.
constexpr size_t kTerminalBufferMax = 65536;

class TLineProtocol {
 public:
  TLineProtocol(TLinePort& port, TTraceRecorder& trace);

  // Puts the line at the terminal speed (idle mode) and in RS-485 mode as configured; false
  // when the port refuses the speed (a port without RS-485 mode is no failure).
  bool Start();

  // ERROR_INVALID_PARAMETER for a configuration the driver cannot work with (nothing changes);
  // ERROR_GEN_FAILURE when the port refuses the new speed or RS-485 mode.
  DWORD SetConfig(const TDriverConfig& config);
  // With the fields the driver reports.
  TDriverConfig Config() const;

  // One DNC block (kDncComBlockSize bytes) in place. ERROR_SUCCESS with the answer in the block;
  // ERROR_INVALID_PARAMETER for an unknown DNC type or a bus address below 2; ERROR_INVALID_DATA
  // when the module answered but refused the block; ERROR_IO_DEVICE when no answer came in any
  // attempt; ERROR_GEN_FAILURE when the line failed.
  DWORD Exchange(uint8_t* block);

  // The terminal stream; both switch the line to terminal mode first.
  DWORD WriteTerminal(const uint8_t* data, size_t count, size_t& written);
  DWORD ReadTerminal(uint8_t* out, size_t capacity, size_t& read);
  // Takes what arrived meanwhile without waiting: terminal bytes, late or stray frames.
  void Poll();

  const TLineStatistics& Statistics() const { return mStatistics; }
  uint8_t Mode() const { return mMode; }
  uint8_t TerminalAddress() const { return mAddress; }

 private:
  enum class TOutcome { Answered, Refused, Retry, TimedOut, LineFailed };

  bool SendBytes(const std::vector<uint8_t>& bytes, bool frame);
  bool SendFrame(const line485::TFrame& frame);
  bool ApplyLine();
  bool EnterDnc(uint8_t address);
  bool EnterTerminal();
  void DropPartial();
  // Feeds received bytes to the decoder and the trace; terminal bytes go to the reader, frames
  // and broken frames to `results` in order.
  void Take(const uint8_t* data, size_t count, std::vector<line485::TRxResult>& results);
  TOutcome Await(uint8_t address, uint8_t sequence, uint8_t type, size_t answerLength, uint8_t* block);

  TLinePort& mPort;
  TTraceRecorder& mTrace;
  TDriverConfig mConfig;
  line485::TLineDecoder mDecoder;
  int64_t mLastByte = 0;
  uint8_t mMode = 0;
  uint8_t mAddress = 0;   // bus address of the last block, 0 before the first
  uint8_t mSequence = 0;
  TLineStatistics mStatistics;
  std::deque<uint8_t> mTerminal;
};

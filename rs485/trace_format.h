// The RS-485 driver's trace recording as the read-trace control code returns it (and TRACELOG.BIN
// keeps it): a 24-byte head, then 12-byte entries. All integers little-endian.
//   head:  0 u32 entries N, 4 u32 index of the oldest entry (non-zero: the ring wrapped),
//          8 i64 ticks per second, 16 u32 start time low, 20 u32 start time high
//   entry: 0 u8 event code, 1 u8 data, 2 u8 second data (receive or transmit state, or mode),
//          3 unused, 4 u32 time low, 8 u32 time high
#pragma once

#include <cstddef>
#include <cstdint>

namespace drvtrace {

constexpr size_t kHeadSize = 24;
constexpr size_t kEntrySize = 12;
constexpr size_t kMaxRecording = 65536;
constexpr size_t kMaxEntries = (kMaxRecording - kHeadSize) / kEntrySize;

namespace head {
constexpr size_t Count = 0, Oldest = 4, Frequency = 8, StartLow = 16, StartHigh = 20;
}
namespace entry {
constexpr size_t Code = 0, Data = 1, Data2 = 2, TimeLow = 4, TimeHigh = 8;
}

// Event codes. Data and second data as the decoder prints them.
enum : uint8_t {
  kSwitchToDnc = 1,         // bus address addressed in DNC mode
  kSwitchToTerminal = 2,    // the mode left
  kCharSent = 3,            // the byte, TxSwitch
  kCharReceived = 4,        // the byte, RxSwitch
  kTraceStarted = 5,
  kTraceStopped = 6,
  kAckSent = 7,
  kAckReceived = 8,
  kBlockSendStart = 9,
  kAttempt = 10,            // attempt number from 1
  kReceiveTimeOut = 12,
  kDncReinit = 14,
  kLineStatus = 17,         // line status bits, mode
  kInterrupt = 21,          // interrupt identification (2 sent, 4 received, 6 line status)
  kFifoCleared = 22,        // bytes dropped
  kReceiveError = 23,       // RxSwitch
  kTransmitWhileIdle = 24,
  kRtsLow = 25,             // TxSwitch
  kBlockReceived = 26,
  kCompletion = 27,         // 1 DNC init sent, 2 DNC block received
};

// Line modes (the driver's), as the mode data of the events.
enum : uint8_t { kModeIdle = 0, kModeTerminal = 1, kModeDnc = 2 };

}  // namespace drvtrace

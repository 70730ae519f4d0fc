// The PCI Varnet card driver's device requests (buffered), shared by the server and the driver,
// and the layout of the debug record the driver hands out.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kPciExchangeRequest = 0x83002400;    // 252 bytes in and out; returned: answer length
constexpr uint32_t kPciReadStatisticsRequest = 0x83002440;  // 8 in, 8 out: u32 telegrams, u32 repeats
constexpr uint32_t kPciClearStatisticsRequest = 0x83002444;  // 8 in, 8 out (ignored)
constexpr uint32_t kPciStartDebugRequest = 0x83002480;   // u32 recording parameter
constexpr uint32_t kPciStopDebugRequest = 0x83002484;
constexpr uint32_t kPciFetchDebugRequest = 0x83002488;   // up to kDebugRecordMax bytes out

constexpr size_t kPciExchangeSize = 252;
constexpr size_t kPciStatisticsSize = 8;
constexpr size_t kDebugRecordMax = 16384;

// Debug record: u32 lost-events flag, i64 ticks at the start of recording, i64 ticks per second,
// then event records back to back.
constexpr size_t kDebugRecordHeadSize = 20;
// Event record: u16 length, u8 code, u8 Dat1, u16 Dat2, i64 ticks, extra data.
constexpr size_t kDebugEventHeadSize = 14;

enum TDebugEvent : uint8_t {
  kEventRecordingStarted = 1,
  kEventRecordingFinished = 2,
  kEventBusConfig = 3,
  kEventCountUp = 4,
  kEventAxisAddress = 5,
  kEventToggleAxis = 6,
  kEventDncCommand = 7,     // Dat1 bus address, Dat2 type << 8 | commands ok (low byte); request data
  kEventRepeat = 8,         // Dat1 bus address, Dat2 0
  kEventToggleRun = 9,
  kEventSendTimeOut = 10,   // Dat2 the control word
  kEventReceiveTimeOut = 11,  // Dat2 0..3: which patterns were seen
  kEventAddressError = 12,  // Dat1 received, Dat2 expected
  kEventCommandError = 13,  // Dat1 received, Dat2 expected
  kEventChecksumError = 14,  // Dat1 received, Dat2 expected
};

// The device \\.\KD_485Com of the RS-485 driver (driver file KDDNCCOM.SYS, program kddnccom): its
// control codes and the sizes of what they carry. ReadFile and WriteFile on the device are the
// terminal byte stream of the module addressed last.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kDncComServiceName = "KD_485Com";  // service and device
constexpr const char* kDncComDriverFile = "KDDNCCOM.SYS";

constexpr uint32_t kDncComSetConfig = 0x80012004;   // in: 41-byte configuration
constexpr uint32_t kDncComGetConfig = 0x80012008;   // out: 41-byte configuration
constexpr uint32_t kDncComExchange = 0x8001200C;    // in and out: the 252-byte DNC block
constexpr uint32_t kDncComStartTrace = 0x80012018;  // in: u32 mode (0 normal, 1 cyclic, 2 until an error)
constexpr uint32_t kDncComStopTrace = 0x8001201C;
constexpr uint32_t kDncComReadTrace = 0x80012020;   // out: the recording, at most 65536 bytes
constexpr uint32_t kDncComStatistics = 0x80012024;  // out: u32 commands, repeats, errors

constexpr size_t kDncComBlockSize = 252;
constexpr size_t kDncComStatisticsSize = 12;
constexpr size_t kDncComTraceMax = 65536;

// The DNC block: byte 0 bus address (axis + 2), 1 answering axis, 2 DNC type, 3 driver flag, 4..
// SubType, Count, Data.
namespace dncblock {
constexpr size_t Address = 0, AnswerAxis = 1, Type = 2, Flag = 3, SubType = 4;
}
// Driver flag bit 0: one attempt only, the driver does not repeat the block itself.
constexpr uint8_t kDncFlagSingleAttempt = 0x01;

constexpr uint32_t kTraceNormal = 0, kTraceCyclic = 1, kTraceUntilError = 2;

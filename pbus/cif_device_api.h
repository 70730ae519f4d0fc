// The calls of the card vendor's device library as the Profibus servers make them, declared
// here from what the servers pass and rely on: plain C functions, 16-bit results (0 = success),
// board numbers 0 to 3. The names are the library's exports. Also the board information the
// configuration dialog reads (56 bytes, little-endian) and the cyclic exchange's info area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
using TDevOpenDriver = int16_t (*)(uint16_t device);
using TDevCloseDriver = int16_t (*)(uint16_t device);
using TDevGetBoardInfo = int16_t (*)(uint16_t device, uint16_t size, void* info);
using TDevGetInfo = int16_t (*)(uint16_t board, uint16_t area, uint16_t size, void* info);
using TDevInitBoard = int16_t (*)(uint16_t board, void* address);
using TDevExitBoard = int16_t (*)(uint16_t board);
using TDevGetMBXState = int16_t (*)(uint16_t board, uint16_t* deviceState, uint16_t* hostState);
// message: the PBus message, header and ln data bytes.
using TDevPutMessage = int16_t (*)(uint16_t board, const void* message, uint32_t timeOutMs);
using TDevGetMessage = int16_t (*)(uint16_t board, uint16_t size, void* message, uint32_t timeOutMs);
using TDevPutTaskParameter = int16_t (*)(uint16_t board, uint16_t task, uint16_t size, const void* parameter);
using TDevGetTaskParameter = int16_t (*)(uint16_t board, uint16_t task, uint16_t size, void* parameter);
using TDevGetTaskState = int16_t (*)(uint16_t board, uint16_t task, uint16_t size, void* state);
using TDevReset = int16_t (*)(uint16_t board, uint16_t mode, uint32_t timeOutMs);
using TDevSetHostState = int16_t (*)(uint16_t board, uint16_t mode, uint32_t timeOutMs);
using TDevTriggerWatchDog = int16_t (*)(uint16_t board, uint16_t function, uint16_t* deviceWatchDog);
using TDevExchangeIO = int16_t (*)(uint16_t board, uint16_t sendOffset, uint16_t sendSize, const void* sendData,
                                   uint16_t receiveOffset, uint16_t receiveSize, void* receiveData,
                                   uint32_t timeOutMs);
using TDevExchangeIOEx = int16_t (*)(uint16_t board, uint16_t mode, uint16_t sendOffset, uint16_t sendSize,
                                     const void* sendData, uint16_t receiveOffset, uint16_t receiveSize,
                                     void* receiveData, uint32_t timeOutMs);
// commState: one byte, 1 while the cyclic exchange runs.
using TDevExchangeIOErr = int16_t (*)(uint16_t board, uint16_t sendOffset, uint16_t sendSize, const void* sendData,
                                      uint16_t receiveOffset, uint16_t receiveSize, void* receiveData,
                                      uint8_t* commState, uint32_t timeOutMs);
using TDevReadSendData = int16_t (*)(uint16_t board, uint16_t offset, uint16_t size, void* data);
using TDevReadWriteDPMRaw = int16_t (*)(uint16_t board, uint16_t mode, uint16_t offset, uint16_t size, void* data);
}

// Every export the binding looks up; the library counts as loaded only when all are there.
constexpr std::array<const char*, 20> kCifExportNames = {
    "DevOpenDriver",    "DevCloseDriver",     "DevGetBoardInfo",    "DevGetInfo",          "DevInitBoard",
    "DevExitBoard",     "DevGetMBXState",     "DevPutMessage",      "DevGetMessage",       "DevPutTaskParameter",
    "DevGetTaskParameter", "DevGetTaskState", "DevReset",           "DevSetHostState",     "DevTriggerWatchDog",
    "DevExchangeIO",    "DevExchangeIOEx",    "DevExchangeIOErr",   "DevReadSendData",     "DevReadWriteDPMRaw"};

constexpr int16_t kCifOk = 0;
constexpr int16_t kCifTimeOut = -17;  // a put or get that did not complete in its time-out
constexpr uint16_t kCifDriverDevice = 0;
constexpr uint16_t kCifBoards = 4;
// What a message is received into, whatever its ln: header and data with room to spare.
constexpr uint16_t kCifMessageBufferSize = 288;
// DevGetMBXState's host mailbox state: a message waits for the host.
constexpr uint16_t kCifHostMailboxFull = 1;
// DevGetInfo: the area of the cyclic exchange's state, 6 bytes; byte 0 = 1 while it runs.
constexpr uint16_t kCifInfoCyclicState = 7;
constexpr uint16_t kCifCyclicStateSize = 6;
constexpr uint8_t kCifCyclicRunning = 1;

// The board information of DevGetBoardInfo: the driver's version text (16 bytes, zero
// terminated), then per board: u16 number, u16 available (non-zero = present), u32 physical
// address, u16 interrupt (0 = none).
constexpr uint16_t kCifBoardInfoSize = 56;
constexpr size_t kCifDriverVersionSize = 16;
constexpr size_t kCifBoardEntrySize = 10;

struct TCifBoard {
  uint16_t number = 0;
  bool present = false;
  uint32_t address = 0;
  uint16_t irq = 0;
  bool operator==(const TCifBoard&) const = default;
};

struct TCifBoardInfo {
  std::string driverVersion;
  std::array<TCifBoard, kCifBoards> boards{};
  bool operator==(const TCifBoardInfo&) const = default;
};

// The 56 bytes as the library fills them, and back; a version text longer than 15 characters is
// cut, one without its terminator in the 16 bytes ends with them.
TCifBoardInfo DecodeCifBoardInfo(const uint8_t (&bytes)[kCifBoardInfoSize]);
void EncodeCifBoardInfo(const TCifBoardInfo& info, uint8_t (&bytes)[kCifBoardInfoSize]);

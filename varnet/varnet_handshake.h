// TVarnetHandshake: one DNC exchange with a Varnet bus master through its area of the DP-RAM
// window: wait until the master is idle, write the command block (with the checksum and the byte
// that rides along), optionally read it back, set "request pending" in DNC_Ctrl, wait until the
// master is done, read the answer block and check its type and checksum. The ISA server and the
// PCI card's driver run the same steps; what went wrong is reported in detail, so that the one
// writes its trace lines and the other records its debug events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "varnet/dp_ram_window.h"

// The master's area.
constexpr uint32_t kDncCtrlOffset = 0;
constexpr uint32_t kDncBlockOffset = 2;
constexpr uint32_t kMasterTelegramsOffset = 224;
constexpr uint32_t kMasterRepeatsOffset = 228;
// DNC_Ctrl.
constexpr uint16_t kCtrlStateMask = 0x7F;
constexpr uint16_t kCtrlPending = 0x01;
constexpr uint16_t kCtrlChecksum = 0x80;
constexpr uint16_t kCtrlNoMaster = 0xFFFF;
// Waits for the master: polled without a pause for the first kPollWithoutPauseMs, then with
// kPollPauseMs between reads.
constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint32_t kAnswerWaitMs = 5000;
constexpr uint32_t kPollWithoutPauseMs = 20;
constexpr uint32_t kPollPauseMs = 10;
// Bytes of the block head: bus address, 1, DNC type, sequence number.
constexpr size_t kBlockHeadSize = 4;

enum class THandshakeFault {
  None,
  ControlUnreadable,   // 7
  IdleTimeout,         // 4: still busy with something else after 1000 ms
  NoMaster,            // 8: DNC_Ctrl 0xFFFF, before or after the request
  TooLong,             // 5
  BlockNotWritten,     // 7
  ReadBackDiffers,     // 8
  ControlNotWritten,   // 7
  AnswerTimeout,       // 4: still pending after 5000 ms
  MasterError,         // 4: an error state in DNC_Ctrl
  AnswerUnreadable,    // 5
  WrongType,           // 1
  ChecksumWrong,       // 10
};

struct THandshakeReport {
  THandshakeFault fault = THandshakeFault::None;
  uint16_t ctrl = 0;               // the last control word read
  bool answerWithoutChecksum = false;  // asked for one, the master sent none
  uint8_t receivedType = 0, expectedType = 0;
  uint8_t receivedChecksum = 0, computedChecksum = 0;
  std::vector<uint8_t> written, readBack;  // the block and what came back, for ReadBackDiffers
  size_t answerLength = 0;         // head and answer data, without a checksum
};

class TVarnetHandshake {
 public:
  TVarnetHandshake(TDpRamWindow& window, uint32_t maxLength) : mWindow(window), mMaxLength(maxLength) {}

  // block: the head and the request data of a DNC command (params from byte 2 on), room bytes
  // long; the answer comes back in its place. The result is the status of the command.
  uint8_t Exchange(uint8_t* block, size_t room, uint32_t area, bool checksum, bool readBack,
                   THandshakeReport& report);
  // 0 and the control word once the master is not pending, else 7 (unreadable) or 4 (limitMs
  // passed).
  uint8_t WaitForMaster(uint32_t area, uint32_t limitMs, uint16_t& ctrl);
  bool WriteCtrl(uint32_t area, uint16_t value);
  // The master's telegram and repeat counters; false (and both 0) when they cannot be read.
  bool ReadCounters(uint32_t area, uint32_t& telegrams, uint32_t& repeats);
  bool ClearCounters(uint32_t area);

 private:
  TDpRamWindow& mWindow;
  uint32_t mMaxLength;
};

uint8_t VarnetChecksum(const uint8_t* data, size_t count);

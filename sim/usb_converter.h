// TSimUsbConverter: the firmware of the USB-to-serial converter and the CNC on its serial line,
// at the level of bulk transfers. The host writes telegrams (00, type, ...) or raw terminal
// bytes; the converter answers on its bulk-in queue:
// - internal telegrams (type 4) switch converter and CNC between terminal, DNC and system-loader
//   mode (answer 00 04 cmd|0x80 result; result 1 = not possible in this mode);
// - DNC telegrams (type 2) reach the CNC only in DNC mode; the CNC is the axis module
//   (cnc, bus address - 2) of the simulated bus; its answer goes back as 00 02, axis, answer axis,
//   type (2 bytes), answer data, checksum, or as the 3-byte error answer 00 02 status when the
//   module refuses; a module that does not answer leaves the request unanswered. The CNC falls
//   back to terminal mode 6 s after its last DNC telegram, or at once on F_Set_Terminal_Mode.
// - system telegrams (type 3) reach the CNC's system loader in system-loader mode: clear, write
//   and read 256-byte blocks of its system memory (the module's Dmp_SysBlock memory), read
//   answers in chunks of chunkSize bytes (the block and its checksum byte at offset 256), exit.
//   Answers 00 03 cmd 2B, or 00 03 cmd code: 1 checksum wrong, 2 not in the loader, 3 no CNC,
//   4 block too long, 5 unknown command.
// - terminal telegrams (type 1) and raw bytes are the CNC's serial input in terminal mode; its
//   output comes back as terminal telegrams, or as raw blocks after raw input.
// Faults drawn from a seed: a 0x80 in front of DNC answers, lost answers, wrong answers.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "sim/module_bus.h"

enum class TSimConverterMode : uint8_t { Terminal, Dnc, Sysloader };

struct TSimConverterFaults {
  uint32_t seed = 1;
  uint32_t prefix80Percent = 0;  // DNC answers read with 0x80 in front
  uint32_t lostPercent = 0;      // answers never sent
  uint32_t wrongPercent = 0;     // answers with their last byte changed
};

// Error codes of the converter's answers.
constexpr uint8_t kSimConvNotInMode = 1;
constexpr uint8_t kSimSysBadChecksum = 1;
constexpr uint8_t kSimSysNotInLoader = 2;
constexpr uint8_t kSimSysNoCnc = 3;
constexpr uint8_t kSimSysTooLong = 4;
constexpr uint8_t kSimSysUnknown = 5;

constexpr uint32_t kSimCncDncHoldMs = 6000;

class TSimUsbConverter {
 public:
  // The CNC on the line is the module (cnc, axis) with axis from the telegrams; terminalAxis is
  // the one the terminal talks to until a DNC-mode switch names another.
  TSimUsbConverter(TSimModuleBus& bus, uint8_t cnc, uint8_t terminalAxis = 1);

  // Power-on: terminal mode, queues empty.
  void Reset();
  // One bulk-out transfer to the telegram endpoint.
  void HostWrite(std::span<const uint8_t> bytes, uint32_t nowMs);
  // The next bulk-in block: queued answers first, then the CNC's terminal output in terminal
  // mode; none when there is nothing to read.
  std::optional<std::vector<uint8_t>> NextIn(uint32_t nowMs);
  // A block put in front of the host as it is (tests).
  void Inject(std::vector<uint8_t> block) { mIn.push_back(std::move(block)); }

  TSimConverterMode ConverterMode() const { return mMode; }
  TSimConverterMode CncMode(uint32_t nowMs);
  TSimConverterFaults& Faults() { return mFaults; }
  void SetFaults(const TSimConverterFaults& faults);
  void SetChunkSize(uint8_t size) { mChunkSize = size; }
  void SetChunksReversed(bool reversed) { mChunksReversed = reversed; }

  uint32_t DncTelegrams() const { return mDncTelegrams; }
  uint32_t SystemTelegrams() const { return mSystemTelegrams; }
  uint32_t InternalTelegrams() const { return mInternalTelegrams; }
  uint8_t BaudCode() const { return mBaudCode; }
  uint8_t TerminalAxis() const { return mTerminalAxis; }

 private:
  void Internal(std::span<const uint8_t> t, uint32_t nowMs);
  void Dnc(std::span<const uint8_t> t, uint32_t nowMs);
  void System(std::span<const uint8_t> t, uint32_t nowMs);
  void Terminal(std::span<const uint8_t> chars, bool raw);
  void Answer(std::vector<uint8_t> t, bool dnc);
  void SystemAnswer(uint8_t cmd, uint8_t result);
  void ReadBlock(TSimAxisModule& cnc, uint32_t address);
  bool Draw(uint32_t percent);

  TSimModuleBus& mBus;
  uint8_t mCnc;
  uint8_t mTerminalAxis;
  TSimConverterMode mMode = TSimConverterMode::Terminal;
  TSimConverterMode mCncMode = TSimConverterMode::Terminal;
  uint32_t mLastDncMs = 0;
  uint8_t mBaudCode = 3;
  bool mRawTerminal = false;
  uint8_t mChunkSize = 60;
  bool mChunksReversed = false;
  std::deque<std::vector<uint8_t>> mIn;
  TSimConverterFaults mFaults;
  std::mt19937 mRandom{1};
  uint32_t mDncTelegrams = 0;
  uint32_t mSystemTelegrams = 0;
  uint32_t mInternalTelegrams = 0;
};

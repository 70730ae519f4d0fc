// TSimVarnetMaster: the firmware of a Varnet bus master, simulated on its 2048-byte area of a
// DP-RAM window. It polls the control word DNC_Ctrl (offset 0); when the server has set "request
// pending" it takes the command block at offset 2 (bus address = axis + 2, 1, DNC type, sequence
// number, request data, and a checksum when bit 7 of DNC_Ctrl is set), lets the axis module of
// its CNC on the bus execute it and writes the answer block in its place: the same head and the
// answer data, with a checksum and bit 7 set when the request had one. It counts telegrams at
// offset 224 and repeats at 228. An absent master shows 0xFFFF in DNC_Ctrl.
//
// Errors it reports in DNC_Ctrl (state bits, bit 7 clear): 0x02 request checksum wrong, 0x03 DNC
// type unknown, 0x04 no module answered at that bus address, 0x10 + status a module refused the
// command with that status.
//
// Fault injection for the server's failure paths: late answers (past the server's 1000 and
// 5000 ms limits), an error state, a wrong DNC type or a wrong checksum in the answer, answers
// without checksum, and a stuck bit in the command block (DP-RAM that reads back differently).
// Random faults are drawn from a seed, so that a run can be repeated.
#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "sim/module_bus.h"

constexpr uint16_t kSimMasterChecksumError = 0x02;
constexpr uint16_t kSimMasterUnknownType = 0x03;
constexpr uint16_t kSimMasterNoModule = 0x04;
constexpr uint16_t kSimMasterModuleStatus = 0x10;  // + the module's status

struct TSimMasterFaults {
  bool absent = false;           // DNC_Ctrl reads 0xFFFF
  uint32_t delayMs = 0;          // every answer this much later
  bool neverAnswer = false;      // requests stay pending for ever
  uint32_t errorNext = 0;        // the next N requests end with DNC_Ctrl = errorState
  uint16_t errorState = 0x05;
  uint32_t wrongTypeNext = 0;    // the next N answers carry the DNC type with bit 7 flipped
  uint32_t badChecksumNext = 0;  // the next N checksums are one off
  bool noChecksum = false;       // answers never carry a checksum, whatever the request had
  int stuckByte = -1;            // this byte of the area always reads with stuckMask set
  uint8_t stuckMask = 0;
  uint32_t repeatEvery = 0;      // every Nth telegram counts one repeat (0: none)
  // This share of requests (0..100 %) meets one fault drawn at random: late past 1000 ms, an
  // error state, a wrong type, or a wrong checksum.
  uint32_t randomPercent = 0;
  uint32_t randomSeed = 1;
};

class TSimVarnetMaster {
 public:
  // area: the master's 2048 bytes; they must outlive the master. The bus serves CNC `cnc`.
  TSimVarnetMaster(std::span<uint8_t> area, TSimModuleBus& bus, uint8_t cnc, TSimMasterFaults faults = {});

  // Writes the idle control word (or 0xFFFF when absent) and clears the counters.
  void Reset();
  // What a poll changed in the area, as bits: the stuck byte, the control word alone (absent
  // master), or an answer (block, counters and control word).
  static constexpr unsigned kChangedStuckByte = 1, kChangedControl = 2, kChangedAnswer = 4;
  // One poll at time nowMs: takes a pending request, or finishes the one taken when its answer
  // is due. 0 when it changed nothing.
  unsigned Poll(uint32_t nowMs);

  TSimMasterFaults& Faults() { return mFaults; }
  uint32_t Telegrams() const { return mTelegrams; }

 private:
  void Answer();
  uint16_t Ctrl() const;
  void SetCtrl(uint16_t value);
  bool Draw();

  std::span<uint8_t> mArea;
  TSimModuleBus& mBus;
  uint8_t mCnc;
  TSimMasterFaults mFaults;
  std::mt19937 mRandom;
  bool mBusy = false;
  uint32_t mDueMs = 0;
  bool mRandomLate = false;
  uint32_t mTelegrams = 0;
  uint32_t mRepeats = 0;
};

/*
 * Simulates the Varnet master's firmware on its DP-RAM area, driven only by Poll calls that pass a
 * millisecond time. Poll forces the stuck byte and holds 0xFFFF while the master is absent.
 * Otherwise it reloads both counters from the area and takes a pending request. It sets a due time
 * from the fixed delay plus an optional random fault, and calls Answer once that time has passed.
 * Answer counts the telegram, applies the queued next-N faults, checks the type and checksum, runs
 * the command on the module bus and overwrites the block. The random faults raise the same next-N
 * counters that fixed faults use.
 */
#include "sim/varnet_master.h"

#include <cstring>

#include "core/dnc_tables.h"
#include "platform/byte_order.h"

namespace {

constexpr size_t kBlock = 2;
constexpr size_t kTelegrams = 224;
constexpr size_t kRepeats = 228;
constexpr uint16_t kPending = 0x01;
constexpr uint16_t kChecksum = 0x80;
// A late random answer comes past the server's idle wait of 1000 ms.
constexpr uint32_t kRandomLateMs = 1100;

// Byte sum modulo 256, e.g. 0xF0 + 0x20 gives 0x10.
uint8_t Sum(const uint8_t* data, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

bool Consume(uint32_t& count) {
  if (count == 0) return false;
  --count;
  return true;
}

}  // namespace

TSimVarnetMaster::TSimVarnetMaster(std::span<uint8_t> area, TSimModuleBus& bus, uint8_t cnc, TSimMasterFaults faults)
    : mArea(area), mBus(bus), mCnc(cnc), mFaults(faults), mRandom(faults.randomSeed) {
  Reset();
}

uint16_t TSimVarnetMaster::Ctrl() const { return dnc::GetU16(mArea.data()); }
void TSimVarnetMaster::SetCtrl(uint16_t value) { dnc::PutU16(mArea.data(), value); }

void TSimVarnetMaster::Reset() {
  mBusy = false;
  mTelegrams = mRepeats = 0;
  SetCtrl(mFaults.absent ? 0xFFFF : 0);
}

bool TSimVarnetMaster::Draw() {
  // A zero share draws no number, so the seeded stream is left untouched.
  if (mFaults.randomPercent == 0) return false;
  return std::uniform_int_distribution<uint32_t>(0, 99)(mRandom) < mFaults.randomPercent;
}

unsigned TSimVarnetMaster::Poll(uint32_t nowMs) {
  unsigned changed = 0;
  // The stuck bits are forced on every poll, before the absent check, so they show on an absent
  // master too.
  if (mFaults.stuckByte >= 0 && static_cast<size_t>(mFaults.stuckByte) < mArea.size() &&
      (mArea[mFaults.stuckByte] & mFaults.stuckMask) != mFaults.stuckMask) {
    mArea[mFaults.stuckByte] |= mFaults.stuckMask;
    changed |= kChangedStuckByte;
  }
  if (mFaults.absent) {
    if (Ctrl() != 0xFFFF) {
      SetCtrl(0xFFFF);
      changed |= kChangedControl;
    }
    return changed;
  }
  // The server may clear the counters at any time; the master counts on from what it finds.
  mTelegrams = dnc::GetU32(&mArea[kTelegrams]);
  mRepeats = dnc::GetU32(&mArea[kRepeats]);
  if (!mBusy) {
    // Bit 7, the checksum flag, is masked off, so requests with and without checksum are both
    // taken.
    if ((Ctrl() & 0x7F) != kPending) return changed;
    if (mFaults.neverAnswer) return changed;
    mBusy = true;
    mRandomLate = false;
    uint32_t delay = mFaults.delayMs;
    if (Draw()) {
      // One of four faults; the late one here, the others when the answer is built.
      if (std::uniform_int_distribution<int>(0, 3)(mRandom) == 0) {
        mRandomLate = true;
        delay += kRandomLateMs;
      } else {
        // These raise a next-N counter, which the Answer for this request then spends.
        switch (std::uniform_int_distribution<int>(0, 2)(mRandom)) {
          case 0: ++mFaults.errorNext; break;
          case 1: ++mFaults.wrongTypeNext; break;
          default: ++mFaults.badChecksumNext; break;
        }
      }
    }
    mDueMs = nowMs + delay;
  }
  // A signed difference keeps the due check right across wrap of the 32-bit time: due 0x10 at now
  // 0xFFFFFFF0 gives -32, so the master waits. With no delay the answer comes in the same poll.
  if (static_cast<int32_t>(nowMs - mDueMs) < 0) return changed;
  mBusy = false;
  Answer();
  return changed | kChangedAnswer;
}

void TSimVarnetMaster::Answer() {
  const uint16_t ctrl = Ctrl();
  const bool requestChecksum = (ctrl & kChecksum) != 0;
  uint8_t* block = &mArea[kBlock];
  const uint8_t type = block[2];

  // Every request that is taken counts, even one that ends in an error state. With repeatEvery 3,
  // a repeat is added at telegrams 3, 6 and 9.
  ++mTelegrams;
  if (mFaults.repeatEvery != 0 && mTelegrams % mFaults.repeatEvery == 0) ++mRepeats;
  dnc::PutU32(&mArea[kTelegrams], mTelegrams);
  dnc::PutU32(&mArea[kRepeats], mRepeats);

  // A forced error wins over every check and leaves the block as the server wrote it.
  if (Consume(mFaults.errorNext)) return SetCtrl(mFaults.errorState);
  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(type);
  const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(type);
  if (!requestLength || !answerLength) return SetCtrl(kSimMasterUnknownType);
  // The request data plus the 4 head bytes. For example, 6 data bytes put the checksum at
  // block[10], summed over bytes 0..9.
  const size_t length = *requestLength + 4u;
  if (requestChecksum && Sum(block, length) != block[length]) return SetCtrl(kSimMasterChecksumError);

  // The module sees the telegram as every transport hands it to the bus.
  TJ5_DRV_DNC_PARAMS params{};
  params.Cnc = mCnc;
  params.Axis = static_cast<uint8_t>(block[0] - 2);
  params.Type = type;
  std::memcpy(&params.SubType, block + 4, *requestLength);
  const TSimAnswer answer = mBus.Execute(params);
  if (answer.status == ST_ILL_AXIS || answer.status == ST_TIME_OUT) return SetCtrl(kSimMasterNoModule);
  if (answer.status != ST_OK) return SetCtrl(static_cast<uint16_t>(kSimMasterModuleStatus + answer.status));

  // Head as it came, then the answer data.
  std::memcpy(block + 4, &params.SubType, *answerLength);
  if (Consume(mFaults.wrongTypeNext)) block[2] = static_cast<uint8_t>(type ^ 0x80);
  const size_t answerBlock = *answerLength + 4u;
  const bool withChecksum = requestChecksum && !mFaults.noChecksum;
  if (withChecksum) {
    block[answerBlock] = static_cast<uint8_t>(Sum(block, answerBlock) + (Consume(mFaults.badChecksumNext) ? 1 : 0));
    block[answerBlock + 1] = 0;
  }
  // The control word is written last, and this clears the pending bits. Bit 7 set marks an answer
  // that carries a checksum.
  SetCtrl(withChecksum ? kChecksum : 0);
}

// The driver's event trace in a ring of fixed entries.

#include "rs485/trace_recorder.h"

#include <cstring>

#include "platform/byte_order.h"
#include "rs485/dnc_com_requests.h"

using namespace drvtrace;

// mCapacity is declared before mEntries, so the buffer is sized from the adjusted capacity; a
// capacity of 0 becomes 1, which keeps the modulo in Record from dividing by zero.
TTraceRecorder::TTraceRecorder(Clock clock, int64_t ticksPerSecond, size_t capacity)
    : mClock(std::move(clock)), mFrequency(ticksPerSecond), mCapacity(capacity ? capacity : 1),
      mEntries(mCapacity * kEntrySize) {}

bool TTraceRecorder::Start(uint32_t mode) {
  if (mode != kTraceNormal && mode != kTraceCyclic && mode != kTraceUntilError) return false;
  mMode = mode;
  mCount = mNext = 0;
  // The start time is taken before the start event, so with the test's counting clock the head
  // holds 5000 and the start event 5001.
  mStart = mClock();
  mRunning = true;
  Record(kTraceStarted);
  return true;
}

void TTraceRecorder::Stop() {
  Record(kTraceStopped);
  mRunning = false;
}

void TTraceRecorder::Record(uint8_t code, uint8_t data, uint8_t data2) {
  if (!mRunning) return;
  // In cyclic and until-error modes a full ring overwrites the slot at mNext, which is the oldest
  // entry; with 4 slots, normal mode drops 14 after 5, 10, 11 and 13.
  if (mCount == mCapacity && mMode == kTraceNormal) return;  // full: the newest events are lost
  uint8_t* e = &mEntries[mNext * kEntrySize];
  std::memset(e, 0, kEntrySize);
  e[entry::Code] = code;
  e[entry::Data] = data;
  e[entry::Data2] = data2;
  dnc::PutU64(e + entry::TimeLow, static_cast<uint64_t>(mClock()));
  mNext = (mNext + 1) % mCapacity;
  if (mCount < mCapacity) ++mCount;
}

void TTraceRecorder::RecordError(uint8_t code, uint8_t data, uint8_t data2) {
  Record(code, data, data2);
  // The error is recorded first, so it is the last entry kept before the ring freezes.
  if (mMode == kTraceUntilError) mRunning = false;
}

std::vector<uint8_t> TTraceRecorder::Recording() const {
  // The size follows mCount, so before any start the result is only the 24-byte head.
  std::vector<uint8_t> out(kHeadSize + mCount * kEntrySize);
  dnc::PutU32(&out[head::Count], static_cast<uint32_t>(mCount));
  // Once the ring is full the oldest entry is the one written next.
  dnc::PutU32(&out[head::Oldest], static_cast<uint32_t>(mCount == mCapacity ? mNext : 0));
  dnc::PutU64(&out[head::Frequency], static_cast<uint64_t>(mFrequency));
  // One 64-bit write fills both the start time low and high words, offsets 16 to 23.
  dnc::PutU64(&out[head::StartLow], static_cast<uint64_t>(mStart));
  if (mCount) std::memcpy(&out[kHeadSize], mEntries.data(), mCount * kEntrySize);
  return out;
}
